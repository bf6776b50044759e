/*
 * Pairs the logoff request with its reply type: the request writes its own words and data, while
 * the reply overrides only print() and so adds no parsed fields of its own.
 */
#pragma once

#include "smb/smb_message.h"

namespace com_tobrant {

// LOGOFF_ANDX (0x74): ends the session. Sent with Flags2 0x4000.
class SMBLogoffResponse : public SMBResponse {
 public:
  explicit SMBLogoffResponse(uint8_t commandCode) : SMBResponse(commandCode) {}
  void print(std::ostream& out) const override { out << "SMBLogoffResponse"; }
};

class SMBLogoffRequest : public SMBRequestImplT<SMBLogoffResponse> {
 public:
  SMBLogoffRequest();
  void print(std::ostream& out) const override { out << "SMBLogoffRequest"; }

 protected:
  void writeParams(Buffer& buffer) override;
  void writeData(Buffer& buffer) override;
};

}  // namespace com_tobrant
