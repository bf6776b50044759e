/*
 * Builds SMB1 requests and takes their replies apart over one shared header layout. transmit()
 * stamps the connection's ids into the header, lets the subclass append words and data, then fills
 * in the length prefix and writes the message. send() adds the wait for the answer: the reply
 * object's receive() reads messages until parse() accepts one and passes its words and data to the
 * subclass hooks.
 */
#include "smb/smb_message.h"

#include <mutex>
#include <typeinfo>

#include "smb/reply_deadline.h"
#include "smb/smb_connection.h"
#include "smb/smb_error.h"
#include "smb/smb_status.h"

namespace com_tobrant {
namespace {
const uint8_t kProtocol[4] = {0xFF, 'S', 'M', 'B'};
}

void SMB::print(std::ostream& out) const { out << typeid(*this).name(); }

void SMB::writeHeader(Buffer& buffer) const {
  appendBytes(buffer, kProtocol, sizeof kProtocol);
  appendU8(buffer, command);
  appendU32(buffer, status);
  appendU8(buffer, flags);
  appendU16(buffer, flags2);
  appendU16(buffer, pidHigh);
  appendBytes(buffer, signature.data(), signature.size());
  // Two reserved bytes at offset 22; without them tid would miss offset 24, where readHeader()
  // looks for it.
  appendU16(buffer, 0);
  appendU16(buffer, tid);
  appendU16(buffer, pid);
  appendU16(buffer, uid);
  appendU16(buffer, mid);
}

void SMB::readHeader(detail::ByteView message) {
  if (!message.contains(0, kSmbHeaderSize)) throwInvalidPacket();
  for (std::size_t i = 0; i < sizeof kProtocol; ++i) {
    if (message.u8(i) != kProtocol[i]) throwInvalidPacket();
  }
  const uint8_t received = message.u8(4);
  // Tested before the general mismatch, because receive() skips this exception but lets the other
  // one end the exchange.
  if (received == command::kLockingAndX && command != command::kLockingAndX) throw SMBComLockingCommand();
  if (received != command) throwSMBError(-1, "Unexpected packet");
  status = message.u32(5);
  flags = message.u8(9);
  flags2 = message.u16(10);
  pidHigh = message.u16(12);
  for (std::size_t i = 0; i < signature.size(); ++i) signature[i] = message.u8(14 + i);
  tid = message.u16(24);
  pid = message.u16(26);
  uid = message.u16(28);
  mid = message.u16(30);
}

SMBResponse::SMBResponse(uint8_t expectedCommand) { command = expectedCommand; }

void SMBResponse::readParams(uint8_t, detail::ByteView) {}

void SMBResponse::readData(uint16_t, detail::ByteView, std::size_t, detail::ByteView) {}

void SMBResponse::parse(const Buffer& message) {
  const detail::ByteView view(message);
  readHeader(view);
  std::size_t pos = kSmbHeaderSize;
  const uint8_t wordCount = view.u8(pos++);
  // With 12 words, these fill offsets 33 to 56, the byte count sits at 57 and the data starts at
  // 59.
  const detail::ByteView words = view.sub(pos, std::size_t(wordCount) * 2);
  pos += words.size();
  const uint16_t byteCount = view.u16(pos);
  pos += 2;
  const detail::ByteView data = view.sub(pos, byteCount);
  if (wordCount != 0) readParams(wordCount, words);
  if (byteCount != 0 || dataMayExceedByteCount()) readData(byteCount, view, pos, data);
}

void SMBResponse::receive(SMBConnection& connection) {
  ReplyDeadline deadline;
  receive(connection, deadline);
}

void SMBResponse::receive(SMBConnection& connection, ReplyDeadline& deadline) {
  Buffer message;
  for (;;) {
    message.clear();
    connection.readWithin(message, deadline);
    try {
      parse(message);
      return;
    } catch (const SMBComLockingCommand&) {
      // An oplock break: the server expects no answer from us; read on.
    }
  }
}

SMBRequest::SMBRequest(uint8_t commandCode, uint8_t headerFlags) {
  command = commandCode;
  // Clears the top bit, which marks a message as a reply.
  flags = headerFlags & 0x7F;
}

void SMBRequest::transmit(SMBConnection& connection, uint16_t messageId, Buffer& buffer) {
  tid = connection.tid();
  uid = connection.uid();
  const uint32_t processId = connection.processId();
  pid = static_cast<uint16_t>(processId);
  pidHigh = static_cast<uint16_t>(processId >> 16);
  mid = messageId;
  // Must be settled before the body is written, since unicode() reads it; a nonzero value, even
  // from an earlier transmit, stays.
  if (flags2 == 0) flags2 = connection.flags2;

  buffer.assign(kNetBiosHeaderSize, 0);
  writeHeader(buffer);
  writeParams(buffer);
  writeData(buffer);
  const std::size_t length = buffer.size() - kNetBiosHeaderSize;
  // The prefix holds a 24-bit length, high byte first: 0x012345 is stored as 01 23 45.
  if (length > 0xFFFFFF) throwSMBError(-1, "Message too large");
  buffer[0] = 0x00;
  buffer[1] = static_cast<uint8_t>(length >> 16);
  buffer[2] = static_cast<uint8_t>(length >> 8);
  buffer[3] = static_cast<uint8_t>(length);
  connection.write(buffer);
}

// Holding the lock from write to reply keeps other threads that take it from reading this reply;
// the mutex is recursive because callers such as SMBFile::write already hold it.
void SMBRequest::send(SMBConnection& connection, uint32_t* statusOut) {
  std::lock_guard<std::recursive_mutex> lock(connection.mutex());
  Buffer buffer;
  transmit(connection, 1, buffer);

  SMBResponse* reply = response();
  if (!reply) return;
  reply->receive(connection);
  if (statusOut) {
    *statusOut = reply->status;
  } else if (reply->status != status::kSuccess && reply->status != status::kMoreProcessingRequired) {
    throwSMBError(reply->status);
  }
}

std::size_t beginByteCount(Buffer& buffer) {
  const std::size_t pos = buffer.size();
  appendU16(buffer, 0);
  return pos;
}

void endByteCount(Buffer& buffer, std::size_t byteCountPos) {
  // The field's own two bytes do not count: with the field at 40 and the buffer ending at 52, 10
  // is stored.
  putU16(buffer, byteCountPos, static_cast<uint16_t>(buffer.size() - byteCountPos - 2));
}

}  // namespace com_tobrant
