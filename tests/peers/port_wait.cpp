/*
 * Probes a TCP port by connecting over and over until a connection succeeds or the time is up.
 * Text that is not an IPv4 address gives false at once.
 */
#include "peers/port_wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace halvio::test {

bool waitForTcpPort(const std::string& address, std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return false;
  for (;;) {
    // Each attempt gets a new socket, as one whose connect failed cannot be relied on for another.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    if (fd >= 0) ::close(fd);
    if (ok) return true;
    // Checked after the attempt, so even a limit of 0 tries once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace halvio::test
