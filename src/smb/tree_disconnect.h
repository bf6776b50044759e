/*
 * Pairs the request that leaves a share with its reply type. Neither holds fields of its own.
 */
#pragma once

#include "smb/smb_message.h"

namespace com_tobrant {

// TREE_DISCONNECT (0x71): leaves the share. Sent with Flags2 0x4000.
class SMBTreeDisconnectResponse : public SMBResponse {
 public:
  // The reply's words and data are not read by this class, which overrides nothing but print().
  explicit SMBTreeDisconnectResponse(uint8_t commandCode) : SMBResponse(commandCode) {}
  void print(std::ostream& out) const override { out << "SMBTreeDisconnectResponse"; }
};

class SMBTreeDisconnectRequest : public SMBRequestImplT<SMBTreeDisconnectResponse> {
 public:
  SMBTreeDisconnectRequest();
  void print(std::ostream& out) const override { out << "SMBTreeDisconnectRequest"; }

 protected:
  void writeParams(Buffer& buffer) override;
  void writeData(Buffer& buffer) override;
};

}  // namespace com_tobrant
