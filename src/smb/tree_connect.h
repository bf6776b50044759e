#pragma once

#include <string>

#include "smb/smb_message.h"

namespace com_tobrant {

// TREE_CONNECT_ANDX (0x75). The reply's header TID is the tree id.
class SMBTreeConnectResponse : public SMBResponse {
 public:
  explicit SMBTreeConnectResponse(uint8_t commandCode) : SMBResponse(commandCode) {}
  void print(std::ostream& out) const override { out << "SMBTreeConnectResponse"; }
};

class SMBTreeConnectRequest : public SMBRequestImplT<SMBTreeConnectResponse> {
 public:
  // path: the UNC name \\host\share.
  explicit SMBTreeConnectRequest(const std::wstring& path, const std::wstring& password = std::wstring());
  void print(std::ostream& out) const override;

 protected:
  void writeParams(Buffer& buffer) override;
  void writeData(Buffer& buffer) override;

 private:
  std::wstring path_;
  std::wstring password_;
};

}  // namespace com_tobrant
