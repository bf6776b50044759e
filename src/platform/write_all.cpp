/*
 * Writes a whole buffer to a descriptor, moving on by what each call accepted; an empty text
 * succeeds without a call.
 */
#include "platform/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace halvio {

bool writeAll(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace halvio
