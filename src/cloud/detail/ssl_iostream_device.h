#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "cloud/detail/byte_channel.h"
#include "cloud/detail/tls_session.h"

namespace halvio::http_detail {

// The transfer layer of one HTTP request: bytes go through TLS (https) or
// straight to the channel. The TLS handshake runs before the first write. After
// a failed handshake or write the device is failed: every later read reports an
// error, so the failure shows when the response is read. Owned by one client.
class ssl_iostream_device {
 public:
  explicit ssl_iostream_device(ByteChannel& channel) : channel_(channel) {}

  // Selects TLS for the request to host (verified against caFile, the system
  // store when empty); both flags follow useTlsFlag.
  void setTls(bool useTlsFlag, const std::string& host, const std::string& caFile);

  // Writes all bytes; false (and failed) on any failure.
  bool write(const char* data, std::size_t size);
  // > 0 bytes, 0 when the peer ended the stream cleanly, -1 on an error or time-out.
  long read(char* data, std::size_t size);
  bool failed() const { return failed_; }
  // Why the device failed (no secrets), for the log.
  const std::string& failure() const { return failure_; }
  // The connection closed or failed under the handshake or a write: the
  // request never reached the server whole.
  bool cutOff() const { return cutOff_; }

  bool handshakePending = false;
  bool useTls = false;

 private:
  ByteChannel& channel_;
  std::unique_ptr<TlsSession> tls_;
  bool failed_ = false;
  std::string failure_;
  bool cutOff_ = false;
};

}  // namespace halvio::http_detail
