#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <system_error>

// A blocking TCP stream over a socket of the tunnel's stack, reached through
// the descriptor switch: what the tunnel variants of the SMB, HTTP and media
// clients run over. Boost.Asio cannot drive stack descriptors (its reactor
// would hand them to epoll), so this small class does the few things those
// clients need: connect to a numeric address, read some, write some, close.
//
// Every step is bounded by the time limit: connect waits at most that long,
// and a read or write that makes no progress for that long fails with
// ETIMEDOUT (the stack's own receive and send time-outs, set through the
// switch). Owns its socket; one thread at a time; not copyable.
class TunnelStream {
 public:
  explicit TunnelStream(std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
  ~TunnelStream();
  TunnelStream(const TunnelStream&) = delete;
  TunnelStream& operator=(const TunnelStream&) = delete;

  // Reads host as a numeric address (IPv6 form first, then dotted IPv4);
  // anything else gives EINVAL before any socket is made (names are never
  // resolved). Closes a socket still open, makes a stack socket, connects
  // within the time limit, then sets the receive and send time-outs and TCP
  // keep-alive. Returns the error (empty on success); on failure no socket
  // is left open.
  std::error_code connect(const std::string& host, unsigned port);

  // Bytes read (> 0), 0 when the peer closed its side, -1 with ec set on an
  // error or when nothing arrived within the time limit (ETIMEDOUT).
  long readSome(void* data, std::size_t size, std::error_code& ec);
  // Bytes written (> 0), or -1 with ec set (ETIMEDOUT when nothing could be
  // written within the time limit).
  long writeSome(const void* data, std::size_t size, std::error_code& ec);

  // Closes the socket (nothing when closed); the close's error, if any.
  std::error_code close();
  bool isOpen() const { return fd_ >= 0; }
  // The switch descriptor (FDSHIM_OFFSET or above), -1 while closed.
  int nativeHandle() const { return fd_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

 private:
  std::error_code connectSocket(const void* address, unsigned addressLength);
  std::error_code applyOptions();
  int fd_ = -1;
  std::chrono::milliseconds timeout_;
};
