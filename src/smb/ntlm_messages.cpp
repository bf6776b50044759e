// The NTLMSSP messages: NEGOTIATE and AUTHENTICATE written, CHALLENGE read.
#include <cstring>

#include "smb/message_buffer.h"
#include "smb/ntlm.h"
#include "platform/text_conversions.h"

namespace com_tobrant::security {
namespace {

// The closing zero belongs to the signature, so all 8 bytes are written and compared.
const uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// Reads little-endian without a bounds check: the caller must have made sure that pos + 1 lies
// inside the blob.
uint16_t u16At(const Bytes& b, std::size_t pos) {
  return static_cast<uint16_t>(b[pos] | (b[pos + 1] << 8));
}

uint32_t u32At(const Bytes& b, std::size_t pos) {
  return static_cast<uint32_t>(u16At(b, pos)) | (static_cast<uint32_t>(u16At(b, pos + 2)) << 16);
}

// A security buffer of the CHALLENGE at pos; its bytes must lie inside the blob.
Bytes readSecurityBuffer(const Bytes& blob, std::size_t pos) {
  const std::size_t length = u16At(blob, pos);
  const std::size_t offset = u32At(blob, pos + 4);
  // Testing the offset first keeps the subtraction from wrapping below zero. In a 48-byte blob,
  // offset 40 with length 8 passes and length 9 is refused; an empty buffer still needs an offset
  // within the blob.
  if (offset > blob.size() || length > blob.size() - offset) throw security_exception("Invalid message");
  return Bytes(blob.begin() + static_cast<std::ptrdiff_t>(offset),
               blob.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

Bytes encodeText(const std::string& utf8, bool unicode) {
  if (!unicode) return Bytes(utf8.begin(), utf8.end());
  Bytes out;
  appendUtf16(out, utf8ToUtf16(utf8));
  return out;
}

Bytes encodeWide(const std::wstring& text, bool unicode) {
  if (!unicode) {
    const std::string utf8 = utf32ToUtf8(text);
    return Bytes(utf8.begin(), utf8.end());
  }
  Bytes out;
  appendUtf16(out, utf32ToUtf16(text));
  return out;
}

void placePayload(Bytes& message, std::size_t offsetPos, const Bytes& field) {
  // The offset is the message size before the append, so these two lines must keep their order.
  // The field must have the length already written in its security buffer.
  putU32(message, offsetPos, static_cast<uint32_t>(message.size()));
  appendBytes(message, field.data(), field.size());
}

}  // namespace

void buildNegotiateMessage(Bytes& out, const std::string* domain, const std::string* workstation) {
  out.clear();
  appendBytes(out, kSignature, sizeof kSignature);
  appendU32(out, 1);
  uint32_t negotiateFlags = flags::kNegotiateBase;
  if (domain) negotiateFlags |= flags::kDomainSupplied;
  if (workstation) negotiateFlags |= flags::kWorkstationSupplied;
  appendU32(out, negotiateFlags);
  std::size_t domainPos = 0;
  std::size_t workstationPos = 0;
  // Both security buffers come before either payload. With domain "WORK" and workstation "PC1" the
  // headers end at 32, so the domain lies at 32 and the workstation at 36.
  if (domain) domainPos = writeSecurityBuffer(out, static_cast<uint16_t>(domain->size()));
  if (workstation) workstationPos = writeSecurityBuffer(out, static_cast<uint16_t>(workstation->size()));
  if (domain) placePayload(out, domainPos, Bytes(domain->begin(), domain->end()));
  if (workstation) placePayload(out, workstationPos, Bytes(workstation->begin(), workstation->end()));
}

ChallengeMessage parseChallengeMessage(const Bytes& blob) {
  // The size test must come first: the signature and the type at offset 8 need 12 bytes. A foreign
  // blob is thus told apart from an NTLMSSP message of the wrong type or length.
  if (blob.size() < 12 || std::memcmp(blob.data(), kSignature, sizeof kSignature) != 0) {
    throw security_exception("Unsupported SSP");
  }
  if (u32At(blob, 8) != 2) throw security_exception("Invalid message");
  if (blob.size() < 40) throw security_exception("Invalid message");
  ChallengeMessage message;
  readSecurityBuffer(blob, 12);  // TargetName: checked, not used
  message.flags = u32At(blob, 20);
  for (std::size_t i = 0; i < 8; ++i) message.serverChallenge[i] = blob[24 + i];
  // Without this flag the target info stays empty and the buffer at offset 40 is not read, so 40
  // bytes are enough.
  if (message.flags & flags::kNegotiateTargetInfo) {
    if (blob.size() < 48) throw security_exception("Invalid message");
    message.targetInfo = readSecurityBuffer(blob, 40);
  }
  return message;
}

void buildAuthenticateMessage(Bytes& out, const Bytes& serverBlob, const Challenge& lmv2ClientChallenge,
                              const Challenge& ntlmv2ClientChallenge, const std::string& domain,
                              const std::string& workstation, const std::wstring& user,
                              const std::wstring& password, uint64_t timestamp) {
  // Clearing comes before parsing, so out must not be the same vector as serverBlob; a blob that
  // fails to parse leaves out empty.
  out.clear();
  const ChallengeMessage challenge = parseChallengeMessage(serverBlob);
  if (timestamp == 0) timestamp = ntlmTimestampNow();

  // The key is derived from the UTF-16LE domain even when the server did not negotiate Unicode;
  // only the copies in the message follow the server's flag.
  const Bytes domainKey = encodeText(domain, true);
  const Hash16 key = ntlmv2Hash(domainKey, user, password);
  const auto lm = lmv2Response(key, lmv2ClientChallenge, challenge.serverChallenge);
  const Bytes lmBytes(lm.begin(), lm.end());
  const Bytes ntBytes = ntlmv2Response(domainKey, user, password, challenge.targetInfo,
                                       challenge.serverChallenge, ntlmv2ClientChallenge, timestamp);
  const bool unicode = (challenge.flags & flags::kNegotiateUnicode) != 0;
  // This order sets both the order of the security buffers and that of the payloads; offsetPos is
  // matched to it by index.
  const Bytes fields[5] = {lmBytes, ntBytes, encodeText(domain, unicode), encodeWide(user, unicode),
                           encodeText(workstation, unicode)};

  appendBytes(out, kSignature, sizeof kSignature);
  appendU32(out, 3);
  std::size_t offsetPos[5];
  for (std::size_t i = 0; i < 5; ++i) {
    // The length field has 16 bits, so a larger field is refused before the cast could shorten its
    // length.
    if (fields[i].size() > 0xFFFF) throw security_exception("Invalid message");
    offsetPos[i] = writeSecurityBuffer(out, static_cast<uint16_t>(fields[i].size()));
  }
  writeSecurityBuffer(out, 0);  // EncryptedRandomSessionKey: none
  appendU32(out, flags::kAuthenticate);
  // Payloads can be placed only once the headers are complete: 12 bytes, six 8-byte buffers and 4
  // flag bytes put the LM response at 64 and the NT response at 88.
  for (std::size_t i = 0; i < 5; ++i) placePayload(out, offsetPos[i], fields[i]);
}

}  // namespace com_tobrant::security
