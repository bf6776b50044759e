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
  // PEM file of trusted CA certificates for https; empty means the system store.
  // The server certificate and host name are always verified.
  std::string caFile;
  // Caps on what a peer may announce: the whole status line and header block,
  // and the body (by Content-Length, summed chunks or until close).
  std::size_t maxHeaderBytes = 64 * 1024;
  std::size_t maxBodyBytes = 512u * 1024 * 1024;
};

}  // namespace halvio
