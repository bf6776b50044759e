#pragma once

#include <chrono>
#include <string>

#include "cloud/detail/byte_channel.h"
#include "p2p/adapter/tunnel_stream.h"

namespace halvio::http_detail {

// A TCP socket of the tunnel's user-space stack (through the descriptor
// switch) with a real time limit on connect, every read and every write.
// Owns its socket.
class TunnelSocket : public ByteChannel {
 public:
  explicit TunnelSocket(std::chrono::milliseconds timeout) : stream_(timeout) {}

  // host must be a numeric address (IPv6 form first, then dotted IPv4): no
  // name is ever resolved. Throws std::system_error with the invalid-argument
  // message for anything else, and "connect: ..." when connecting fails.
  void connect(const std::string& host, unsigned port);

  long readSome(void* data, std::size_t size) override;
  long writeSome(const void* data, std::size_t size) override;

 private:
  TunnelStream stream_;
};

}  // namespace halvio::http_detail
