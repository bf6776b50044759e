#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace halvio {

// Settings of one HTTP client object. The defaults are those of the product;
// tests shorten the time limit and point the CA bundle at a generated CA.
struct HttpOptions {
  // A connect, read or write that makes no progress for this long fails.
  std::chrono::milliseconds timeout{15000};
  // When not 0: the whole exchange (connect, TLS handshake, the request and
  // the whole reply) must be over this long after request() began; a peer
  // that keeps sending a little fails then like a silent one. 0: only the
  // limit of each step above.
  std::chrono::milliseconds exchangeLimit{0};
  // PEM file of trusted CA certificates for https; empty means the system store.
  // The server certificate and host name are always verified.
  std::string caFile;
  // Caps on what a peer may announce: the whole status line and header block,
  // and the body (by Content-Length, summed chunks or until close).
  std::size_t maxHeaderBytes = 64 * 1024;
  std::size_t maxBodyBytes = 512u * 1024 * 1024;
};

}  // namespace halvio
