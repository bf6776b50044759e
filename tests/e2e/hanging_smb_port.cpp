/*
 * Listens on an IPv4 port and leaves SMB clients waiting, from the first byte or, when a backend
 * is given, from the first SMB1 request beyond session set-up. One thread does the serving: its
 * poll loop accepts connections, relays frames and replies over the links, and sends keep-alives
 * to the held connections. A link becomes a held connection when its client's descriptor moves
 * from m_links to m_held. Those lists have no lock, so release() joins the thread before it
 * touches them.
 */
#include "e2e/hanging_smb_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "doubles/support/loopback_server.h"

namespace halvio::test {

namespace {

// A NetBIOS session keep-alive: type 0x85, no body.
constexpr unsigned char kKeepAlive[4] = {0x85, 0, 0, 0};
// Far below any client's read time-out.
constexpr std::chrono::milliseconds kKeepAliveEvery{1000};

sockaddr_in ipv4(const std::string& address, std::uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1)
    throw std::runtime_error("hanging SMB port: not an IPv4 address: " + address);
  return where;
}

// The SMB1 commands of setting a session up and ending it.
bool setsUpASession(unsigned char command) {
  // Commands not listed count as work on a share and start the hang: 0xA2 (NT_CREATE_ANDX), for
  // one, gives false.
  switch (command) {
    case 0x72:  // NEGOTIATE
    case 0x73:  // SESSION_SETUP_ANDX
    case 0x74:  // LOGOFF_ANDX
    case 0x75:  // TREE_CONNECT_ANDX
    case 0x71:  // TREE_DISCONNECT
    case 0x2B:  // ECHO
      return true;
    default:
      return false;
  }
}

}  // namespace

HangingSmbPort::HangingSmbPort(const std::string& address, std::uint16_t port) {
  listenOn(address, port);
  // Started last: serve() polls the descriptors that listenOn() opens.
  m_thread = std::thread([this] { serve(); });
}

HangingSmbPort::HangingSmbPort(const std::string& address, std::uint16_t port, const std::string& backendAddress,
                               std::uint16_t backendPort)
    : m_backendAddress(backendAddress), m_backendPort(backendPort) {
  // ipv4() throws on a bad address; thrown later from accept(), on the serving thread, the
  // exception would end the whole program.
  ipv4(backendAddress, backendPort);  // refused here rather than at the first connection
  listenOn(address, port);
  m_thread = std::thread([this] { serve(); });
}

void HangingSmbPort::listenOn(const std::string& address, std::uint16_t port) {
  const sockaddr_in where = ipv4(address, port);
  const int on = 1;
  m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listenFd < 0 || ::pipe2(m_wake, O_CLOEXEC) != 0 ||
      ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(m_listenFd, 16) != 0) {
    // Read before release(), whose close calls may change errno. The release is needed here
    // because a constructor that throws never gets its destructor run.
    const std::string error = std::strerror(errno);
    release();
    throw std::runtime_error("hanging SMB port: cannot listen on " + address + ":" + std::to_string(port) + ": " +
                             error);
  }
}

HangingSmbPort::~HangingSmbPort() { release(); }

void HangingSmbPort::release() {
  if (m_thread.joinable()) {
    // The byte makes the pipe's read end readable, which ends the poll in serve() at once instead
    // of at its next time-out.
    [[maybe_unused]] const ssize_t n = ::write(m_wake[1], "x", 1);
    m_thread.join();
  }
  // A connection closed with its request unread is reset.
  for (int fd : m_held) ::close(fd);
  m_held.clear();
  for (const Link& link : m_links) {
    ::close(link.client);
    ::close(link.backend);
  }
  m_links.clear();
  for (int* fd : {&m_listenFd, &m_wake[0], &m_wake[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void HangingSmbPort::accept() {
  const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // With no backend the connection is held from the start: its requests are never read, and it
  // gets nothing but keep-alives.
  if (m_backendPort == 0) {
    m_held.push_back(fd);
    return;
  }
  const sockaddr_in backend = ipv4(m_backendAddress, m_backendPort);
  const int link = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (link < 0 || ::connect(link, reinterpret_cast<const sockaddr*>(&backend), sizeof backend) != 0) {
    // No backend: the client sees its connection drop.
    if (link >= 0) ::close(link);
    ::close(fd);
    return;
  }
  m_links.push_back(Link{fd, link, {}});
}

bool HangingSmbPort::passRequests(Link& link) {
  char chunk[65536];
  const ssize_t n = ::recv(link.client, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) return false;
  // Frames may arrive in pieces, so the rest waits in pending: of a 100-byte frame that comes as
  // 60 and 40 bytes, the first call keeps 60 and the second passes on all 100.
  link.pending.append(chunk, static_cast<std::size_t>(n));
  for (;;) {
    // A NetBIOS session frame: type, then a 17-bit length.
    if (link.pending.size() < 4) return true;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(link.pending[i]); };
    // The length leaves out the 4 header bytes, and its top bit is the lowest bit of byte 1: a
    // header 00 01 00 10 gives 4 + 65536 + 16 = 65556.
    const std::size_t size = 4 + (((byte(1) & 1u) << 16) | (byte(2) << 8) | byte(3));
    if (link.pending.size() < size) return true;
    // Nine bytes are the header, the 4-byte signature and the command at index 8. Frames without
    // the SMB1 signature, SMB2 ones included, are relayed and never start the hang.
    const bool smb = byte(0) == 0 && size >= 9 && link.pending.compare(4, 4, "\xFFSMB") == 0;
    if (smb && !setsUpASession(byte(8))) {
      // The hang begins: this request stays unread by anyone.
      ::close(link.backend);
      link.backend = -1;
      m_held.push_back(link.client);
      // m_held owns the descriptor now; the -1 keeps serve() from closing it when false ends the
      // link.
      link.client = -1;
      return false;
    }
    if (!sendAll(link.backend, link.pending.data(), size)) return false;
    link.pending.erase(0, size);
  }
}

bool HangingSmbPort::passReplies(Link& link) {
  char chunk[65536];
  const ssize_t n = ::recv(link.backend, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  // Replies need no framing and go on as they come; 0 bytes means the backend has closed, which
  // ends the link.
  return n > 0 && sendAll(link.client, chunk, static_cast<std::size_t>(n));
}

void HangingSmbPort::keepAlive() {
  // A connection the client has closed is dropped.
  for (auto it = m_held.begin(); it != m_held.end();) {
    // A full send buffer (EAGAIN) keeps the connection. MSG_NOSIGNAL turns a write to a closed one
    // into an error instead of a SIGPIPE that would kill the process.
    if (::send(*it, kKeepAlive, sizeof kKeepAlive, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
      ::close(*it);
      it = m_held.erase(it);
    } else {
      ++it;
    }
  }
}

void HangingSmbPort::serve() {
  auto nextKeepAlive = std::chrono::steady_clock::now() + kKeepAliveEvery;
  for (;;) {
    std::vector<pollfd> entries{{m_listenFd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    for (const Link& link : m_links) {
      entries.push_back({link.client, POLLIN, 0});
      entries.push_back({link.backend, POLLIN, 0});
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextKeepAlive -
                                                                            std::chrono::steady_clock::now());
    // Clamped at 0 because poll takes a negative time-out as no time-out at all.
    const int n = ::poll(entries.data(), entries.size(), static_cast<int>(std::max<long long>(0, wait.count())));
    if (n < 0 && errno != EINTR) return;
    if (entries[1].revents) return;
    if (n > 0) {
      // The links in the order polled; one that ended goes.
      std::vector<Link> kept;
      for (std::size_t i = 0; i < m_links.size(); ++i) {
        Link& link = m_links[i];
        bool open = true;
        if (entries[2 + 2 * i].revents) open = passRequests(link);
        // Skipped once passRequests() has returned false, as the backend may be closed by then.
        if (open && entries[3 + 2 * i].revents) open = passReplies(link);
        if (open) {
          kept.push_back(link);
        } else {
          if (link.client >= 0) ::close(link.client);
          if (link.backend >= 0) ::close(link.backend);
        }
      }
      m_links.swap(kept);
      // Accepting comes after the loop because a new link has no entry in this round's poll list.
      if (entries[0].revents & POLLIN) accept();
    }
    // Checked after traffic as well as after a time-out, so that busy links do not hold the
    // keep-alives back.
    if (std::chrono::steady_clock::now() >= nextKeepAlive) {
      keepAlive();
      nextKeepAlive = std::chrono::steady_clock::now() + kKeepAliveEvery;
    }
  }
}

}  // namespace halvio::test
