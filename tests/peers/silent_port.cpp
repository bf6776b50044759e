#include "peers/silent_port.h"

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

bool isSynTo(const std::uint8_t* ip, std::size_t length, std::uint16_t port) {
  if (length < 20 || (ip[0] >> 4) != 4 || ip[9] != IPPROTO_TCP) return false;
  const std::size_t headerLength = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
  if (length < headerLength + 14) return false;
  const std::uint8_t* tcp = ip + headerLength;
  const std::uint16_t to = static_cast<std::uint16_t>(tcp[2] << 8 | tcp[3]);
  const std::uint8_t flags = tcp[13];
  return to == port && (flags & 0x02) && !(flags & 0x10);
}

SilentPort::SilentPort() {
  try {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("silent port: no listener");
    port_ = ntohs(address.sin_port);
    // The one connection its queue holds, and the queue seen full (the
    // listener readable) before any other SYN comes.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&address), length) != 0)
      throw std::runtime_error("silent port: no filler connection");
    pollfd queued{listener_, POLLIN, 0};
    if (::poll(&queued, 1, 60000) != 1) throw std::runtime_error("silent port: the filler was never queued");

    packets_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (packets_ < 0) throw std::runtime_error("silent port: no packet socket (needs root)");
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_IP);
    link.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
    if (::bind(packets_, reinterpret_cast<sockaddr*>(&link), sizeof link) != 0)
      throw std::runtime_error("silent port: cannot watch loopback");
  } catch (...) {
    for (int fd : {packets_, filler_, listener_})
      if (fd >= 0) ::close(fd);
    throw;
  }
}

SilentPort::~SilentPort() {
  for (int fd : {packets_, filler_, listener_})
    if (fd >= 0) ::close(fd);
}

bool SilentPort::waitForSyn(int guardMs) {
  std::uint8_t packet[2048];
  for (;;) {
    pollfd entry{packets_, POLLIN, 0};
    if (::poll(&entry, 1, guardMs) != 1) return false;
    const ssize_t n = ::recv(packets_, packet, sizeof packet, 0);
    if (n > 0 && isSynTo(packet, static_cast<std::size_t>(n), port_)) return true;
  }
}

}  // namespace halvio::test
