#include "smb/read.h"

#include "smb/message_writers.h"
#include "smb/smb_error.h"

namespace com_tobrant {

void SMBReadRequest::writeParams(Buffer& buffer) {
  reply_.setAskedBytes(askedBytes());
  appendU8(buffer, 12);
  writeAndXHeader(buffer);
  appendU16(buffer, fid_);
  appendU32(buffer, offsetLow_);
  appendU16(buffer, static_cast<uint16_t>(count_ & 0xFFFF));
  appendU16(buffer, static_cast<uint16_t>(count_ & 0xFFFF));
  appendU32(buffer, (largeRead_ && count_ > 0xFFFF) ? 1 : 0);
  appendU16(buffer, 0);  // Remaining
  appendU32(buffer, offsetHigh_);
}

void SMBReadRequest::writeData(Buffer& buffer) { appendU16(buffer, 0); }

void SMBReadResponse::readParams(uint8_t count, detail::ByteView words) {
  (void)count;
  data.clear();
  const uint16_t lengthLow = words.u16(10);
  dataOffset = words.u16(12);
  const uint16_t lengthHigh = words.u16(14);
  dataLength_ = (std::size_t(lengthHigh) << 16) | lengthLow;
  wordsRead_ = true;
}

void SMBReadResponse::readData(uint16_t, detail::ByteView message, std::size_t, detail::ByteView) {
  // A reply without words (an error) carries no data; a request sent again
  // must not keep the offset and length of its last reply.
  if (!wordsRead_) {
    data.clear();
    return;
  }
  wordsRead_ = false;
  // More than was asked for would pass for bytes of the file beyond the range
  // read.
  if (dataLength_ > askedBytes_) throwInvalidPacket();
  // The data may run past ByteCount (large reads exceed 16 bits), but never
  // past the message.
  const detail::ByteView bytes = message.sub(dataOffset, dataLength_);
  data.assign(bytes.data(), bytes.data() + bytes.size());  // reuses the capacity of the last reply
}

}  // namespace com_tobrant
