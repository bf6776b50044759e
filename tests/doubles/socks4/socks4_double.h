#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "doubles/support/loopback_server.h"

namespace halvio::test {

// One SOCKS 4 request as the double read it.
struct Socks4Request {
  int version = 0;
  int command = 0;
  std::uint16_t port = 0;
  std::string address;  // the dotted address field (0.0.0.x for the 4A form)
  std::string user;
  std::string host;     // the 4A form's host name; empty for plain SOCKS 4
  std::string raw;      // the request bytes as received
};

// A SOCKS 4 and 4A proxy on 127.0.0.1 (any free port), written from the
// protocol description: reads the request (user id and, for an address
// 0.0.0.x with x not 0, the host name, each ended by a zero byte), checks the
// user when one is expected, connects to the destination (dotted addresses
// and "localhost" only: it never looks names up) and relays bytes both ways
// until either side closes. Replies 90 when granted, 91 when refused.
// Threads: an accept thread and one per connection; the destructor ends them.
class Socks4Double {
 public:
  enum class Mode {
    Relay,      // answer and relay as described
    Refuse,     // always answer 91
    Silent,     // read the request, never answer
    ShortReply, // answer with 4 bytes of the 8 and close
  };

  explicit Socks4Double(Mode mode = Mode::Relay, std::string expected_user = {});
  Socks4Double(const Socks4Double&) = delete;
  Socks4Double& operator=(const Socks4Double&) = delete;

  std::uint16_t port() const { return server_.port(); }
  std::vector<Socks4Request> requests() const;

 private:
  void serve(int fd);
  bool readRequest(int fd, Socks4Request& request);
  void relay(int client, int server);

  Mode mode_;
  std::string expected_user_;
  mutable std::mutex mutex_;
  std::vector<Socks4Request> requests_;
  LoopbackServer server_;  // last: ends its threads before the rest goes
};

}  // namespace halvio::test
