#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "smb/smb_message.h"

namespace com_tobrant {

// SESSION_SETUP_ANDX (0x73). Keeps the security blob of the reply and its
// Action word (bit 0: the server logged the session on as guest); the user id
// is the header's UID.
class SMBSessionSetupResponse : public SMBResponse {
 public:
  explicit SMBSessionSetupResponse(uint8_t commandCode) : SMBResponse(commandCode) {}
  void print(std::ostream& out) const override { out << "SMBSessionSetupResponse"; }

  std::vector<uint8_t> securityBlob;
  uint16_t action = 0;

  static constexpr uint16_t kActionGuest = 0x0001;

 protected:
  void readParams(uint8_t count, detail::ByteView words) override;
  void readData(uint16_t byteCount, detail::ByteView message, std::size_t dataOffset,
                detail::ByteView data) override;

 private:
  uint16_t blobLength_ = 0;
};

// With extended security (Flags2 0x0800 at sending) the request carries an
// NTLMSSP NEGOTIATE, or, once serverBlob holds the server's CHALLENGE, an
// AUTHENTICATE with fresh client challenges. Without it, when the server sent
// a challenge in NEGOTIATE, it answers with the LMv2 (24 bytes, OEM password
// field) and NTLMv2 (Unicode password field) responses; an LM hash response is
// never sent.
class SMBSessionSetupRequest : public SMBRequestImplT<SMBSessionSetupResponse> {
 public:
  // user "DOMAIN\account" gives that domain; a plain account keeps domain "?".
  SMBSessionSetupRequest(const std::wstring& user, const std::wstring& password, uint32_t sessionKey);
  void print(std::ostream& out) const override;

  void setChallenge(const std::array<uint8_t, 8>& challenge);
  void setServerBlob(const std::vector<uint8_t>& blob) { serverBlob_ = blob; }

  const std::wstring& domain() const { return domain_; }
  const std::wstring& account() const { return account_; }
  const std::vector<uint8_t>& securityBlob() const { return securityBlob_; }

  static constexpr const char* kWorkstation = "workstation";

 protected:
  void writeParams(Buffer& buffer) override;
  void writeData(Buffer& buffer) override;

 private:
  bool extendedSecurity() const { return (flags2 & flags2::kExtendedSecurity) != 0; }
  uint32_t capabilitiesToSend() const;
  void buildSecurityBlob();
  void buildChallengeResponses();
  void writeNativeStrings(Buffer& buffer) const;

  std::wstring domain_ = L"?";
  std::wstring account_;
  std::wstring password_;
  uint16_t maxBufferSize_ = 0xFFFF;
  uint16_t maxMpxCount_ = 2;
  uint16_t vcNumber_ = 1;
  uint32_t sessionKey_ = 0;
  std::array<uint8_t, 8> challenge_{};
  bool hasChallenge_ = false;
  std::vector<uint8_t> securityBlob_;
  std::vector<uint8_t> serverBlob_;
  std::vector<uint8_t> oemPassword_;
  std::vector<uint8_t> unicodePassword_;
};

}  // namespace com_tobrant
