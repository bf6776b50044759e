#pragma once

#include <chrono>
#include <string>

namespace com_tobrant {

// The time one whole reply may take, however it arrives: every byte read for
// it, and the keep-alives and oplock breaks skipped on the way, count against
// one limit. So a peer that keeps sending a little (a keep-alive now and
// then, unsolicited messages, a byte at a time) fails the request at the
// deadline as a silent one does, instead of holding the connection's lock
// for ever.
//
// Whoever waits for one reply makes one, not started, and hands it to every
// read of that reply (SMBConnection::readWithin). The transport starts it
// with its own time limit when it first reads; later reads of the same reply
// get what is left. One thread uses it.
class ReplyDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the clock with limit unless it runs already. idle: the reply of a
  // transfer, which may take as long as its bytes keep coming: each
  // progressed() starts the limit again, so only a peer that sends nothing
  // for the limit fails it.
  void start(std::chrono::milliseconds limit, bool idle = false);
  // Bytes of the reply came (the transport calls it after each read that
  // got some); changes nothing unless the limit is an idle one.
  void progressed();
  std::chrono::milliseconds limit() const { return limit_; }
  bool idle() const { return idle_; }
  // What is left, in whole milliseconds rounded up (a time-out for poll);
  // 0 once the deadline has passed. 0 before start().
  int millisecondsLeft() const;

 private:
  Clock::time_point end_{};
  std::chrono::milliseconds limit_{0};
  bool started_ = false;
  bool idle_ = false;
};

// Raises the error of a reply that did not arrive whole before its deadline:
// a system error "timed out" whose text starts with "read" and names the
// peer, e.g. "read from 10.0.0.2:445: no whole reply within 15 s: ...".
[[noreturn]] void throwReplyTimeout(const std::string& host, int port, std::chrono::milliseconds limit);
// The same for the deadline's own limit; an idle one says that nothing came
// for it: "read from 10.0.0.2:445: nothing came for 2 s".
[[noreturn]] void throwReplyTimeout(const std::string& host, int port, const ReplyDeadline& deadline);
// Raises the error of a connect that got no answer within limit: a system
// error "timed out" whose text starts with "connect" and names the peer,
// e.g. "connect to 10.0.0.2:445: no answer within 15 s: ...".
[[noreturn]] void throwConnectTimeout(const std::string& host, int port, std::chrono::milliseconds limit);
// Raises the error of an exchange given up (SMBConnection::abort, or every
// exchange of the program stopped): a system error operation_canceled whose
// text starts with operation ("read", "write", "connect").
[[noreturn]] void throwExchangeAborted(const char* operation);

}  // namespace com_tobrant
