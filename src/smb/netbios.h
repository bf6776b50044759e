#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "smb/message_buffer.h"
#include "smb/smb_error.h"

namespace com_tobrant {

// NetBIOS session framing: type byte (0x00 message, 0x85 keep-alive) and a
// 24-bit big-endian length.
namespace netbios {
constexpr uint8_t kSessionMessage = 0x00;
constexpr uint8_t kKeepAlive = 0x85;
constexpr std::size_t kMaxLength = 0xFFFFFF;
// The longest message this client ever asks a server for: a READ_ANDX reply
// with the most data a request can ask for (0x1FFFF bytes) behind its header,
// words and padding. Every other reply is bounded by the 65535-byte buffer the
// client announces in SESSION_SETUP_ANDX.
constexpr std::size_t kMaxReplyLength = 0x1FFFF + 0x100;
// A message body is read in pieces of this size at first, then of the size
// already read: a frame's announced length is not allocated before its bytes
// arrive.
constexpr std::size_t kFirstPiece = 0x10000;
}  // namespace netbios

// A frame announcing a message longer than the reader accepts. Its body is
// left unread, so the transport must drop the connection: it is out of step.
// Seen by callers as SMBError(-1, "Invalid packet").
class OversizedFrame : public SMBError {
 public:
  OversizedFrame() : SMBError(-1, "Invalid packet") {}
};

// Reads one session message with readExactly (which fills exactly n bytes or
// throws), skipping keep-alives for as long as readExactly goes on reading
// (the socket transports stop at the reply's deadline), and leaves its body in
// buffer (whose capacity is reused). Another frame type raises SMBError(-1,
// "Unsupported NBT header"); a message longer than maxLength raises
// OversizedFrame before any of its body is read.
void readSessionMessage(const std::function<void(uint8_t*, std::size_t)>& readExactly, Buffer& buffer,
                        std::size_t maxLength = netbios::kMaxReplyLength);

}  // namespace com_tobrant
