#include "smb/reply_deadline.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "platform/seconds_text.h"

namespace com_tobrant {

void ReplyDeadline::start(std::chrono::milliseconds limit) {
  if (started_) return;
  started_ = true;
  limit_ = limit;
  end_ = Clock::now() + limit;
}

int ReplyDeadline::millisecondsLeft() const {
  if (!started_) return 0;
  const auto left = end_ - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void throwReplyTimeout(const std::string& host, int port, std::chrono::milliseconds limit) {
  // An IPv6 address is bracketed so that its port stays readable.
  const std::string peer = host.find(':') == std::string::npos ? host : "[" + host + "]";
  const std::string where = "read from " + peer + ":" + std::to_string(port);
  throw boost::system::system_error(boost::asio::error::timed_out,
                                    where + ": no whole reply within " + halvio::secondsText(limit) + " s");
}

}  // namespace com_tobrant
