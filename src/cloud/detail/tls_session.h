#pragma once

#include <memory>
#include <string>

#include "cloud/detail/byte_channel.h"

namespace halvio::http_detail {

// A TLS client session over any ByteChannel (OpenSSL with a BIO that calls the
// channel). The server certificate chain is verified against the CA file (the
// system store when empty), the certificate must name the host (DNS name or IP
// address), and SNI carries the host when it is a name. There is no switch that
// turns verification off. One thread at a time; not copyable.
class TlsSession {
 public:
  TlsSession(ByteChannel& channel, const std::string& host, const std::string& caFile);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Runs the client handshake; false on any failure, with the reason in error().
  bool handshake();
  // As ByteChannel: > 0 bytes, 0 at the end of the stream, -1 on failure.
  long readSome(void* data, std::size_t size);
  long writeSome(const void* data, std::size_t size);
  // Why the handshake failed, in words: "certificate not trusted: " and what is wrong
  // with it (hostname mismatch, certificate has expired, self-signed
  // certificate, ...), a server that does not speak TLS (plain HTTP named as
  // such), one that closed the connection, or OpenSSL's reason.
  const std::string& error() const { return error_; }
  // The handshake failed because the connection closed or failed under it
  // (nothing the server said was refused): the server was not reached.
  bool cutOff() const { return cutOff_; }

  struct Peer;

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
  std::unique_ptr<Peer> peer_;
  std::string host_;
  std::string error_;
  bool cutOff_ = false;
};

}  // namespace halvio::http_detail
