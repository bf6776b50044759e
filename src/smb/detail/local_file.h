#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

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

// The local file a download writes: emptied or made (0600), never through a
// link put in its place, and not handed to programs this one starts. Null
// (errno set) when it cannot be opened.
inline FilePtr openLocalForWrite(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  FilePtr file(::fdopen(fd, "wb"));
  if (!file) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return file;
}

// Raises the system_error of a generic condition (io_error,
// operation_canceled, ...), as SMBFile reports local and cancelled transfers.
[[noreturn]] inline void throwCondition(boost::system::errc::errc_t condition) {
  throw boost::system::system_error(boost::system::errc::make_error_code(condition));
}

// A local write that failed (errno set by it): io_error, except for a full
// disk or a spent disk quota, which keep their own reason (no I/O went wrong:
// the user must make room).
[[noreturn]] inline void throwWriteFailure() {
  const int error = errno;
  if (error != ENOSPC && error != EDQUOT) throwCondition(boost::system::errc::io_error);
  throw boost::system::system_error(boost::system::error_code(error, boost::system::generic_category()));
}

}  // namespace com_tobrant::detail
