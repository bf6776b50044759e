/*
 * Pairs the request that closes an open file with its reply type. The request carries the file id
 * in its parameter block and sends an empty data block; the response adds only its printed name.
 */
#pragma once

#include <cstdint>

#include "smb/smb_message.h"

namespace com_tobrant {

// CLOSE (0x04): closes a FID.
class SMBCloseResponse : public SMBResponse {
 public:
  explicit SMBCloseResponse(uint8_t commandCode) : SMBResponse(commandCode) {}
  void print(std::ostream& out) const override { out << "SMBCloseResponse"; }
};

class SMBCloseRequest : public SMBRequestImplT<SMBCloseResponse> {
 public:
  explicit SMBCloseRequest(uint16_t fid) : SMBRequestImplT(command::kClose), fid_(fid) {}
  void print(std::ostream& out) const override { out << "SMBCloseRequest: " << "FID: " << fid_; }

 protected:
  void writeParams(Buffer& buffer) override;
  void writeData(Buffer& buffer) override;

 private:
  uint16_t fid_;
};

}  // namespace com_tobrant
