#pragma once

#include <chrono>
#include <string>

#include "cloud/detail/byte_channel.h"
#include "cloud/detail/exchange_deadline.h"
#include "p2p/adapter/tunnel_stream.h"

namespace halvio::http_detail {

// A TCP socket of the tunnel's user-space stack (through the descriptor
// switch) with a real time limit on connect, every read and every write, and
// never past the deadline of the whole exchange when one is set. A program
// that stops (halvio::abortExchanges) ends every wait within
// halvio::kAbortCheckInterval, failing the read or write. Owns its socket.
class TunnelSocket : public ByteChannel {
 public:
  explicit TunnelSocket(std::chrono::milliseconds timeout) : timeout_(timeout), stream_(timeout) {}

  // host must be a numeric address (IPv6 form first, then dotted IPv4): no
  // name is ever resolved. Throws std::system_error with the invalid-argument
  // message for anything else, and "connect: ..." when connecting fails.
  void connect(const std::string& host, unsigned port);

  long readSome(void* data, std::size_t size) override;
  long writeSome(const void* data, std::size_t size) override;

  // Every later wait (connect included) ends by end at the latest.
  void setDeadline(ExchangeDeadline::Clock::time_point end) { deadline_.set(end); }
  // Whether a wait ran out (the time limit or the deadline).
  bool timedOut() const { return deadline_.hasRunOut(); }

 private:
  // Waits until the socket is ready for events within the time limit and
  // what the deadline leaves; false when it is not (ran out) or the program
  // stops.
  bool ready(short events);
  std::chrono::milliseconds timeout_;
  TunnelStream stream_;
  ExchangeDeadline deadline_;
};

}  // namespace halvio::http_detail
