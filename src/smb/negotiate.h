#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "smb/smb_message.h"

namespace com_tobrant {

// NEGOTIATE (0x72): the client offers the single dialect "NT LM 0.12".
class SMBNegotiateProtocolResponse : public SMBResponse, public Capabilities {
 public:
  explicit SMBNegotiateProtocolResponse(uint8_t commandCode) : SMBResponse(commandCode) {}
  void print(std::ostream& out) const override { out << "SMBNegotiateProtocolResponse"; }

  uint8_t wordCount = 0;
  uint16_t dialectIndex = 0xFFFF;
  uint8_t securityMode = 0;
  uint16_t maxMpxCount = 0;
  uint16_t maxNumberVcs = 0;
  uint32_t maxBufferSize = 0;
  uint32_t maxRawSize = 0;
  uint32_t sessionKey = 0;
  uint64_t systemTime = 0;
  int16_t serverTimeZone = 0;
  uint8_t challengeLength = 0;
  std::array<uint8_t, 16> serverGuid{};
  std::vector<uint8_t> securityBlob;
  std::array<uint8_t, 8> challenge{};
  bool challengePresent = false;  // the 8 challenge bytes were in the data

 protected:
  void readParams(uint8_t count, detail::ByteView words) override;
  void readData(uint16_t byteCount, detail::ByteView message, std::size_t dataOffset,
                detail::ByteView data) override;
};

class SMBNegotiateProtocolRequest : public SMBRequestImplT<SMBNegotiateProtocolResponse> {
 public:
  SMBNegotiateProtocolRequest() : SMBRequestImplT(command::kNegotiate) {}
  void print(std::ostream& out) const override { out << "SMBNegotiateProtocolRequest"; }

 protected:
  void writeParams(Buffer& buffer) override;
  void writeData(Buffer& buffer) override;
};

// Capability bits.
namespace capability {
constexpr uint32_t kUnicode = 0x00000004;
constexpr uint32_t kLargeFiles = 0x00000008;
constexpr uint32_t kNtStatus = 0x00000040;
// The server takes the pass-through information levels (1000 + the NT
// information class) in TRANS2 queries and sets.
constexpr uint32_t kInfoLevelPassthru = 0x00002000;
constexpr uint32_t kLargeRead = 0x00004000;
constexpr uint32_t kLargeWrite = 0x00008000;
constexpr uint32_t kExtendedSecurity = 0x80000000;
}  // namespace capability

// Security mode bit: the server requires signed messages.
constexpr uint8_t kSecuritySignaturesRequired = 0x08;

}  // namespace com_tobrant
