#include "smb/netbios.h"

#include <algorithm>

#include "smb/smb_error.h"

namespace com_tobrant {

void readSessionMessage(const std::function<void(uint8_t*, std::size_t)>& readExactly, Buffer& buffer,
                        std::size_t maxLength) {
  uint8_t header[4];
  for (;;) {
    readExactly(header, sizeof header);
    if (header[0] == netbios::kKeepAlive) {
      // A keep-alive announces no body in practice; skip one if it has any.
      std::size_t skip = (std::size_t(header[1]) << 16) | (std::size_t(header[2]) << 8) | header[3];
      uint8_t scratch[256];
      while (skip > 0) {
        const std::size_t n = skip < sizeof scratch ? skip : sizeof scratch;
        readExactly(scratch, n);
        skip -= n;
      }
      continue;
    }
    if (header[0] != netbios::kSessionMessage) throwSMBError(-1, "Unsupported NBT header");
    break;
  }
  const std::size_t length = (std::size_t(header[1]) << 16) | (std::size_t(header[2]) << 8) | header[3];
  if (length > maxLength) throw OversizedFrame();
  // Grown with what arrives: a peer announcing a long message and sending
  // little of it costs little.
  buffer.clear();
  while (buffer.size() < length) {
    const std::size_t have = buffer.size();
    const std::size_t piece = std::min(length - have, std::max(have, netbios::kFirstPiece));
    buffer.resize(have + piece);
    readExactly(buffer.data() + have, piece);
  }
}

}  // namespace com_tobrant
