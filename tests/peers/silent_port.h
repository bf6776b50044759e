#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "peers/packet_watch.h"

namespace halvio::test {

// A port that drops every SYN, as an address behind a firewall does: its
// listener's queue of accepted connections is full (backlog 0, one
// connection waiting, seen queued before the constructor returns), so the
// kernel drops every later SYN to it and a connect waits for its whole time
// limit. A packet watch on loopback, made before any connect, sees each SYN
// sent to it: waitForSyn() tells that a connect is under way.
//
// On 127.0.0.1 and a free port by default; a fixed address and port (a
// peer's own, while that peer is down) are taken over too. Needs root (the
// packet socket) in a private network namespace; the constructor throws
// std::runtime_error when any step fails. One owner thread; waitForSyn()
// may run on another one.
class SilentPort {
 public:
  explicit SilentPort(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  std::uint16_t port() const { return port_; }
  // Blocks until a SYN to the port has gone out; false at guardMs.
  bool waitForSyn(int guardMs = 60000) { return packets_->waitForSyn(guardMs); }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::unique_ptr<PacketWatch> packets_;
  std::uint16_t port_ = 0;
};

}  // namespace halvio::test
