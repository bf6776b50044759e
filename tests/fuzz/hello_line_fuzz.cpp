// Fuzz target: the hello line a connecting peer sends. The first byte picks
// this end's encryption (0 off, 1 to 4 the cipher the server chose, 5 on but
// no cipher chosen); the rest is what the peer writes on the stream before it
// stops writing. The accepting end of peer "alice" reads it (up to the line
// end, with the hello time-out), parses it, unwraps the peer's session key
// and, when the line is taken, answers with its own line and makes the
// link's ciphers.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_target.h"
#include "p2p/core/p2p_conn.h"
#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_context.h"
#include "p2p/core/p2p_data_path.h"

namespace {

p2p_context* makeContext() {
  p2p_context* context = p2p_new();
  p2p_init(context);
  p2p_timing().hello_timeout_ms = 200;  // a line without an end waits this long
  return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static p2p_context* context = makeContext();
  if (size < 1 || size > 64 * 1024) return 0;
  const int mode = data[0] % 6;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int buffer = 256 * 1024;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  std::size_t sent = 0;
  while (sent < size - 1) {
    const ssize_t n = ::send(fds[1], data + 1 + sent, size - 1 - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  p2pconn record;
  record.context = context;
  record.peer = "alice";
  record.my_name = record.connect_as = "dev1";
  record.conn_type = P2P_TCP;
  record.enc_state = mode == 0 ? 0 : 4;
  record.enc_type = mode == 5 ? 0 : mode;
  HALVIO_FUZZ_CHECK(p2pconn_make_session_key(&record));
  const std::vector<std::uint8_t> my_key = record.my_key;

  const bool taken = p2pconn_hello(&record, fds[0], 1, P2P_TCP, "127.0.0.1", 1, nullptr);
  // The session key of this end never changes; the peer's is whole or absent.
  HALVIO_FUZZ_CHECK(record.my_key == my_key);
  HALVIO_FUZZ_CHECK(record.peer_key.empty() || record.peer_key.size() == record.key_len);
  if (taken) {
    HALVIO_FUZZ_CHECK(record.enc_active == (!record.my_key.empty() && !record.peer_key.empty()));
  } else {
    HALVIO_FUZZ_CHECK(!record.enc_active);
  }
  if (mode == 0 || mode == 5) HALVIO_FUZZ_CHECK(record.peer_key.empty());
  p2pconn_release_keys(&record);
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
