#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "smb/detail/legacy_crypto.h"

// NTLM as the session set-up uses it: the NTLMSSP NEGOTIATE and AUTHENTICATE
// messages (carried raw in the security blob), the LMv2 and NTLMv2 responses,
// and the older LM/NT hashes. Stateless; every function may run on any thread.
namespace com_tobrant::security {

using Bytes = std::vector<uint8_t>;
using Challenge = std::array<uint8_t, 8>;
using Hash16 = std::array<uint8_t, 16>;

// NTLM failures: "Unsupported SSP" (not an NTLMSSP blob), "Invalid message"
// (another message type, or a blob whose buffers point outside it).
class security_exception : public std::exception {
 public:
  explicit security_exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

namespace flags {
constexpr uint32_t kNegotiateUnicode = 0x00000001;
constexpr uint32_t kNegotiateTargetInfo = 0x00800000;
constexpr uint32_t kNegotiateBase = 0xA0080207;
constexpr uint32_t kDomainSupplied = 0x00001000;
constexpr uint32_t kWorkstationSupplied = 0x00002000;
constexpr uint32_t kAuthenticate = 0x20080205;
}  // namespace flags

// 7 key bytes spread over 8 with odd parity (the DES key of that half).
detail::Block8 desKeyFrom7(const uint8_t* sevenBytes);
Hash16 lmHash(const std::string& password);
Hash16 ntHash(const std::wstring& password);
std::array<uint8_t, 24> desl(const Hash16& hash, const Challenge& challenge);
std::array<uint8_t, 24> lmResponse(const std::string& password, const Challenge& challenge);
Hash16 hmacMd5(const Hash16& key, const Bytes& message);
// domainUtf16le: the domain's UTF-16LE bytes (kept as given); the user is
// upper-cased with Unicode's simple mapping (simpleUpperCase), independent of
// the process locale.
Hash16 ntlmv2Hash(const Bytes& domainUtf16le, const std::wstring& user, const std::wstring& password);

// Time stamp of an NTLMv2 blob: 100-ns intervals since 1601-01-01 for the
// given seconds since 1970.
uint64_t ntlmTimestamp(int64_t unixSeconds);
uint64_t ntlmTimestampNow();
Bytes ntlmv2Blob(const Bytes& targetInfo, const Challenge& clientChallenge, uint64_t timestamp);
Bytes ntProofResponse(const Hash16& key, const Bytes& blob, const Challenge& serverChallenge);
Bytes ntlmv2Response(const Bytes& domainUtf16le, const std::wstring& user, const std::wstring& password,
                     const Bytes& targetInfo, const Challenge& serverChallenge,
                     const Challenge& clientChallenge, uint64_t timestamp);
std::array<uint8_t, 24> lmv2Response(const Hash16& key, const Challenge& clientChallenge,
                                     const Challenge& serverChallenge);

// 8 bytes from the cryptographic generator (RAND_bytes). Raises
// security_exception when the generator fails.
Challenge makeClientChallenge();

// Appends an 8-byte security buffer (length, length, offset 0) and returns the
// position of its offset field, to be filled when the payload is placed.
std::size_t writeSecurityBuffer(Bytes& message, uint16_t length);

// NEGOTIATE (type 1). A null domain or workstation leaves its buffer out.
void buildNegotiateMessage(Bytes& out, const std::string* domain, const std::string* workstation);

// The parts of a server CHALLENGE (type 2) the client uses.
struct ChallengeMessage {
  uint32_t flags = 0;
  Challenge serverChallenge{};
  Bytes targetInfo;
};
// Raises security_exception for a blob that is not a well-formed CHALLENGE.
ChallengeMessage parseChallengeMessage(const Bytes& serverBlob);

// AUTHENTICATE (type 3) answering serverBlob with LMv2 and NTLMv2 responses.
// timestamp 0 means "now".
void buildAuthenticateMessage(Bytes& out, const Bytes& serverBlob, const Challenge& lmv2ClientChallenge,
                              const Challenge& ntlmv2ClientChallenge, const std::string& domain,
                              const std::string& workstation, const std::wstring& user,
                              const std::wstring& password, uint64_t timestamp = 0);

}  // namespace com_tobrant::security
