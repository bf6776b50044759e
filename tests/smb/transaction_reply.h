/*
 * Puts together a whole SMB1 reply as bytes in wire order, so each append fixes the offset of what
 * follows; the totals come from the caller apart from the counts, which lets a test describe split
 * or short replies.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "smb/message_buffer.h"

namespace halvio::test {

// A TRANSACTION / TRANSACTION2 reply written by hand: 10 words, the parameter
// bytes after one pad byte and the data bytes right after them.
inline com_tobrant::Buffer transactionReply(uint8_t command, const std::vector<uint8_t>& params,
                                            const std::vector<uint8_t>& data, uint16_t totalParams,
                                            uint16_t totalData, uint32_t status = 0) {
  using namespace com_tobrant;
  Buffer m = {0xFF, 'S', 'M', 'B', command};
  appendU32(m, status);
  appendU8(m, 0x88);
  appendU16(m, 0xC801);
  m.resize(32, 0);
  // 32 header bytes, the word count byte, ten words, the byte count and one pad byte make 56. With
  // two parameter bytes the data starts at 58.
  const uint16_t paramOffset = 32 + 1 + 20 + 2 + 1;
  const uint16_t dataOffset = static_cast<uint16_t>(paramOffset + params.size());
  appendU8(m, 10);
  appendU16(m, totalParams);
  appendU16(m, totalData);
  appendU16(m, 0);
  appendU16(m, static_cast<uint16_t>(params.size()));
  appendU16(m, paramOffset);
  appendU16(m, 0);
  appendU16(m, static_cast<uint16_t>(data.size()));
  appendU16(m, dataOffset);
  appendU16(m, 0);
  appendU8(m, 0);
  appendU8(m, 0);
  appendU16(m, static_cast<uint16_t>(1 + params.size() + data.size()));
  appendU8(m, 0);
  appendBytes(m, params.data(), params.size());
  appendBytes(m, data.data(), data.size());
  return m;
}

}  // namespace halvio::test
