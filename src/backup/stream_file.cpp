/*
 * Lets C stdio read a C++ stream, each buffer refill calling back into readStream.
 */
#include "backup/stream_file.h"

#include <stdio.h>

#include <cerrno>
#include <system_error>

namespace halvio::backup {
namespace {

ssize_t readStream(void* cookie, char* buffer, size_t size) {
  std::istream& in = *static_cast<std::istream*>(cookie);
  in.read(buffer, static_cast<std::streamsize>(size));
  // After a short last read the next gives 0, stdio's end of file.
  return static_cast<ssize_t>(in.gcount());
}

}  // namespace

StreamFile openStreamFile(std::istream& in) {
  // Without a seek callback the FILE* cannot be repositioned.
  cookie_io_functions_t io{&readStream, nullptr, nullptr, nullptr};
  std::FILE* file = ::fopencookie(&in, "r", io);
  if (!file) throw std::system_error(errno, std::generic_category(), "cannot read the photo");
  return StreamFile(file);
}

}  // namespace halvio::backup
