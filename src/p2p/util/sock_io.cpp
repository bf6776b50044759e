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
#include "platform/exchange_abort.h"

namespace {

// The innermost exchange scope of this thread.
thread_local const sock_exchange_scope* t_scope = nullptr;

// The system's error of the last send or receive that failed on this thread
// since its last exchange scope began (sock_exchange_errno).
thread_local int t_socket_errno = 0;

// A send or receive failed with the system's error (errno as it left it).
void noteSocketError() { t_socket_errno = errno; }

// The end of what the program's stop leaves to the exchanges of the core:
// set by the first wait inside a scope that sees the stop (-1 until then).
std::atomic<std::int64_t> g_after_stop_end{-1};

std::int64_t afterStopEnd() {
  std::int64_t end = g_after_stop_end.load();
  if (end >= 0) return end;
  const std::int64_t mine = mono_ms() + SOCK_AFTER_STOP_MS;
  return g_after_stop_end.compare_exchange_strong(end, mine) ? mine : end;
}

std::int64_t earlier(std::int64_t a, std::int64_t b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

}  // namespace

sock_exchange_scope::sock_exchange_scope(int limit_ms, const std::atomic<bool>* stop) : outer_(t_scope) {
  deadline_ = limit_ms < 0 ? -1 : mono_ms() + limit_ms;
  if (outer_ != nullptr) deadline_ = earlier(deadline_, outer_->deadline_);
  if (stop != nullptr && !stop->load()) stop_ = stop;
  t_scope = this;
  t_socket_errno = 0;
}

sock_exchange_scope::~sock_exchange_scope() { t_scope = outer_; }

bool sock_exchange_scope::stopped() const {
  for (const sock_exchange_scope* scope = this; scope != nullptr; scope = scope->outer_)
    if (scope->stop_ != nullptr && scope->stop_->load()) return true;
  return false;
}

std::int64_t sock_exchange_scope::current_deadline() { return t_scope != nullptr ? t_scope->deadline_ : -1; }

int sock_exchange_errno() { return t_socket_errno; }

sock_outside_exchange::sock_outside_exchange() : saved_(t_scope) { t_scope = nullptr; }
sock_outside_exchange::~sock_outside_exchange() { t_scope = saved_; }

bool sock_exchange_scope::current_expired() {
  const std::int64_t deadline = current_deadline();
  return deadline >= 0 && mono_ms() >= deadline;
}

bool sock_exchange_scope::current_stopped() {
  if (t_scope == nullptr) return false;
  return t_scope->stopped() || (halvio::exchangesAborted() && mono_ms() >= afterStopEnd());
}

int sock_wait(int sock, short events, std::int64_t deadline) {
  const sock_exchange_scope* scope = t_scope;
  constexpr int kSliceMs = static_cast<int>(halvio::kAbortCheckInterval.count());
  for (;;) {
    if (scope != nullptr && sock_exchange_scope::current_stopped()) {
      errno = ECANCELED;
      return SOCK_STOPPED;
    }
    std::int64_t end = earlier(deadline, sock_exchange_scope::current_deadline());
    // After the program's stop an exchange has what is left of its share.
    bool stop_ends = false;
    if (scope != nullptr && halvio::exchangesAborted()) {
      const std::int64_t stop_end = afterStopEnd();
      if (end < 0 || stop_end < end) {
        end = stop_end;
        stop_ends = true;
      }
    }
    int wait = -1;
    if (end >= 0) {
      const std::int64_t left = end - mono_ms();
      wait = left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left, 1 << 30));
    }
    if (scope != nullptr) wait = wait < 0 ? kSliceMs : std::min(wait, kSliceMs);
    pollfd entry{sock, events, 0};
    const int ready = ::poll(&entry, 1, wait);
    if (ready > 0) return 1;
    if (ready == 0) {
      if (end >= 0 && mono_ms() >= end) {
        if (!stop_ends) {
          errno = ETIMEDOUT;
          return 0;
        }
        errno = ECANCELED;
        return SOCK_STOPPED;
      }
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

bool sock_in_exchange_scope() { return t_scope != nullptr; }

namespace {

// Waits until sock is readable or the deadline passes (deadline < 0: no
// limit), within the thread's exchange scope. 1 readable (or in error: the
// next receive tells), 0 time-out, -1 poll failed, SOCK_STOPPED.
int waitReadable(int sock, std::int64_t deadline) { return sock_wait(sock, POLLIN, deadline); }

std::int64_t deadlineAfter(int timeout_ms) { return timeout_ms < 0 ? -1 : mono_ms() + timeout_ms; }

}  // namespace

namespace {

std::atomic<int> g_send_timeout_ms{15000};

// Waits until sock has room to send or the deadline passes: as waitReadable.
int waitWritable(int sock, std::int64_t deadline) { return sock_wait(sock, POLLOUT, deadline); }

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
      if (ready <= 0) break;  // a stop leaves errno ECANCELED
      continue;
    }
    if (n < 0) noteSocketError();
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
  const bool waits = deadline >= 0 || sock_in_exchange_scope();
  while (got < size) {
    if (waits) {
      const int ready = waitReadable(sock, deadline);
      if (ready == 0) {
        result = SOCK_TIMEOUT;
        break;
      }
      if (ready < 0) {
        result = ready == SOCK_STOPPED ? SOCK_STOPPED : SOCK_ERROR;
        break;
      }
    }
    const ssize_t n = ::recv(sock, bytes + got, size - got, waits ? MSG_DONTWAIT : 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      if (n < 0) noteSocketError();
      result = n == 0 ? SOCK_CLOSED : SOCK_ERROR;
      if (n == 0) errno = ECONNRESET;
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
      result = ready == 0 ? SOCK_TIMEOUT : ready == SOCK_STOPPED ? SOCK_STOPPED : SOCK_ERROR;
      break;
    }
    const std::size_t room = std::min(sizeof chunk, max_bytes - consumed);
    ssize_t n = ::recv(sock, chunk, room, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      if (n < 0) noteSocketError();
      result = n == 0 ? SOCK_CLOSED : SOCK_ERROR;
      if (n == 0) errno = ECONNRESET;
      break;
    }
    const char* feed = static_cast<const char*>(std::memchr(chunk, '\n', static_cast<std::size_t>(n)));
    const std::size_t take = feed ? static_cast<std::size_t>(feed - chunk) + 1 : static_cast<std::size_t>(n);
    n = ::recv(sock, chunk, take, MSG_DONTWAIT);
    if (n <= 0) {
      if (n < 0) noteSocketError();
      result = n == 0 ? SOCK_CLOSED : SOCK_ERROR;
      if (n == 0) errno = ECONNRESET;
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
      errno = EPROTO;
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
    result = ready == 0 ? 0 : -1;  // after a stop errno is ECANCELED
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
