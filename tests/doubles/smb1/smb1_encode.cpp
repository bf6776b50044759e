#include "smb1_encode.h"

namespace halvio::test::smb1 {

void put8(Bytes& b, uint8_t v) { b.push_back(v); }
void put16(Bytes& b, uint16_t v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putBytes(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
uint16_t get16(const Bytes& b, std::size_t pos) { return static_cast<uint16_t>(b.at(pos) | (b.at(pos + 1) << 8)); }
uint32_t get32(const Bytes& b, std::size_t pos) { return get16(b, pos) | (uint32_t(get16(b, pos + 2)) << 16); }

Bytes utf16le(const std::string& ascii) {
  Bytes out;
  for (char c : ascii) put16(out, static_cast<uint8_t>(c));
  return out;
}

Bytes message(const Header& h, const Bytes& words, const Bytes& data) {
  Bytes m = {0xFF, 'S', 'M', 'B', h.command};
  put32(m, h.status);
  put8(m, h.flags);
  put16(m, h.flags2);
  put16(m, 0);     // PIDHigh
  put64(m, 0);     // signature
  put16(m, 0);     // reserved
  put16(m, h.tid);
  put16(m, 0xFEFF);  // PIDLow
  put16(m, h.uid);
  put16(m, h.mid);
  put8(m, static_cast<uint8_t>(words.size() / 2));
  putBytes(m, words);
  put16(m, static_cast<uint16_t>(data.size()));
  putBytes(m, data);
  return m;
}

Bytes frame(const Bytes& body, uint8_t type) {
  Bytes f = {type, static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
             static_cast<uint8_t>(body.size())};
  putBytes(f, body);
  return f;
}

Bytes keepAlive() { return {0x85, 0, 0, 0}; }

Bytes emptyReply(uint8_t command, uint32_t status, uint16_t uid, uint16_t tid) {
  Header h;
  h.command = command;
  h.status = status;
  h.uid = uid;
  h.tid = tid;
  return frame(message(h, {}, {}));
}

Bytes dosErrorReply(uint8_t command, uint8_t errorClass, uint16_t errorCode) {
  Header h;
  h.command = command;
  h.status = errorClass | (uint32_t(errorCode) << 16);
  h.flags2 = 0x8801;
  return frame(message(h, {}, {}));
}

Bytes negotiateReply(const Negotiate& n) {
  Header h;
  h.command = 0x72;
  h.flags2 = n.extendedSecurity ? 0xC801 : 0xC001;
  Bytes words;
  put16(words, n.dialectIndex);
  put8(words, n.securityMode);
  put16(words, 50);      // MaxMpxCount
  put16(words, 1);       // MaxNumberVcs
  put32(words, 16644);   // MaxBufferSize
  put32(words, 65536);   // MaxRawSize
  put32(words, n.sessionKey);
  put32(words, n.capabilities);
  put64(words, 0);       // SystemTime
  put16(words, 0);       // ServerTimeZone
  const bool challenge = !n.extendedSecurity && n.sendChallenge;
  put8(words, challenge ? 8 : 0);
  words.resize(std::size_t(n.wordCount) * 2, 0);
  Bytes data;
  if (n.extendedSecurity) {
    for (int i = 0; i < 16; ++i) put8(data, static_cast<uint8_t>(0xA0 + i));  // GUID
  } else if (challenge) {
    data.insert(data.end(), n.challenge.begin(), n.challenge.end());
    putBytes(data, utf16le("WORKGROUP"));
    put16(data, 0);
  }
  return frame(message(h, words, data));
}

Bytes sessionSetupReply(uint32_t status, uint16_t uid, const Bytes& blob, bool extended) {
  Header h;
  h.command = 0x73;
  h.status = status;
  h.uid = uid;
  Bytes words = {0xFF, 0, 0, 0};
  put16(words, 0);  // Action
  if (extended) put16(words, static_cast<uint16_t>(blob.size()));
  Bytes data = extended ? blob : Bytes{};
  putBytes(data, utf16le("Unix"));
  put16(data, 0);
  return frame(message(h, words, data));
}

Bytes ntlmChallenge(uint32_t flags, const std::array<uint8_t, 8>& serverChallenge, const Bytes& targetInfo) {
  Bytes m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  put32(m, 2);
  const Bytes target = utf16le("DOUBLE");
  put16(m, static_cast<uint16_t>(target.size()));
  put16(m, static_cast<uint16_t>(target.size()));
  put32(m, 48);
  put32(m, flags);
  m.insert(m.end(), serverChallenge.begin(), serverChallenge.end());
  put64(m, 0);
  put16(m, static_cast<uint16_t>(targetInfo.size()));
  put16(m, static_cast<uint16_t>(targetInfo.size()));
  put32(m, static_cast<uint32_t>(48 + target.size()));
  putBytes(m, target);
  putBytes(m, targetInfo);
  return m;
}

Bytes treeConnectReply(uint16_t uid, uint16_t tid) {
  Header h;
  h.command = 0x75;
  h.uid = uid;
  h.tid = tid;
  Bytes words = {0xFF, 0, 0, 0};
  put16(words, 0);  // OptionalSupport
  Bytes data = {'A', ':', 0};
  putBytes(data, {'N', 'T', 'F', 'S', 0});
  return frame(message(h, words, data));
}

}  // namespace halvio::test::smb1
