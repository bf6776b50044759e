#pragma once

// What the SMB tests share: little-endian reads and writes in a message
// buffer, a reply written by hand, and the ids the scripted SMB1 double's
// sessions and trees carry in these tests, with the double's connect script.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "doubles/smb1/smb1_double.h"
#include "smb/message_buffer.h"
#include "smb/smb_status.h"

namespace halvio::test {

// The first parameter word in a written request: after the NetBIOS header,
// the SMB header and the WordCount byte.
constexpr std::size_t kWords = 4 + 32 + 1;

inline uint16_t at16(const com_tobrant::Buffer& b, std::size_t pos) {
  return static_cast<uint16_t>(b.at(pos) | (b.at(pos + 1) << 8));
}
inline uint32_t at32(const com_tobrant::Buffer& b, std::size_t pos) {
  return at16(b, pos) | (uint32_t(at16(b, pos + 2)) << 16);
}

inline void put16(com_tobrant::Buffer& b, uint16_t v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
inline void put32(com_tobrant::Buffer& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// A reply written by hand, from its SMB header on: command, status, the
// usual reply flags, zero ids; then the words and the data.
inline com_tobrant::Buffer reply(uint8_t cmd, const com_tobrant::Buffer& words = {},
                                 const com_tobrant::Buffer& data = {}, uint32_t status = 0) {
  com_tobrant::Buffer m = {0xFF, 'S', 'M', 'B', cmd};
  put32(m, status);
  m.push_back(0x88);
  put16(m, 0xC801);
  m.resize(32, 0);
  m.push_back(static_cast<uint8_t>(words.size() / 2));
  m.insert(m.end(), words.begin(), words.end());
  put16(m, static_cast<uint16_t>(data.size()));
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

// The user and tree ids of the scripted double's session in these tests.
constexpr uint16_t kUid = 100;
constexpr uint16_t kTid = 7;

// The server challenge of the double's NTLMSSP CHALLENGE message.
constexpr std::array<uint8_t, 8> kDoubleChallenge = {9, 8, 7, 6, 5, 4, 3, 2};

inline smb1::Bytes doubleChallengeBlob() { return smb1::ntlmChallenge(0x00808215, kDoubleChallenge, {0, 0, 0, 0}); }

// The double's side of a connect with extended security: NEGOTIATE (allowing
// maxMpxCount requests in flight), the two session set-ups, the tree connect.
inline std::vector<Smb1Step> connectScript(uint16_t maxMpxCount = 50) {
  smb1::Negotiate negotiate;
  negotiate.maxMpxCount = maxMpxCount;
  return {
      {0x72, {smb1::negotiateReply(negotiate)}},
      {0x73, {smb1::sessionSetupReply(com_tobrant::status::kMoreProcessingRequired, kUid, doubleChallengeBlob())}},
      {0x73, {smb1::sessionSetupReply(0, kUid, {})}},
      {0x75, {smb1::treeConnectReply(kUid, kTid)}},
  };
}

// An oplock break (LOCKING_ANDX sent by the server, MID 0xFFFF), framed.
inline smb1::Bytes oplockBreak() {
  smb1::Header h;
  h.command = 0x24;
  h.flags = 0x08;
  h.mid = 0xFFFF;
  return smb1::frame(smb1::message(h, smb1::Bytes(16, 0), {}));
}

// The command byte of each message (messages from their SMB header on).
inline std::vector<uint8_t> commandsOf(const std::vector<std::vector<uint8_t>>& messages) {
  std::vector<uint8_t> out;
  for (const auto& m : messages) out.push_back(m.at(4));
  return out;
}

}  // namespace halvio::test
