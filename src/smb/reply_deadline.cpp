/*
 * Keeps the deadline of one reply on the steady clock and raises the errors of exchanges that ran
 * out of time or were given up. The first start fixes limit and end; the time left is worked out
 * from the end at each call. The throwing functions carry a Boost error code plus a text with the
 * peer or the operation.
 */
#include "smb/reply_deadline.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "platform/seconds_text.h"

namespace com_tobrant {

void ReplyDeadline::start(std::chrono::milliseconds limit, bool idle) {
  // Later reads of the same reply come here again; starting over would give each of them the full
  // limit.
  if (started_) return;
  started_ = true;
  idle_ = idle;
  limit_ = limit;
  end_ = Clock::now() + limit;
}

void ReplyDeadline::progressed() {
  // Counts from now, not from the old end: with a 2 s limit, bytes at 1.5 s move the end to 3.5 s.
  if (started_ && idle_) end_ = Clock::now() + limit_;
}

int ReplyDeadline::millisecondsLeft() const {
  if (!started_) return 0;
  const auto left = end_ - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounding down would turn the last 0.3 ms into 0, which means expired; this gives 1.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

namespace {

std::string peerText(const std::string& host, int port) {
  // An IPv6 address is bracketed so that its port stays readable.
  const std::string peer = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return peer + ":" + std::to_string(port);
}

[[noreturn]] void throwTimeout(const std::string& host, int port, const std::string& what) {
  throw boost::system::system_error(boost::asio::error::timed_out,
                                    "read from " + peerText(host, port) + ": " + what);
}

}  // namespace

void throwReplyTimeout(const std::string& host, int port, std::chrono::milliseconds limit) {
  throwTimeout(host, port, "no whole reply within " + halvio::secondsText(limit) + " s");
}

void throwReplyTimeout(const std::string& host, int port, const ReplyDeadline& deadline) {
  // Does not return, so the text below is for idle limits only.
  if (!deadline.idle()) throwReplyTimeout(host, port, deadline.limit());
  throwTimeout(host, port, "nothing came for " + halvio::secondsText(deadline.limit()) + " s");
}

void throwConnectTimeout(const std::string& host, int port, std::chrono::milliseconds limit) {
  throw boost::system::system_error(
      boost::asio::error::timed_out,
      "connect to " + peerText(host, port) + ": no answer within " + halvio::secondsText(limit) + " s");
}

void throwExchangeAborted(const char* operation) {
  throw boost::system::system_error(
      boost::system::errc::make_error_code(boost::system::errc::operation_canceled), operation);
}

}  // namespace com_tobrant
