/*
 * Passes one request's bytes to TLS or to the plain channel. setTls comes first, then write, which
 * performs the handshake once, then read; a failure in write is lasting and blocks both
 * directions.
 */
#include "cloud/detail/ssl_iostream_device.h"

namespace halvio::http_detail {

void ssl_iostream_device::setTls(bool useTlsFlag, const std::string& host, const std::string& caFile) {
  useTls = useTlsFlag;
  handshakePending = useTlsFlag;
  tls_.reset(useTlsFlag ? new TlsSession(channel_, host, caFile) : nullptr);
}

bool ssl_iostream_device::write(const char* data, std::size_t size) {
  if (failed_) return false;
  if (handshakePending) {
    // Cleared before the attempt, so a failed handshake is not repeated.
    handshakePending = false;
    if (!tls_->handshake()) {
      failed_ = true;
      failure_ = "TLS handshake: " + tls_->error();
      cutOff_ = tls_->cutOff();
      return false;
    }
  }
  while (size > 0) {
    long n = useTls ? tls_->writeSome(data, size) : channel_.writeSome(data, size);
    if (n <= 0) {
      failed_ = true;
      failure_ = "write failed";
      cutOff_ = true;
      return false;
    }
    // The layer below may take part of the data: 1000 bytes accepted as 600 leaves 400 for the
    // next pass.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

long ssl_iostream_device::read(char* data, std::size_t size) {
  if (failed_) return -1;
  return useTls ? tls_->readSome(data, size) : channel_.readSome(data, size);
}

}  // namespace halvio::http_detail
