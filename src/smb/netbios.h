#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "smb/message_buffer.h"

namespace com_tobrant {

// NetBIOS session framing: type byte (0x00 message, 0x85 keep-alive) and a
// 24-bit big-endian length.
namespace netbios {
constexpr uint8_t kSessionMessage = 0x00;
constexpr uint8_t kKeepAlive = 0x85;
constexpr std::size_t kMaxLength = 0xFFFFFF;
}  // namespace netbios

// Reads one session message with readExactly (which fills exactly n bytes or
// throws), skipping any number of keep-alives, and leaves its body in buffer.
// Another frame type raises SMBError(-1, "Unsupported NBT header").
void readSessionMessage(const std::function<void(uint8_t*, std::size_t)>& readExactly, Buffer& buffer);

}  // namespace com_tobrant
