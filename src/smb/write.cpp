/*
 * Writes one chunk of a file, with its 64-bit offset split over two fields.
 */
#include "smb/write.h"

#include "smb/message_writers.h"

namespace com_tobrant {

void SMBWriteRequest::writeParams(Buffer& buffer) {
  appendU8(buffer, 14);
  writeAndXHeader(buffer);
  appendU16(buffer, fid_);
  appendU32(buffer, static_cast<uint32_t>(offset_));
  appendU32(buffer, 0);  // Timeout
  appendU16(buffer, 0);  // WriteMode
  appendU16(buffer, 0);  // Remaining
  // A length of 130048 (0x1FC00) goes out as 1 here and 0xFC00 below.
  appendU16(buffer, largeWrite_ ? static_cast<uint16_t>(length_ >> 16) : 0);
  appendU16(buffer, static_cast<uint16_t>(length_ & 0xFFFF));
  dataOffsetPos_ = buffer.size();
  appendU16(buffer, 0);  // DataOffset, filled in by writeData
  appendU32(buffer, static_cast<uint32_t>(offset_ >> 32));
}

void SMBWriteRequest::writeData(Buffer& buffer) {
  const std::size_t countPos = beginByteCount(buffer);
  const std::size_t pad = buffer.size() % 2;  // the 4-byte NetBIOS header included
  if (pad) appendU8(buffer, 0);
  // The offset leaves out the NetBIOS header: the byte count ends at 67, one pad byte makes 68,
  // and 64 is stored.
  putU16(buffer, dataOffsetPos_, static_cast<uint16_t>(buffer.size() - kNetBiosHeaderSize));
  appendBytes(buffer, data_, static_cast<std::size_t>(length_));
  // Only the low 16 bits fit: 1 + 130048 is written as 64513.
  putU16(buffer, countPos, static_cast<uint16_t>((pad + length_) & 0xFFFF));
}

}  // namespace com_tobrant
