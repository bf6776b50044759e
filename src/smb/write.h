#pragma once

#include <cstdint>

#include "smb/smb_message.h"

namespace com_tobrant {

// WRITE_ANDX (0x2F). The count of bytes written in the reply is not used.
class SMBWriteResponse : public SMBResponse {
 public:
  explicit SMBWriteResponse(uint8_t commandCode) : SMBResponse(commandCode) {}
  void print(std::ostream& out) const override { out << "SMBWriteResponse"; }
};

class SMBWriteRequest : public SMBRequestImplT<SMBWriteResponse> {
 public:
  explicit SMBWriteRequest(uint16_t fid) : SMBRequestImplT(command::kWriteAndX), fid_(fid) {}
  void print(std::ostream& out) const override { out << "SMBWriteRequest"; }

  void setOffset(uint64_t offset) { offset_ = offset; }
  // The bytes are not copied: they must outlive send().
  void setData(const uint8_t* data, uint64_t length) {
    data_ = data;
    length_ = length;
  }
  void setLargeWrite(bool large) { largeWrite_ = large; }
  uint64_t offset() const { return offset_; }
  uint64_t length() const { return length_; }
  // Chunk a writer should use: 130048 with large writes, else 65280.
  uint32_t maxChunk() const { return largeWrite_ ? 130048 : 0xFF00; }

 protected:
  void writeParams(Buffer& buffer) override;
  void writeData(Buffer& buffer) override;

 private:
  uint64_t offset_ = 0;
  const uint8_t* data_ = nullptr;
  uint64_t length_ = 0;
  bool largeWrite_ = false;
  uint16_t fid_;
  std::size_t dataOffsetPos_ = 0;
};

}  // namespace com_tobrant
