#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace halvio::test {

// A port on 127.0.0.1 that drops every SYN, as an address behind a firewall
// does: its listener's queue of accepted connections is full (backlog 0,
// one connection waiting, seen queued before the constructor returns), so
// the kernel drops every later SYN to it and a connect waits for its whole
// time limit. A packet socket on loopback, made before any connect, sees
// each SYN sent to it: waitForSyn() tells that a connect is under way.
//
// Needs root (the packet socket) in a private network namespace; the
// constructor throws std::runtime_error when any step fails. One owner
// thread; waitForSyn() may run on another one.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  std::uint16_t port() const { return port_; }
  // Blocks until a SYN to the port has gone out; false at guardMs.
  bool waitForSyn(int guardMs = 60000);

 private:
  int listener_ = -1;
  int filler_ = -1;
  int packets_ = -1;
  std::uint16_t port_ = 0;
};

// Whether an IPv4 packet is a SYN (without ACK) to port.
bool isSynTo(const std::uint8_t* ip, std::size_t length, std::uint16_t port);

}  // namespace halvio::test
