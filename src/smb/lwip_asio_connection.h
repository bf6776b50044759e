#pragma once

#include <chrono>
#include <string>

#include "p2p/adapter/tunnel_stream.h"
#include "smb/smb_connection.h"

namespace com_tobrant {

// An SMB connection over a TCP socket of the tunnel's user-space TCP/IP
// stack, for devices reached at a tunnel address (5.x). The SMB code above is
// the same as over the operating system's sockets; only the byte transport
// differs: a blocking TunnelStream on a descriptor of the switch.
//
// Connecting waits at most ioTimeout() (15 s by default) and then fails with
// the "connect" error of throwConnectTimeout; a write fails with a "write"
// system error (timed out) when it makes no progress for that long. abort()
// ends every wait (connect, read, write) within halvio::kAbortCheckInterval
// with the error of throwExchangeAborted.
// A whole reply may take ioTimeout() from its first read on, however its bytes
// trickle in (ReplyDeadline; a transfer's, with setIdleReplies, as long as
// they keep coming; a read looks at aborted() every
// halvio::kAbortCheckInterval), and then fails with a "read" system error (timed
// out) naming the peer, as a peer that stops answering does. A failed read or
// write resets the connection (ids 0, socket closed) so that the next user
// connects again. Not thread-safe by itself: callers hold mutex() (every
// exchange does).
class LWIPAsioConnection : public SMBConnection {
 public:
  explicit LWIPAsioConnection(const std::string& url);
  ~LWIPAsioConnection() override;

  void closeSocket() override;
  // Connects to the numeric host_ and port_; a host that is not a numeric IPv4
  // or IPv6 address raises the system error of an invalid argument, a failed
  // connect the system error "connect" (see above for a silent peer and a
  // stop).
  bool openSocket() override;
  void write(const Buffer& buffer) override;
  void read(Buffer& buffer) override;
  void readWithin(Buffer& buffer, ReplyDeadline& deadline) override;

  void setIoTimeout(std::chrono::milliseconds timeout) override;
  std::chrono::milliseconds ioTimeout() const { return stream_.timeout(); }
  // The switch descriptor of the socket (50000 or above), -1 while closed.
  int nativeHandle() const { return stream_.nativeHandle(); }

 private:
  void readExactly(uint8_t* data, std::size_t size, ReplyDeadline& deadline);
  void writeAll(const uint8_t* data, std::size_t size);

  TunnelStream stream_;
};

}  // namespace com_tobrant
