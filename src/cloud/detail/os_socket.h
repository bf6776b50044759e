#pragma once

#include <chrono>
#include <string>
#include <system_error>

#include "cloud/detail/byte_channel.h"
#include "cloud/detail/exchange_deadline.h"

namespace halvio::http_detail {

// The category of the "resolve: ..." errors of a host name that did not
// resolve: getaddrinfo's codes and texts.
const std::error_category& resolverCategory();
// The name was not resolved because no name server answered (none
// reachable, or every one silent until the resolver's time-out): the
// network is not there. A name server's "no such name" is an answer.
bool noNameServerAnswered(const std::error_code& code);

// A TCP socket of the operating system with a real time limit: every connect,
// read and write waits with poll() for at most the limit, and never past the
// deadline of the whole exchange when one is set. A program that stops
// (halvio::abortExchanges) ends every wait within
// halvio::kAbortCheckInterval: a read or write then fails, a connect throws
// "connect: Operation canceled". Owns its descriptor.
class OsSocket : public ByteChannel {
 public:
  explicit OsSocket(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  ~OsSocket() override;
  OsSocket(const OsSocket&) = delete;
  OsSocket& operator=(const OsSocket&) = delete;

  // Connects to host (a dotted IPv4 address, a numeric IPv6 address, or a
  // name resolved to IPv4 addresses only) and port, trying each address in turn. Throws
  // std::system_error "resolve: ..." or "connect: ...".
  void connect(const std::string& host, unsigned port);

  long readSome(void* data, std::size_t size) override;
  long writeSome(const void* data, std::size_t size) override;

  // Every later wait (connect included) ends by end at the latest.
  void setDeadline(ExchangeDeadline::Clock::time_point end) { deadline_.set(end); }
  // Whether a wait ran out (the time limit or the deadline).
  bool timedOut() const { return deadline_.hasRunOut(); }

 private:
  // False when the time ran out, the program stops (aborted_ set) or poll fails.
  bool waitFor(short events);
  bool aborted_ = false;
  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  ExchangeDeadline deadline_;
};

}  // namespace halvio::http_detail
