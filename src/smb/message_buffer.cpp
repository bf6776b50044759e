/*
 * Builds and patches messages byte by byte. The wider writers pass the low half down first, so the
 * byte order comes from the shifts and not from the host: 0x12345678 becomes 78 56 34 12.
 */
#include "smb/message_buffer.h"

namespace com_tobrant {

// The source must not lie inside buffer, because insert() may move its storage while growing.
void appendBytes(Buffer& buffer, const void* bytes, std::size_t count) {
  if (count == 0) return;
  const auto* p = static_cast<const uint8_t*>(bytes);
  buffer.insert(buffer.end(), p, p + count);
}

void appendU8(Buffer& buffer, uint8_t value) { buffer.push_back(value); }

void appendU16(Buffer& buffer, uint16_t value) {
  buffer.push_back(static_cast<uint8_t>(value));
  buffer.push_back(static_cast<uint8_t>(value >> 8));
}

void appendU32(Buffer& buffer, uint32_t value) {
  appendU16(buffer, static_cast<uint16_t>(value));
  appendU16(buffer, static_cast<uint16_t>(value >> 16));
}

void appendU64(Buffer& buffer, uint64_t value) {
  appendU32(buffer, static_cast<uint32_t>(value));
  appendU32(buffer, static_cast<uint32_t>(value >> 32));
}

void appendUtf16(Buffer& buffer, const std::u16string& text) {
  for (char16_t unit : text) appendU16(buffer, static_cast<uint16_t>(unit));
}

// at() throws std::out_of_range for a position past the end instead of growing the buffer.
void putU16(Buffer& buffer, std::size_t pos, uint16_t value) {
  buffer.at(pos) = static_cast<uint8_t>(value);
  buffer.at(pos + 1) = static_cast<uint8_t>(value >> 8);
}

void putU32(Buffer& buffer, std::size_t pos, uint32_t value) {
  putU16(buffer, pos, static_cast<uint16_t>(value));
  putU16(buffer, pos + 2, static_cast<uint16_t>(value >> 16));
}

}  // namespace com_tobrant
