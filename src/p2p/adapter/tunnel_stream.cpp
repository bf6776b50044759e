/*
 * A TCP client stream over the user-space stack's sockets, reached through the fdshim calls.
 * connect accepts a numeric address and connectSocket opens a non-blocking socket for it; readSome
 * and writeSome then try the transfer first and wait only when it would block. All waiting goes
 * through waitFor, which applies the timeout and notices a stop. fd_ is negative whenever there is
 * no connection, and reads and writes then fail with bad_file_descriptor.
 */
#include "p2p/adapter/tunnel_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>

#include "p2p/adapter/fdshim.h"
#include "platform/exchange_abort.h"

namespace {

// Call it straight after the failing call, before anything else can overwrite errno.
std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

TunnelStream::TunnelStream(std::chrono::milliseconds timeout) : timeout_(timeout) {}

TunnelStream::~TunnelStream() { close(); }

std::error_code TunnelStream::close() {
  if (fd_ < 0) return {};
  const int rc = fdshim_close(fd_);
  // Forgotten even when the close failed, so the same descriptor number is never closed twice.
  fd_ = -1;
  return rc == 0 ? std::error_code() : lastError();
}

// Takes IPv6 or IPv4 literals only; a host name is not looked up and gives invalid_argument.
std::error_code TunnelStream::connect(const std::string& host, unsigned port) {
  sockaddr_in6 v6{};
  sockaddr_in v4{};
  // Checked before the cast to 16 bits, which would silently turn 70000 into 4464.
  if (port == 0 || port > 65535) return std::make_error_code(std::errc::invalid_argument);
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    return connectSocket(&v6, sizeof v6);
  }
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    return connectSocket(&v4, sizeof v4);
  }
  return std::make_error_code(std::errc::invalid_argument);
}

// Drops any earlier connection first. Each later step runs only while ec is empty, and an error
// closes the new socket at the end, so fd_ stays open only after full success.
std::error_code TunnelStream::connectSocket(const void* address, unsigned addressLength) {
  close();
  const auto* sa = static_cast<const sockaddr*>(address);
  fd_ = fdshim_socket(sa->sa_family, SOCK_STREAM, 0);
  if (fd_ < 0) return lastError();

  // Non-blocking for good, so every wait is ours: bounded, and ended by a
  // stop. The stack's own SYN retries would take minutes against a silent
  // peer, and its blocking reads and writes see no stop.
  int on = 1;
  std::error_code ec;
  if (stopped()) ec = std::make_error_code(std::errc::operation_canceled);
  if (!ec && fdshim_ioctl(fd_, FIONBIO, &on) != 0) ec = lastError();
  if (!ec && fdshim_connect(fd_, sa, addressLength) != 0) {
    const int error = errno;
    if (error != EINPROGRESS && error != EALREADY) {
      ec = std::error_code(error, std::generic_category());
    } else {
      short revents = 0;
      ec = waitFor(POLLOUT, &revents);
      if (!ec) {
        int soError = 0;
        socklen_t length = sizeof soError;
        // Being writable does not mean being connected: a failed attempt also ends the wait, and
        // SO_ERROR holds its outcome.
        if (fdshim_getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) soError = errno;
        // The wait can end with only an error or hang-up event and no stored error; that must not
        // pass for a connection.
        if (soError == 0 && !(revents & POLLOUT)) soError = ECONNREFUSED;
        // The stack reports a reset answering its SYN as ECONNRESET; to the
        // caller that is a refused connection, as over the system's sockets.
        if (soError == ECONNRESET) soError = ECONNREFUSED;
        if (soError != 0) ec = std::error_code(soError, std::generic_category());
      }
    }
  }
  if (!ec) ec = applyOptions();
  if (ec) close();
  return ec;
}

// Either source is enough: the process-wide abort or this stream's own callback, which may be
// unset. The callback is asked before each poll and each transfer attempt, so it should be quick.
bool TunnelStream::stopped() const { return halvio::exchangesAborted() || (stop_ && stop_()); }

std::error_code TunnelStream::waitFor(short events, short* revents) const {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so interrupted or sliced polls do not extend the wait. Each call starts a fresh
  // timeout_, which limits one wait and not a whole transfer.
  const auto end = Clock::now() + timeout_;
  for (;;) {
    if (stopped()) return std::make_error_code(std::errc::operation_canceled);
    // Rounded up, so 0.4 ms left still polls for 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return std::make_error_code(std::errc::timed_out);
    short got = 0;
    // The poll is given a slice of the time left, so that the loop comes back to test for a stop.
    // A slice ending without events returns 0 and goes round again.
    const int rc = fdshim_poll(fd_, events, halvio::abortCheckSlice(static_cast<int>(left.count())), &got);
    if (rc > 0) {
      if (revents) *revents = got;
      return {};
    }
    if (rc < 0 && errno != EINTR) return lastError();
  }
}

std::error_code TunnelStream::applyOptions() {
  int on = 1;
  if (fdshim_setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return lastError();
  // Sends small writes at once instead of holding them until earlier data is acknowledged.
  if (fdshim_setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return lastError();
  return {};
}

// Judge the result by the return value: -1 comes with ec set, and 0 for a non-empty buffer means
// the peer ended the stream.
long TunnelStream::readSome(void* data, std::size_t size, std::error_code& ec) {
  if (fd_ < 0) {
    ec = std::make_error_code(std::errc::bad_file_descriptor);
    return -1;
  }
  iovec one{data, size};
  msghdr message{};
  message.msg_iov = &one;
  message.msg_iovlen = 1;
  for (;;) {
    if (stopped()) {
      ec = std::make_error_code(std::errc::operation_canceled);
      return -1;
    }
    const ssize_t n = fdshim_recvmsg(fd_, &message, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (!wouldBlock(errno)) {
      ec = lastError();
      return -1;
    }
    ec = waitFor(POLLIN);
    if (ec) return -1;
  }
}

long TunnelStream::writeSome(const void* data, std::size_t size, std::error_code& ec) {
  if (fd_ < 0) {
    ec = std::make_error_code(std::errc::bad_file_descriptor);
    return -1;
  }
  iovec one{const_cast<void*>(data), size};
  msghdr message{};
  message.msg_iov = &one;
  message.msg_iovlen = 1;
  for (;;) {
    if (stopped()) {
      ec = std::make_error_code(std::errc::operation_canceled);
      return -1;
    }
    // What fits now; the rest is the caller's next call.
    const ssize_t n = fdshim_sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    // May be less than asked: with 3000 bytes and room for 1000 it returns 1000, and the caller
    // passes the other 2000 again.
    if (n > 0) return static_cast<long>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !wouldBlock(errno)) {
      ec = lastError();
      return -1;
    }
    ec = waitFor(POLLOUT);
    if (ec) return -1;
  }
}
