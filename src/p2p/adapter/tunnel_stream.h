#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

// A blocking TCP stream over a socket of the tunnel's stack, reached through
// the descriptor switch: what the tunnel variants of the SMB, HTTP and media
// clients run over. Boost.Asio cannot drive stack descriptors (its reactor
// would hand them to epoll), so this small class does the few things those
// clients need: connect to a numeric address, read some, write some, close.
//
// Every step is bounded by the time limit: connect waits at most that long,
// and a read or write that makes no progress for that long fails with
// ETIMEDOUT. Every wait is ours (the socket is non-blocking, polled in slices
// of halvio::kAbortCheckInterval), so a stop ends it within one slice with
// ECANCELED: the program's (halvio::abortExchanges) and the owner's own
// (setStop). Owns its socket; one thread at a time; not copyable.
class TunnelStream {
 public:
  // Whether the owner has given the stream up; asked from the waiting thread.
  using StopCheck = std::function<bool()>;

  explicit TunnelStream(std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
  ~TunnelStream();
  TunnelStream(const TunnelStream&) = delete;
  TunnelStream& operator=(const TunnelStream&) = delete;

  // Reads host as a numeric address (IPv6 form first, then dotted IPv4);
  // anything else gives EINVAL before any socket is made (names are never
  // resolved). Closes a socket still open, makes a stack socket, connects
  // within the time limit (ETIMEDOUT after it, ECANCELED at a stop), then
  // sets TCP keep-alive and no delay. Returns the error (empty on success);
  // on failure no socket is left open.
  std::error_code connect(const std::string& host, unsigned port);

  // Bytes read (> 0), 0 when the peer closed its side, -1 with ec set on an
  // error, when nothing arrived within the time limit (ETIMEDOUT) or at a
  // stop (ECANCELED).
  long readSome(void* data, std::size_t size, std::error_code& ec);
  // Bytes written (> 0: what the stack took, maybe less than size), or -1
  // with ec set (ETIMEDOUT when nothing could be written within the time
  // limit, ECANCELED at a stop).
  long writeSome(const void* data, std::size_t size, std::error_code& ec);
  // Installs the owner's stop, looked at before and during every wait from
  // now on (empty: the program's alone). Set it before the stream is used.
  void setStop(StopCheck stop) { stop_ = std::move(stop); }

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
  bool stopped() const;
  // Waits up to timeout_ for events in slices that look at stopped(): empty
  // when ready, else ETIMEDOUT, ECANCELED or the poll's error.
  std::error_code waitFor(short events, short* revents = nullptr) const;
  int fd_ = -1;
  StopCheck stop_;
  std::chrono::milliseconds timeout_;
};
