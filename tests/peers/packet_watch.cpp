/*
 * Watches IPv4 traffic on loopback through a packet socket and tells which packets are TCP, and
 * which are SYNs, to one port. next() takes one arrived packet off the socket's queue and
 * classifies it; packetsSince() and waitForSyn() both loop over it. They share that queue, so a
 * packet that waitForSyn() has read is not counted by a later packetsSince().
 */
#include "peers/packet_watch.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace halvio::test {
namespace {

// The TCP header of an IPv4 packet, or null when it is none (or cut short).
const std::uint8_t* tcpHeader(const std::uint8_t* ip, std::size_t length) {
  // 20 bytes is the shortest IPv4 header; the check comes first so that bytes 0 and 9 may be read.
  if (length < 20 || (ip[0] >> 4) != 4 || ip[9] != IPPROTO_TCP) return nullptr;
  const std::size_t headerLength = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
  // The callers read up to byte 13 of the TCP header, the flags, so 14 bytes must be there.
  if (length < headerLength + 14) return nullptr;
  return ip + headerLength;
}

}  // namespace

bool isTcpTo(const std::uint8_t* ip, std::size_t length, std::uint16_t port) {
  const std::uint8_t* tcp = tcpHeader(ip, length);
  // The port is in network order: bytes 0x01 0xBD give 256 + 189 = 445.
  return tcp && static_cast<std::uint16_t>(tcp[2] << 8 | tcp[3]) == port;
}

bool isSynTo(const std::uint8_t* ip, std::size_t length, std::uint16_t port) {
  if (!isTcpTo(ip, length, port)) return false;
  const std::uint8_t flags = tcpHeader(ip, length)[13];
  // SYN set and ACK clear: a listener's answer carries both (0x12) and does not count.
  return (flags & 0x02) && !(flags & 0x10);
}

PacketWatch::PacketWatch(std::uint16_t port) : port_(port) {
  // SOCK_DGRAM strips the link header, so a received packet starts at its IP header, as
  // tcpHeader() expects.
  socket_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
  if (socket_ < 0) throw std::runtime_error("packet watch: no packet socket (needs root)");
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_protocol = htons(ETH_P_IP);
  link.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
  // A constructor that throws gets no destructor call, so the socket is closed here.
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&link), sizeof link) != 0) {
    ::close(socket_);
    throw std::runtime_error("packet watch: cannot watch loopback");
  }
}

PacketWatch::~PacketWatch() { ::close(socket_); }

bool PacketWatch::next(int guardMs, bool& toPort, bool& syn) {
  std::uint8_t packet[2048];
  for (;;) {
    pollfd entry{socket_, POLLIN, 0};
    // A time-out (0) and an error (-1) both count as no packet.
    if (::poll(&entry, 1, guardMs) != 1) return false;
    sockaddr_ll from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n =
        ::recvfrom(socket_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // Loopback shows each packet twice: as it leaves and as it arrives.
    if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
    toPort = isTcpTo(packet, static_cast<std::size_t>(n), port_);
    syn = isSynTo(packet, static_cast<std::size_t>(n), port_);
    return true;
  }
}

int PacketWatch::packetsSince() {
  int count = 0;
  bool toPort = false, syn = false;
  while (next(0, toPort, syn)) count += toPort ? 1 : 0;
  return count;
}

bool PacketWatch::waitForSyn(int guardMs) {
  bool toPort = false, syn = false;
  while (next(guardMs, toPort, syn))
    if (syn) return true;
  return false;
}

}  // namespace halvio::test
