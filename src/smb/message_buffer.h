#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace com_tobrant {

// One SMB message as bytes. Every integer of the SMB1 format is little-endian.
using Buffer = std::vector<uint8_t>;

// Appends count raw bytes to a message buffer.
void appendBytes(Buffer& buffer, const void* bytes, std::size_t count);

// Little-endian writers; the put* forms overwrite a field already reserved at
// position pos (the caller guarantees pos + width <= buffer.size()).
void appendU8(Buffer& buffer, uint8_t value);
void appendU16(Buffer& buffer, uint16_t value);
void appendU32(Buffer& buffer, uint32_t value);
void appendU64(Buffer& buffer, uint64_t value);
// Appends each UTF-16 unit little-endian (no terminator).
void appendUtf16(Buffer& buffer, const std::u16string& text);
void putU16(Buffer& buffer, std::size_t pos, uint16_t value);
void putU32(Buffer& buffer, std::size_t pos, uint32_t value);

}  // namespace com_tobrant
