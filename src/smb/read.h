#pragma once

#include <cstdint>
#include <vector>

#include "smb/smb_message.h"

namespace com_tobrant {

// READ_ANDX (0x2E).
class SMBReadResponse : public SMBResponse {
 public:
  explicit SMBReadResponse(uint8_t commandCode) : SMBResponse(commandCode) {}
  void print(std::ostream& out) const override { out << "SMBReadResponse"; }

  uint16_t dataOffset = 0;
  std::vector<uint8_t> data;  // exactly the bytes the reply announced

  // The most bytes a reply may carry: what the request asked for (its
  // request sets it as it is written), 0x1FFFF (the most any request can ask)
  // for a reply read on its own.
  void setAskedBytes(uint32_t asked) { askedBytes_ = asked; }

 protected:
  // The data is taken from the message by DataOffset and the announced
  // length; a reply whose data would reach past its end, or that announces
  // more bytes than were asked for, is refused with SMBError(-1, "Invalid
  // packet").
  void readParams(uint8_t count, detail::ByteView words) override;
  void readData(uint16_t byteCount, detail::ByteView message, std::size_t dataStart,
                detail::ByteView bytes) override;
  bool dataMayExceedByteCount() const override { return true; }

 private:
  std::size_t dataLength_ = 0;
  uint32_t askedBytes_ = 0x1FFFF;
  bool wordsRead_ = false;  // this message had words: an error reply has none
};

class SMBReadRequest : public SMBRequestImplT<SMBReadResponse> {
 public:
  static constexpr uint32_t kDefaultCount = 130048;

  explicit SMBReadRequest(uint16_t fid) : SMBRequestImplT(command::kReadAndX), fid_(fid) {}
  void print(std::ostream& out) const override { out << "SMBReadRequest"; }

  void setOffset(uint64_t offset) {
    offsetLow_ = static_cast<uint32_t>(offset);
    offsetHigh_ = static_cast<uint32_t>(offset >> 32);
  }
  void setCount(uint32_t count) { count_ = count; }
  void setLargeRead(bool large) { largeRead_ = large; }
  uint64_t offset() const { return (uint64_t(offsetHigh_) << 32) | offsetLow_; }
  // The bytes the request asks for as it goes on the wire: the low 16 bits of
  // the count, plus 65536 when the large-read flag carries the 17th bit.
  uint32_t askedBytes() const { return (count_ & 0xFFFF) + ((largeRead_ && count_ > 0xFFFF) ? 0x10000 : 0); }

 protected:
  void writeParams(Buffer& buffer) override;
  void writeData(Buffer& buffer) override;

 private:
  bool largeRead_ = false;
  uint16_t fid_;
  uint32_t offsetLow_ = 0;
  uint32_t offsetHigh_ = 0;
  uint32_t count_ = kDefaultCount;
};

}  // namespace com_tobrant
