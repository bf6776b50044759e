/*
 * Makes a port that leaves connects hanging by filling its listener's queue with a connection of
 * its own that is never accepted. The constructor does all the work in a fixed order: listen,
 * fill, see the queue full, then watch. Both sockets stay open for the object's life, as closing
 * either would undo the full queue.
 */
#include "peers/silent_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace halvio::test {

SilentPort::SilentPort(const std::string& host, std::uint16_t port) {
  try {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
      throw std::runtime_error("silent port: not an IPv4 address: " + host);
    socklen_t length = sizeof address;
    const int yes = 1;  // a peer's own port, just left: its connections may linger
    if (listener_ < 0 || ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("silent port: no listener on " + host + ":" + std::to_string(port));
    // getsockname() has replaced address by the bound one, so a requested port 0 is now the port
    // the kernel chose, and the filler connects to that.
    port_ = ntohs(address.sin_port);
    // The one connection its queue holds, and the queue seen full (the
    // listener readable) before any other SYN comes.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&address), length) != 0)
      throw std::runtime_error("silent port: no filler connection");
    pollfd queued{listener_, POLLIN, 0};
    if (::poll(&queued, 1, 60000) != 1) throw std::runtime_error("silent port: the filler was never queued");
    // Made last, so the filler's own SYN is not reported by waitForSyn().
    packets_ = std::make_unique<PacketWatch>(port_);
  } catch (...) {
    // The destructor does not run when the constructor throws; -1 marks a socket not yet made.
    for (int fd : {filler_, listener_})
      if (fd >= 0) ::close(fd);
    throw;
  }
}

SilentPort::~SilentPort() {
  for (int fd : {filler_, listener_})
    if (fd >= 0) ::close(fd);
}

}  // namespace halvio::test
