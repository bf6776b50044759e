#include "e2e/hanging_smb_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace halvio::test {

namespace {

// A NetBIOS session keep-alive: type 0x85, no body.
constexpr unsigned char kKeepAlive[4] = {0x85, 0, 0, 0};
// Far below any client's read time-out.
constexpr int kKeepAliveMs = 1000;

}  // namespace

HangingSmbPort::HangingSmbPort(const std::string& address, std::uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1)
    throw std::runtime_error("hanging SMB port: not an IPv4 address: " + address);
  const int on = 1;
  m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listenFd < 0 || ::pipe2(m_wake, O_CLOEXEC) != 0 ||
      ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(m_listenFd, 16) != 0) {
    const std::string error = std::strerror(errno);
    release();
    throw std::runtime_error("hanging SMB port: cannot listen on " + address + ":" + std::to_string(port) + ": " +
                             error);
  }
  m_thread = std::thread([this] { serve(); });
}

HangingSmbPort::~HangingSmbPort() { release(); }

void HangingSmbPort::release() {
  if (m_thread.joinable()) {
    [[maybe_unused]] const ssize_t n = ::write(m_wake[1], "x", 1);
    m_thread.join();
  }
  // A connection closed with its request unread is reset.
  for (int fd : m_held) ::close(fd);
  m_held.clear();
  for (int* fd : {&m_listenFd, &m_wake[0], &m_wake[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void HangingSmbPort::serve() {
  for (;;) {
    pollfd entries[2] = {{m_listenFd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    const int n = ::poll(entries, 2, kKeepAliveMs);
    if (n < 0 && errno != EINTR) return;
    if (entries[1].revents) return;
    if (entries[0].revents & POLLIN) {
      const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) m_held.push_back(fd);
      continue;
    }
    if (n != 0) continue;
    // A second without news: every held connection is kept alive; one the
    // client has closed is dropped.
    for (auto it = m_held.begin(); it != m_held.end();) {
      if (::send(*it, kKeepAlive, sizeof kKeepAlive, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
        ::close(*it);
        it = m_held.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace halvio::test
