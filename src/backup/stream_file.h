#pragma once

#include <cstdio>
#include <istream>
#include <memory>

namespace halvio::backup {

struct StreamFileCloser {
  void operator()(std::FILE* file) const {
    if (file) std::fclose(file);
  }
};
using StreamFile = std::unique_ptr<std::FILE, StreamFileCloser>;

// A read-only FILE* over in (fopencookie), for the SMB client's write. The
// stream must outlive the FILE*; closing the FILE* leaves the stream open.
// Throws std::system_error when the FILE* cannot be made.
StreamFile openStreamFile(std::istream& in);

}  // namespace halvio::backup
