/*
 * Reads little-endian numbers and ranges from the view. Each accessor calls require() before it
 * touches data_, and the wider reads are put together from the narrower ones.
 */
#include "smb/detail/byte_view.h"

#include "smb/smb_error.h"

namespace com_tobrant::detail {

void ByteView::require(std::size_t offset, std::size_t count) const {
  if (!contains(offset, count)) throwInvalidPacket();
}

uint8_t ByteView::u8(std::size_t offset) const {
  require(offset, 1);
  return data_[offset];
}

uint16_t ByteView::u16(std::size_t offset) const {
  require(offset, 2);
  // The low byte comes first: 34 12 reads as 0x1234.
  return static_cast<uint16_t>(data_[offset] | (data_[offset + 1] << 8));
}

uint32_t ByteView::u32(std::size_t offset) const {
  require(offset, 4);
  // The upper half is widened before the shift, which would otherwise overflow a 32-bit int.
  return static_cast<uint32_t>(u16(offset)) | (static_cast<uint32_t>(u16(offset + 2)) << 16);
}

uint64_t ByteView::u64(std::size_t offset) const {
  require(offset, 8);
  return static_cast<uint64_t>(u32(offset)) | (static_cast<uint64_t>(u32(offset + 4)) << 32);
}

ByteView ByteView::sub(std::size_t offset, std::size_t count) const {
  // An empty range at the very end passes: offset 10, count 0 in 10 bytes.
  require(offset, count);
  return ByteView(data_ + offset, count);
}

std::vector<uint8_t> ByteView::bytes(std::size_t offset, std::size_t count) const {
  require(offset, count);
  return std::vector<uint8_t>(data_ + offset, data_ + offset + count);
}

}  // namespace com_tobrant::detail
