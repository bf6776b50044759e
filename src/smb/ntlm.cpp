/*
 * Computes the keys and responses of NTLM authentication, from the DES-based LM and NT forms to
 * the HMAC-MD5 based version 2. For version 2, the password's NT hash keys an HMAC over user and
 * domain, and the result keys a second HMAC over the server's challenge and the client's data.
 * lmv2Response and ntProofResponse both take that derived key, so one ntlmv2Hash result can serve
 * both. The functions share no mutable state; time and randomness enter only through
 * ntlmTimestampNow and makeClientChallenge.
 */
#include "smb/ntlm.h"

#include <openssl/rand.h>

#include <ctime>

#include "smb/message_buffer.h"
#include "smb/unicode_case.h"
#include "platform/text_conversions.h"

namespace com_tobrant::security {
namespace {

constexpr uint64_t kEpochDifference = 116444736000000000ULL;  // 1601 -> 1970 in 100 ns
// The fixed plaintext that lmHash encrypts under both halves of the password.
const uint8_t kKgs[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};

Bytes utf16le(const std::u16string& text) {
  Bytes out;
  appendUtf16(out, text);
  return out;
}

Bytes concat(const uint8_t* a, std::size_t an, const Bytes& b) {
  Bytes out(a, a + an);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

// Each output byte takes the next 7 key bits in its upper bits and leaves the lowest for parity.
// Input starting 0x41, 0x42 gives 0x40 first (one bit set, already odd), then 0xA0, which has two
// bits set and so becomes 0xA1.
detail::Block8 desKeyFrom7(const uint8_t* k) {
  detail::Block8 key = {
      k[0],
      static_cast<uint8_t>((k[0] << 7) | (k[1] >> 1)),
      static_cast<uint8_t>((k[1] << 6) | (k[2] >> 2)),
      static_cast<uint8_t>((k[2] << 5) | (k[3] >> 3)),
      static_cast<uint8_t>((k[3] << 4) | (k[4] >> 4)),
      static_cast<uint8_t>((k[4] << 3) | (k[5] >> 5)),
      static_cast<uint8_t>((k[5] << 2) | (k[6] >> 6)),
      static_cast<uint8_t>(k[6] << 1),
  };
  for (uint8_t& b : key) {
    b &= 0xFE;
    int ones = 0;
    for (int bit = 1; bit < 8; ++bit) ones += (b >> bit) & 1;
    if (ones % 2 == 0) b |= 1;  // odd parity
  }
  return key;
}

// The password is cut or zero-padded to 14 bytes, and each 7-byte half keys its own DES block.
// Only a to z are upper-cased; other bytes pass unchanged, so the result depends on the encoding
// the caller chose.
Hash16 lmHash(const std::string& password) {
  uint8_t key[14] = {};
  for (std::size_t i = 0; i < password.size() && i < sizeof key; ++i) {
    const char c = password[i];
    key[i] = static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  detail::Block8 magic;
  for (std::size_t i = 0; i < 8; ++i) magic[i] = kKgs[i];
  const detail::Block8 first = detail::desEncrypt(desKeyFrom7(key), magic);
  const detail::Block8 second = detail::desEncrypt(desKeyFrom7(key + 7), magic);
  Hash16 hash;
  for (std::size_t i = 0; i < 8; ++i) {
    hash[i] = first[i];
    hash[8 + i] = second[i];
  }
  return hash;
}

Hash16 ntHash(const std::wstring& password) {
  const Bytes bytes = utf16le(utf32ToUtf16(password));
  return detail::md4(bytes.data(), bytes.size());
}

std::array<uint8_t, 24> desl(const Hash16& hash, const Challenge& challenge) {
  // 16 hash bytes and 5 zeros make 21, enough for three 7-byte DES keys; the third key holds the
  // last two hash bytes and the zeros.
  uint8_t key[21] = {};
  for (std::size_t i = 0; i < hash.size(); ++i) key[i] = hash[i];
  std::array<uint8_t, 24> out;
  for (std::size_t k = 0; k < 3; ++k) {
    const detail::Block8 part = detail::desEncrypt(desKeyFrom7(key + 7 * k), challenge);
    for (std::size_t i = 0; i < 8; ++i) out[8 * k + i] = part[i];
  }
  return out;
}

std::array<uint8_t, 24> lmResponse(const std::string& password, const Challenge& challenge) {
  return desl(lmHash(password), challenge);
}

Hash16 hmacMd5(const Hash16& key, const Bytes& message) {
  uint8_t inner[64] = {};
  uint8_t outer[64] = {};
  // A 16-byte key is shorter than MD5's 64-byte block, so HMAC only zero-pads it and needs no step
  // to hash a long key first.
  for (std::size_t i = 0; i < key.size(); ++i) inner[i] = outer[i] = key[i];
  for (std::size_t i = 0; i < 64; ++i) {
    inner[i] ^= 0x36;
    outer[i] ^= 0x5C;
  }
  const Bytes innerInput = concat(inner, sizeof inner, message);
  const Hash16 innerDigest = detail::md5(innerInput.data(), innerInput.size());
  const Bytes outerInput = concat(outer, sizeof outer, Bytes(innerDigest.begin(), innerDigest.end()));
  return detail::md5(outerInput.data(), outerInput.size());
}

Hash16 ntlmv2Hash(const Bytes& domainUtf16le, const std::wstring& user, const std::wstring& password) {
  // Upper-cased as the server does it, whatever the process locale (the
  // program never sets one, so a locale's towupper would leave "jürgen"
  // half upper-cased, and a Turkish one would turn 'i' into U+0130).
  Bytes input = utf16le(com_tobrant::simpleUpperCase(utf32ToUtf16(user)));
  // The domain follows the user without a separator or case change, so its exact bytes, case
  // included, affect the key.
  input.insert(input.end(), domainUtf16le.begin(), domainUtf16le.end());
  return hmacMd5(ntHash(password), input);
}

uint64_t ntlmTimestamp(int64_t unixSeconds) {
  // One second is 10,000,000 intervals. Unsigned wrap-around still gives the right result just
  // before 1970: -1 yields 116444735990000000.
  return static_cast<uint64_t>(unixSeconds) * 10000000ULL + kEpochDifference;
}

uint64_t ntlmTimestampNow() { return ntlmTimestamp(static_cast<int64_t>(std::time(nullptr))); }

// The target info starts at offset 28, after the fixed fields, and four zero bytes follow it; an
// empty one gives a 32-byte blob.
Bytes ntlmv2Blob(const Bytes& targetInfo, const Challenge& clientChallenge, uint64_t timestamp) {
  Bytes blob;
  appendU8(blob, 1);
  appendU8(blob, 1);
  appendU16(blob, 0);
  appendU32(blob, 0);
  appendU64(blob, timestamp);
  appendBytes(blob, clientChallenge.data(), clientChallenge.size());
  appendU32(blob, 0);
  appendBytes(blob, targetInfo.data(), targetInfo.size());
  appendU32(blob, 0);
  return blob;
}

// The blob travels in clear behind its 16-byte proof because the server needs the same bytes to
// recompute the HMAC. The server's challenge is hashed in but not sent back.
Bytes ntProofResponse(const Hash16& key, const Bytes& blob, const Challenge& serverChallenge) {
  const Hash16 proof = hmacMd5(key, concat(serverChallenge.data(), serverChallenge.size(), blob));
  Bytes out(proof.begin(), proof.end());
  out.insert(out.end(), blob.begin(), blob.end());
  return out;
}

Bytes ntlmv2Response(const Bytes& domainUtf16le, const std::wstring& user, const std::wstring& password,
                     const Bytes& targetInfo, const Challenge& serverChallenge,
                     const Challenge& clientChallenge, uint64_t timestamp) {
  return ntProofResponse(ntlmv2Hash(domainUtf16le, user, password),
                         ntlmv2Blob(targetInfo, clientChallenge, timestamp), serverChallenge);
}

std::array<uint8_t, 24> lmv2Response(const Hash16& key, const Challenge& clientChallenge,
                                     const Challenge& serverChallenge) {
  const Bytes input = concat(serverChallenge.data(), serverChallenge.size(),
                             Bytes(clientChallenge.begin(), clientChallenge.end()));
  const Hash16 proof = hmacMd5(key, input);
  // 16 proof bytes and the 8 challenge bytes fill the same 24 bytes as an older LM response.
  std::array<uint8_t, 24> out;
  for (std::size_t i = 0; i < 16; ++i) out[i] = proof[i];
  for (std::size_t i = 0; i < 8; ++i) out[16 + i] = clientChallenge[i];
  return out;
}

Challenge makeClientChallenge() {
  Challenge challenge;
  // RAND_bytes returns 1 only on success; throwing otherwise keeps the uninitialised array from
  // being returned.
  if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) {
    throw security_exception("No random bytes for the client challenge");
  }
  return challenge;
}

std::size_t writeSecurityBuffer(Bytes& message, uint16_t length) {
  appendU16(message, length);
  appendU16(message, length);
  // An index, unlike a pointer, stays valid when later appends reallocate the vector.
  const std::size_t offsetPos = message.size();
  appendU32(message, 0);
  return offsetPos;
}

}  // namespace com_tobrant::security
