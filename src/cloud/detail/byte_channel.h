#pragma once

#include <cstddef>

namespace halvio::http_detail {

// A connected byte stream below the HTTP client: an operating-system socket or a
// socket of the tunnel's TCP/IP stack. Both calls block for at most the channel's
// time limit.
class ByteChannel {
 public:
  virtual ~ByteChannel() = default;
  // Bytes read (> 0), 0 when the peer closed its side, -1 on an error or when
  // nothing arrived within the time limit.
  virtual long readSome(void* data, std::size_t size) = 0;
  // Bytes written (> 0), -1 on an error or when nothing could be written within
  // the time limit.
  virtual long writeSome(const void* data, std::size_t size) = 0;
};

}  // namespace halvio::http_detail
