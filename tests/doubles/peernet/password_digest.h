#pragma once

#include <openssl/sha.h>

#include <cstdio>
#include <string>

namespace halvio::test {

// The SHA-1 of text in lower-case hex: the password digest the peer-network
// service keeps for an account.
inline std::string sha1Hex(const std::string& text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  char hex[3];
  for (unsigned char byte : digest) {
    std::snprintf(hex, sizeof hex, "%02x", byte);
    out += hex;
  }
  return out;
}

}  // namespace halvio::test
