// Fuzz target: the tunnel core's HTTP reply reader (header lines, lengths,
// chunks and trailers from the control and assist servers), fed through a
// socket pair whose far end sends the input and closes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "p2p/util/http_post.h"
#include "p2p/util/kv.h"
#include "fuzz/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The whole input must fit the socket pair's buffer, which is written
  // before reading starts.
  if (size > 64 * 1024) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int room = 256 * 1024;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  p2p_list* headers = nullptr;
  std::string body;
  const int status = http_read_reply(fds[0], 10, &headers, &body);
  // A reply only from a head that ended with its empty line.
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (status > 0)
    HALVIO_FUZZ_CHECK(input.find("\n\n") != std::string::npos || input.find("\n\r\n") != std::string::npos);
  if (status > 0 && headers != nullptr) {
    kv_clear(headers);
    list_free(headers);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
