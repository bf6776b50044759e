#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "smb/smb_connection.h"

namespace com_tobrant {

// An SMB connection over a TCP socket of the operating system.
//
// The socket is non-blocking and each step first polls its descriptor: the
// connect waits at most ioTimeout() (15 s by default) for the peer's answer; a
// write waits at most ioTimeout() (15 s by default) for progress; a whole
// reply may take ioTimeout() from its first read on, however its bytes
// trickle in (ReplyDeadline; a transfer's, with setIdleReplies, as long as
// they keep coming), and then fails with a "read" system error (timed out)
// naming the peer, as a peer that stops answering does. A wait looks at
// aborted() every halvio::kAbortCheckInterval. A failed read or
// write resets the connection (ids 0, socket closed) so that the next user
// connects again. Not thread-safe by itself: callers hold mutex() (every
// exchange does).
class AsioConnection : public SMBConnection {
 public:
  explicit AsioConnection(const std::string& url);
  ~AsioConnection() override;

  void closeSocket() override;
  // Connects to the numeric host_ and port_ within ioTimeout(); a host that
  // is not a numeric IPv4 or IPv6 address raises the system error of an
  // invalid argument, an address that does not answer in time the "connect"
  // error of throwConnectTimeout (timed out), a refusal the "connect" system
  // error of the kernel, and abort() the "connect" error of
  // throwExchangeAborted, within halvio::kAbortCheckInterval. No socket is
  // left open after a failure.
  bool openSocket() override;
  void write(const Buffer& buffer) override;
  void read(Buffer& buffer) override;
  void readWithin(Buffer& buffer, ReplyDeadline& deadline) override;

  void setIoTimeout(std::chrono::milliseconds timeout) override { ioTimeout_ = timeout; }
  std::chrono::milliseconds ioTimeout() const { return ioTimeout_; }

 private:
  // Connects the open, non-blocking socket; throws as openSocket().
  void connectWithin(const boost::asio::ip::tcp::endpoint& endpoint);
  void readExactly(uint8_t* data, std::size_t size, ReplyDeadline& deadline);
  void writeAll(const uint8_t* data, std::size_t size);
  // Polls for events at most timeoutMs; false when the time ran out. Throws
  // the error of throwExchangeAborted once the connection is given up.
  bool waitReady(short events, int timeoutMs, const char* operation);

  std::chrono::milliseconds ioTimeout_{15000};
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace com_tobrant
