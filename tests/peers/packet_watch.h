#pragma once

#include <cstddef>
#include <cstdint>

namespace halvio::test {

// Sees every IPv4 TCP packet sent to a port on loopback from the moment it
// is made: a packet socket bound to lo. Each packet counts once (as it
// arrives, not again as it leaves).
//
// Needs root in a private network namespace; the constructor throws
// std::runtime_error when it cannot watch. One owner thread.
class PacketWatch {
 public:
  explicit PacketWatch(std::uint16_t port);
  ~PacketWatch();
  PacketWatch(const PacketWatch&) = delete;
  PacketWatch& operator=(const PacketWatch&) = delete;

  std::uint16_t port() const { return port_; }
  // The TCP packets to the port that arrived since the watch was made (or
  // since the last call), SYNs or anything else; none waited for.
  int packetsSince();
  // Blocks until a SYN to the port has gone out; false at guardMs.
  bool waitForSyn(int guardMs = 60000);

 private:
  // One packet that arrived, within guardMs (0: only one already there);
  // syn receives whether it is a SYN to the port. False when none came.
  bool next(int guardMs, bool& toPort, bool& syn);

  int socket_ = -1;
  std::uint16_t port_ = 0;
};

// Whether an IPv4 packet is a TCP segment to port, and a SYN (without ACK)
// to it.
bool isTcpTo(const std::uint8_t* ip, std::size_t length, std::uint16_t port);
bool isSynTo(const std::uint8_t* ip, std::size_t length, std::uint16_t port);

}  // namespace halvio::test
