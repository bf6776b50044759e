#pragma once

#include <chrono>
#include <string>

#include "cloud/detail/byte_channel.h"

namespace halvio::http_detail {

// A TCP socket of the operating system with a real time limit: every connect,
// read and write waits with poll() for at most the limit. Owns its descriptor.
class OsSocket : public ByteChannel {
 public:
  explicit OsSocket(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  ~OsSocket() override;
  OsSocket(const OsSocket&) = delete;
  OsSocket& operator=(const OsSocket&) = delete;

  // Connects to host (a dotted IPv4 address, or a name resolved to IPv4
  // addresses only) and port, trying each address in turn. Throws
  // std::system_error "resolve: ..." or "connect: ...".
  void connect(const std::string& host, unsigned port);

  long readSome(void* data, std::size_t size) override;
  long writeSome(const void* data, std::size_t size) override;

 private:
  bool waitFor(short events);
  int fd_ = -1;
  std::chrono::milliseconds timeout_;
};

}  // namespace halvio::http_detail
