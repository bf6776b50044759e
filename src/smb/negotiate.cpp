/*
 * Offers one dialect and unpacks the server's answer. readParams() has to run before readData(),
 * which relies on the word count and challenge length stored there.
 */
#include "smb/negotiate.h"

namespace com_tobrant {

void SMBNegotiateProtocolRequest::writeParams(Buffer& buffer) { appendU8(buffer, 0); }

void SMBNegotiateProtocolRequest::writeData(Buffer& buffer) {
  static const char kDialect[] = "NT LM 0.12";
  // The counted bytes are the 0x02 and the 11 of the dialect with its zero, 12 in all.
  const std::size_t pos = beginByteCount(buffer);
  appendU8(buffer, 0x02);
  appendBytes(buffer, kDialect, sizeof kDialect);  // with its zero byte
  endByteCount(buffer, pos);
}

void SMBNegotiateProtocolResponse::readParams(uint8_t count, detail::ByteView words) {
  wordCount = count;
  dialectIndex = words.u16(0);
  // The fields below end at byte 33, the last of 17 words (34 bytes).
  if (count < 17) return;  // refused by the caller; only the dialect index is kept
  securityMode = words.u8(2);
  maxMpxCount = words.u16(3);
  maxNumberVcs = words.u16(5);
  maxBufferSize = words.u32(7);
  maxRawSize = words.u32(11);
  sessionKey = words.u32(15);
  capabilities = words.u32(19);
  systemTime = words.u64(23);
  serverTimeZone = static_cast<int16_t>(words.u16(31));
  challengeLength = words.u8(33);
}

void SMBNegotiateProtocolResponse::readData(uint16_t byteCount, detail::ByteView, std::size_t,
                                            detail::ByteView data) {
  if (wordCount < 17) return;
  if (flags2 & flags2::kExtendedSecurity) {
    const std::vector<uint8_t> guid = data.bytes(0, serverGuid.size());
    std::copy(guid.begin(), guid.end(), serverGuid.begin());
    // The blob is what follows the 16 GUID bytes: a byteCount of 40 leaves 24.
    securityBlob = data.bytes(serverGuid.size(), byteCount - serverGuid.size());
  } else if (challengeLength != 0) {
    // Any nonzero challengeLength leads here, but the copy is 8 bytes whatever its value.
    const std::vector<uint8_t> bytes = data.bytes(0, challenge.size());
    std::copy(bytes.begin(), bytes.end(), challenge.begin());
    challengePresent = true;
  }
}

}  // namespace com_tobrant
