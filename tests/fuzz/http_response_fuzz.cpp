// An HTTP response as the HTTP client reads it: status line, header block and
// body (Content-Length, chunked or until close), over an in-memory byte
// channel that hands the bytes out in pieces of varying size. Input: one byte
// choosing the piece sizes (low 6 bits) and whether the stream ends with an
// error instead of a clean close (bit 6), then the server's bytes.
#include <algorithm>
#include <cstring>
#include <string>

#include "cloud/http_client.h"
#include "fuzz/support/fuzz_target.h"

namespace {

class MemoryChannel : public halvio::http_detail::ByteChannel {
 public:
  MemoryChannel(const uint8_t* data, std::size_t size, unsigned pieceSeed, bool endWithError)
      : data_(data), size_(size), pieceSeed_(pieceSeed), endWithError_(endWithError) {}

  long readSome(void* out, std::size_t room) override {
    if (position_ == size_) return endWithError_ ? -1 : 0;
    // Piece sizes from 1 up, cycling, so boundaries fall everywhere.
    const std::size_t piece = 1 + (pieceSeed_ == 0 ? 4095 : (pieceSeed_ * (++reads_)) % 97);
    const std::size_t n = std::min({room, piece, size_ - position_});
    std::memcpy(out, data_ + position_, n);
    position_ += n;
    return static_cast<long>(n);
  }
  long writeSome(const void*, std::size_t size) override { return static_cast<long>(size); }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
  unsigned pieceSeed_;
  bool endWithError_;
  std::size_t reads_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  MemoryChannel channel(data + 1, size - 1, data[0] & 0x3F, (data[0] & 0x40) != 0);
  halvio::http_detail::ssl_iostream_device device(channel);
  const http::options options;  // the product's caps
  http::response response(device, options);
  std::string firstError;
  try {
    response.readStatusCode();
    response.readHeaders();
    response.readBody();
  } catch (const http::http_error& e) {
    firstError = e.what();
  }
  // Body bytes are bytes that arrived.
  HALVIO_FUZZ_CHECK(response.body.size() <= size);
  // A status only from a head that ended with its empty line; a reply cut
  // off is never one that was read whole.
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (response.status >= 0)
    HALVIO_FUZZ_CHECK(input.find("\n\n") != std::string::npos || input.find("\n\r\n") != std::string::npos);
  HALVIO_FUZZ_CHECK(!response.cutOff() || !firstError.empty());
  // Once the status line is in, a second read gives the same result: the
  // same error, or the same body.
  if (response.status < 0) return 0;
  const std::vector<char> body = response.body;
  try {
    response.readBody();
    HALVIO_FUZZ_CHECK(firstError.empty());
    HALVIO_FUZZ_CHECK(response.body == body);
  } catch (const http::http_error& e) {
    HALVIO_FUZZ_CHECK(firstError == e.what());
  }
  return 0;
}
