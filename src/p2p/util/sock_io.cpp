// Sending and receiving on the core's sockets, with time-outs.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "p2p/util/p2p_log.h"
#include "p2p/util/p2p_time.h"
#include "p2p/util/sock.h"
#include "p2p/util/sock_detail.h"

namespace {

// Waits until sock is readable or the deadline passes (deadline < 0: no
// limit). 1 readable (or in error: the next receive tells), 0 time-out, -1
// poll failed.
int waitReadable(int sock, std::int64_t deadline) {
  for (;;) {
    int wait = -1;
    if (deadline >= 0) {
      const std::int64_t left = deadline - mono_ms();
      wait = left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left, 1 << 30));
    }
    pollfd entry{sock, POLLIN, 0};
    const int ready = ::poll(&entry, 1, wait);
    if (ready > 0) return 1;
    if (ready == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

std::int64_t deadlineAfter(int timeout_ms) { return timeout_ms < 0 ? -1 : mono_ms() + timeout_ms; }

}  // namespace

namespace {

std::atomic<int> g_send_timeout_ms{15000};

// Waits until sock has room to send or the deadline passes: as waitReadable.
int waitWritable(int sock, std::int64_t deadline) {
  for (;;) {
    const std::int64_t left = deadline - mono_ms();
    pollfd entry{sock, POLLOUT, 0};
    const int ready =
        ::poll(&entry, 1, left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left, 1 << 30)));
    if (ready > 0) return 1;
    if (ready == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

void sock_set_send_timeout(int ms) { g_send_timeout_ms = ms < 0 ? 0 : ms; }
int sock_send_timeout() { return g_send_timeout_ms.load(); }

std::size_t sock_send_all(int sock, const void* data, std::size_t length) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t sent = 0;
  // Never a blocking send: a peer that stops reading would hold the sender
  // for ever. The wait for room is ours, and ends when none comes in time.
  std::int64_t deadline = deadlineAfter(sock_send_timeout());
  while (sent < length) {
    const ssize_t n = ::send(sock, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int ready = waitWritable(sock, deadline);
      if (ready == 0) errno = ETIMEDOUT;
      if (ready <= 0) break;
      continue;
    }
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
    deadline = deadlineAfter(sock_send_timeout());
  }
  return sent;
}

ssize_t sock_send_to(int sock, const void* data, std::size_t length, const sockaddr* address,
                     socklen_t address_length) {
  ssize_t n;
  do {
    n = address != nullptr ? ::sendto(sock, data, length, MSG_NOSIGNAL, address, address_length)
                           : ::send(sock, data, length, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

std::size_t sock_recv(int sock, void* buffer, std::size_t size, int timeout_ms, int* status) {
  int result = SOCK_OK;
  std::size_t got = 0;
  char* bytes = static_cast<char*>(buffer);
  const std::int64_t deadline = deadlineAfter(timeout_ms);
  while (got < size) {
    if (deadline >= 0) {
      const int ready = waitReadable(sock, deadline);
      if (ready == 0) {
        result = SOCK_TIMEOUT;
        break;
      }
      if (ready < 0) {
        result = SOCK_ERROR;
        break;
      }
    }
    const ssize_t n = ::recv(sock, bytes + got, size - got, deadline >= 0 ? MSG_DONTWAIT : 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      result = n == 0 ? SOCK_CLOSED : SOCK_ERROR;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (status != nullptr) *status = result;
  return got;
}

namespace {

std::string readLine(int sock, int timeout_ms, std::int64_t deadline, std::size_t max_bytes, bool keep_cr,
                     int* status) {
  // Peeks at what has arrived, then takes exactly up to the line feed, so the
  // bytes after the line stay in the socket for the next reader.
  std::string line;
  std::size_t consumed = 0;
  int result = SOCK_ERROR;
  char chunk[512];
  for (;;) {
    std::int64_t wait = deadlineAfter(timeout_ms);
    if (deadline >= 0 && (wait < 0 || deadline < wait)) wait = deadline;
    const int ready = waitReadable(sock, wait);
    if (ready <= 0) {
      result = ready == 0 ? SOCK_TIMEOUT : SOCK_ERROR;
      break;
    }
    const std::size_t room = std::min(sizeof chunk, max_bytes - consumed);
    ssize_t n = ::recv(sock, chunk, room, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      result = n == 0 ? SOCK_CLOSED : SOCK_ERROR;
      break;
    }
    const char* feed = static_cast<const char*>(std::memchr(chunk, '\n', static_cast<std::size_t>(n)));
    const std::size_t take = feed ? static_cast<std::size_t>(feed - chunk) + 1 : static_cast<std::size_t>(n);
    n = ::recv(sock, chunk, take, MSG_DONTWAIT);
    if (n <= 0) {
      result = n == 0 ? SOCK_CLOSED : SOCK_ERROR;
      break;
    }
    consumed += static_cast<std::size_t>(n);
    bool ended = false;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        ended = true;
        break;
      }
      if (keep_cr || chunk[i] != '\r') line.push_back(chunk[i]);
    }
    if (ended) {
      result = SOCK_OK;
      break;
    }
    if (consumed >= max_bytes) {
      p2p_logl(P2P_LOG_WARNING, "Line longer than %zu bytes\n", max_bytes);
      result = SOCK_ERROR;
      break;
    }
  }
  if (status != nullptr) *status = result;
  return line;
}

}  // namespace

std::string sock_read_line(int sock, int timeout_ms, int* status) {
  return readLine(sock, timeout_ms, -1, SOCK_LINE_MAX, false, status);
}

std::string sock_read_raw_line(int sock, int timeout_ms, int* status) {
  return readLine(sock, timeout_ms, -1, SOCK_LINE_MAX, true, status);
}

std::string sock_read_line_until(int sock, int timeout_ms, std::int64_t deadline, std::size_t max_bytes,
                                 int* status) {
  return readLine(sock, timeout_ms, deadline, max_bytes, false, status);
}

std::string sock_recv_datagram(int sock, int* status, sockaddr* address, socklen_t* address_length,
                               int timeout_ms) {
  std::string data;
  int result;
  const int ready = waitReadable(sock, deadlineAfter(timeout_ms));
  if (ready <= 0) {
    result = ready == 0 ? 0 : -1;
  } else {
    data.resize(SOCK_DATAGRAM_MAX);
    ssize_t n;
    do {
      n = ::recvfrom(sock, data.data(), data.size(), MSG_DONTWAIT, address, address_length);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) n = 0;
    result = static_cast<int>(n);
    data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  if (status != nullptr) *status = result;
  return data;
}

std::string sock_recv_text(int sock, int* status, int timeout_ms) {
  int result = 0;
  std::string text = sock_recv_datagram(sock, &result, nullptr, nullptr, timeout_ms);
  if (text.size() > SOCK_DATAGRAM_MAX - 1) {
    text.resize(SOCK_DATAGRAM_MAX - 1);
    result = static_cast<int>(text.size());
  }
  if (status != nullptr) *status = result;
  return text;
}
