#include "p2p/adapter/tunnel_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/uio.h>

#include <cerrno>

#include "p2p/adapter/fdshim.h"
#include "p2p/util/sock.h"

namespace {

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

bool timedOut(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT; }

}  // namespace

TunnelStream::TunnelStream(std::chrono::milliseconds timeout) : timeout_(timeout) {}

TunnelStream::~TunnelStream() { close(); }

std::error_code TunnelStream::close() {
  if (fd_ < 0) return {};
  const int rc = fdshim_close(fd_);
  fd_ = -1;
  return rc == 0 ? std::error_code() : lastError();
}

std::error_code TunnelStream::connect(const std::string& host, unsigned port) {
  sockaddr_in6 v6{};
  sockaddr_in v4{};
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

std::error_code TunnelStream::connectSocket(const void* address, unsigned addressLength) {
  close();
  const auto* sa = static_cast<const sockaddr*>(address);
  fd_ = fdshim_socket(sa->sa_family, SOCK_STREAM, 0);
  if (fd_ < 0) return lastError();

  // Non-blocking while connecting, so the wait is ours and bounded; the
  // stack's own SYN retries would take minutes against a silent peer.
  int on = 1, off = 0;
  std::error_code ec;
  if (fdshim_ioctl(fd_, FIONBIO, &on) != 0) ec = lastError();
  if (!ec && fdshim_connect(fd_, sa, addressLength) != 0) {
    const int error = errno;
    if (error != EINPROGRESS && error != EALREADY) {
      ec = std::error_code(error, std::generic_category());
    } else {
      short revents = 0;
      const int rc = fdshim_poll(fd_, POLLOUT, static_cast<int>(timeout_.count()), &revents);
      if (rc == 0) {
        ec = std::make_error_code(std::errc::timed_out);
      } else if (rc < 0) {
        ec = lastError();
      } else {
        int soError = 0;
        socklen_t length = sizeof soError;
        if (fdshim_getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) soError = errno;
        if (soError == 0 && !(revents & POLLOUT)) soError = ECONNREFUSED;
        // The stack reports a reset answering its SYN as ECONNRESET; to the
        // caller that is a refused connection, as over the system's sockets.
        if (soError == ECONNRESET) soError = ECONNREFUSED;
        if (soError != 0) ec = std::error_code(soError, std::generic_category());
      }
    }
  }
  if (!ec && fdshim_ioctl(fd_, FIONBIO, &off) != 0) ec = lastError();
  if (!ec) ec = applyOptions();
  if (ec) close();
  return ec;
}

std::error_code TunnelStream::applyOptions() {
  const int ms = static_cast<int>(timeout_.count());
  if (sock_set_timeout_with(fdshim_setsockopt, fd_, SO_RCVTIMEO, ms) != 0) return lastError();
  if (sock_set_timeout_with(fdshim_setsockopt, fd_, SO_SNDTIMEO, ms) != 0) return lastError();
  int on = 1;
  if (fdshim_setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return lastError();
  if (fdshim_setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return lastError();
  return {};
}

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
    const ssize_t n = fdshim_recvmsg(fd_, &message, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    ec = timedOut(errno) ? std::make_error_code(std::errc::timed_out) : lastError();
    return -1;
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
    const ssize_t n = fdshim_sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (n > 0) return static_cast<long>(n);
    if (n < 0 && errno == EINTR) continue;
    ec = n == 0 || timedOut(errno) ? std::make_error_code(std::errc::timed_out) : lastError();
    return -1;
  }
}
