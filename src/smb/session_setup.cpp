/*
 * Writes SESSION_SETUP_ANDX requests and reads their replies. The extended security flag picks one
 * of two forms: an NTLMSSP blob, or a pair of password responses computed from the server's
 * challenge. In both, writeParams builds the credentials and writeData then appends them, so
 * parameters must be written first. With extended security one request object is sent twice, the
 * server's blob being handed to it in between.
 */
#include "smb/session_setup.h"

#include "smb/message_writers.h"
#include "smb/negotiate.h"
#include "smb/ntlm.h"
#include "platform/text_conversions.h"

namespace com_tobrant {
namespace {

security::Bytes utf16Bytes(const std::wstring& text) {
  security::Bytes out;
  appendUtf16(out, utf32ToUtf16(text));
  return out;
}

}  // namespace

void SMBSessionSetupResponse::readParams(uint8_t count, detail::ByteView words) {
  securityBlob.clear();
  // AndX (4 bytes), Action, then the blob's length with extended security.
  action = count >= 3 ? words.u16(4) : 0;
  // Parameters are read before data, so the length waits here for readData. A reply of three words
  // has no length and yields an empty blob.
  blobLength_ = count >= 4 ? words.u16(6) : 0;
}

void SMBSessionSetupResponse::readData(uint16_t, detail::ByteView, std::size_t, detail::ByteView data) {
  securityBlob = data.bytes(0, blobLength_);
  blobLength_ = 0;  // belongs to this message only
}

SMBSessionSetupRequest::SMBSessionSetupRequest(const std::wstring& user, const std::wstring& password,
                                               uint32_t sessionKey)
    : SMBRequestImplT(command::kSessionSetupAndX), password_(password), sessionKey_(sessionKey) {
  // Only the first backslash splits: "LAB\ann" gives domain LAB and account ann, while "\ann"
  // gives an empty domain, not the default one.
  const std::size_t slash = user.find(L'\\');
  if (slash == std::wstring::npos) {
    account_ = user;
  } else {
    domain_ = user.substr(0, slash);
    account_ = user.substr(slash + 1);
  }
}

void SMBSessionSetupRequest::print(std::ostream& out) const {
  out << "SMBSessionSetupRequest: " << "Domain: " << utf32ToUtf8(domain_) << " user: " << utf32ToUtf8(account_);
}

void SMBSessionSetupRequest::setChallenge(const std::array<uint8_t, 8>& challenge) {
  challenge_ = challenge;
  hasChallenge_ = true;
}

uint32_t SMBSessionSetupRequest::capabilitiesToSend() const {
  // The two values differ in bit 0x0004, the Unicode capability, so this field agrees with the
  // Unicode flag of the header.
  uint32_t caps = unicode() ? 0xC04C : 0xC048;
  if (extendedSecurity()) caps |= capability::kExtendedSecurity;
  return caps;
}

void SMBSessionSetupRequest::buildSecurityBlob() {
  const std::string domain = utf32ToUtf8(domain_);
  const std::string workstation = kWorkstation;
  // No server blob yet means this is the first leg, which only opens the negotiation; the password
  // is used in the second.
  if (serverBlob_.empty()) {
    security::buildNegotiateMessage(securityBlob_, &domain, &workstation);
    return;
  }
  const security::Challenge lmv2Challenge = security::makeClientChallenge();
  const security::Challenge ntlmv2Challenge = security::makeClientChallenge();
  security::buildAuthenticateMessage(securityBlob_, serverBlob_, lmv2Challenge, ntlmv2Challenge, domain,
                                     workstation, account_, password_);
}

void SMBSessionSetupRequest::buildChallengeResponses() {
  // Cleared first because the object can be sent again. Without a challenge both stay empty and
  // their lengths go out as 0.
  oemPassword_.clear();
  unicodePassword_.clear();
  if (!hasChallenge_) return;
  const security::Bytes domain = utf16Bytes(domain_);
  // The domain and account hashed here are the ones writeData sends; if they differed, the server
  // would compute another key and refuse the logon.
  const security::Hash16 key = security::ntlmv2Hash(domain, account_, password_);
  const auto lmv2 = security::lmv2Response(key, security::makeClientChallenge(), challenge_);
  oemPassword_.assign(lmv2.begin(), lmv2.end());
  unicodePassword_ = security::ntlmv2Response(domain, account_, password_, {}, challenge_,
                                              security::makeClientChallenge(), security::ntlmTimestampNow());
}

void SMBSessionSetupRequest::writeParams(Buffer& buffer) {
  // The forms differ by one word: a single blob length against two password lengths. For 12: AndX
  // 2, three single words, session key 2, blob length 1, reserved 2, capabilities 2.
  appendU8(buffer, extendedSecurity() ? 12 : 13);
  writeAndXHeader(buffer);
  appendU16(buffer, maxBufferSize_);
  appendU16(buffer, maxMpxCount_);
  appendU16(buffer, vcNumber_);
  appendU32(buffer, sessionKey_);
  if (extendedSecurity()) {
    // Built here rather than in writeData, because its length stands in the words before the data.
    buildSecurityBlob();
    appendU16(buffer, static_cast<uint16_t>(securityBlob_.size()));
  } else {
    buildChallengeResponses();
    appendU16(buffer, static_cast<uint16_t>(oemPassword_.size()));
    appendU16(buffer, static_cast<uint16_t>(unicodePassword_.size()));
  }
  appendU32(buffer, 0);
  appendU32(buffer, capabilitiesToSend());
}

void SMBSessionSetupRequest::writeData(Buffer& buffer) {
  const std::size_t countPos = beginByteCount(buffer);
  if (extendedSecurity()) {
    appendBytes(buffer, securityBlob_.data(), securityBlob_.size());
  } else {
    appendBytes(buffer, oemPassword_.data(), oemPassword_.size());
    appendBytes(buffer, unicodePassword_.data(), unicodePassword_.size());
    if (unicode()) {
      // SMB aligns UTF-16 strings from the start of its own header, so the NetBIOS prefix in the
      // buffer is not counted.
      if ((buffer.size() - kNetBiosHeaderSize) % 2 != 0) appendU8(buffer, 0);
      writeUtf16Name(buffer, account_);
      writeUtf16Name(buffer, domain_);
    } else {
      writeName(buffer, account_, false);
      writeName(buffer, domain_, false);
    }
  }
  writeNativeStrings(buffer);
  endByteCount(buffer, countPos);
}

void SMBSessionSetupRequest::writeNativeStrings(Buffer& buffer) const {
  static const wchar_t* const kNativeOs = L"Darwin";
  static const wchar_t* const kNativeLanManager = L"TobrantSMB";
  // With extended security the data starts at offset 59, so a blob of 100 bytes ends at 159 and
  // needs one pad byte; an odd-sized blob needs none.
  if (unicode() && (buffer.size() - kNetBiosHeaderSize) % 2 != 0) appendU8(buffer, 0);
  writeName(buffer, kNativeOs, unicode());
  writeName(buffer, kNativeLanManager, unicode());
}

}  // namespace com_tobrant
