#pragma once

#include <string>

#include "smb/smb_message.h"

namespace com_tobrant {

// RENAME (0x07). Always Unicode: it carries its own Flags2 0xC000, whatever
// the connection negotiated.
class SMBRenameResponse : public SMBResponse {
 public:
  explicit SMBRenameResponse(uint8_t commandCode) : SMBResponse(commandCode) {}
  void print(std::ostream& out) const override { out << "SMBRenameResponse"; }
};

class SMBRenameRequest : public SMBRequestImplT<SMBRenameResponse> {
 public:
  // Names in UTF-8.
  SMBRenameRequest(const std::string& oldName, const std::string& newName);
  void print(std::ostream& out) const override { out << "Rename file " << oldName_ << " to " << newName_; }

 protected:
  void writeParams(Buffer& buffer) override;
  void writeData(Buffer& buffer) override;

 private:
  std::string oldName_;
  std::string newName_;
};

}  // namespace com_tobrant
