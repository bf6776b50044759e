#pragma once

#include <cstdio>
#include <memory>

#include <boost/system/system_error.hpp>

// What the SMB transfers share for the local side of a copy.
namespace com_tobrant::detail {

// Closes a C stream; the owner of a local file the transfer opened.
struct FileCloser {
  void operator()(std::FILE* file) const {
    if (file) std::fclose(file);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Raises the system_error of a generic condition (io_error,
// operation_canceled, ...), as SMBFile reports local and cancelled transfers.
[[noreturn]] inline void throwCondition(boost::system::errc::errc_t condition) {
  throw boost::system::system_error(boost::system::errc::make_error_code(condition));
}

}  // namespace com_tobrant::detail
