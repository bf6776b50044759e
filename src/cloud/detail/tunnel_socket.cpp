/*
 * Connects, reads and writes on the stream under a time limit. Reads and writes wait in ready()
 * before touching the stream; connect instead hands the stream its limit. All three mark deadline_
 * when the stream reports a timeout, which is what timedOut() later tells.
 */
#include "cloud/detail/tunnel_socket.h"

#include <poll.h>

#include <cerrno>
#include <system_error>

#include "p2p/adapter/fdshim.h"
#include "platform/exchange_abort.h"

namespace halvio::http_detail {

void TunnelSocket::connect(const std::string& host, unsigned port) {
  if (halvio::exchangesAborted())
    throw std::system_error(std::make_error_code(std::errc::operation_canceled), "connect");
  const int wait = deadline_.waitMilliseconds(timeout_);
  // No time is left, so the stream is never asked; the mark has to be set here.
  if (wait < 0) {
    deadline_.ranOut();
    throw std::system_error(std::make_error_code(std::errc::timed_out), "connect");
  }
  stream_.setTimeout(std::chrono::milliseconds(wait));
  const std::error_code ec = stream_.connect(host, port);
  // Puts the full limit back; otherwise a limit shortened for this connect would stay on later
  // stream calls.
  stream_.setTimeout(timeout_);
  // Thrown without the "connect" prefix, so a bad address keeps the plain invalid-argument
  // message.
  if (ec == std::errc::invalid_argument) throw std::system_error(ec);
  if (ec == std::errc::timed_out) deadline_.ranOut();
  if (ec) throw std::system_error(ec, "connect");
}

bool TunnelSocket::ready(short events) {
  // A closed socket is reported by the read or write itself.
  if (!stream_.isOpen()) return true;
  const auto waited = deadline_.waitInSlices(timeout_, [this, events](int ms) {
    short revents = 0;
    return fdshim_poll(stream_.nativeHandle(), events, ms, &revents);
  });
  // A failed poll: the error shows in the read or write that follows.
  return waited == ExchangeDeadline::Wait::Ready || waited == ExchangeDeadline::Wait::Failed;
}

long TunnelSocket::readSome(void* data, std::size_t size) {
  if (!ready(POLLIN)) return -1;
  std::error_code ec;
  const long n = stream_.readSome(data, size, ec);
  if (ec == std::errc::timed_out) deadline_.ranOut();
  return n;
}

long TunnelSocket::writeSome(const void* data, std::size_t size) {
  if (!ready(POLLOUT)) return -1;
  std::error_code ec;
  const long n = stream_.writeSome(data, size, ec);
  if (ec == std::errc::timed_out) deadline_.ranOut();
  return n;
}

}  // namespace halvio::http_detail
