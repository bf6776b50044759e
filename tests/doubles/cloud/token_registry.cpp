/*
 * Hands out numbered tokens and checks digests by hashing every issued token with the given time
 * stamp until one matches; tokens are not removed, so each stays valid for the registry's
 * lifetime.
 */
#include "doubles/cloud/token_registry.h"

#include <openssl/evp.h>

#include <cstdio>

namespace halvio::test {

std::string md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < length; ++i) {
    // Two digits keep leading zeros, so byte 10 becomes "0a" and a digest has 32 characters.
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

std::string TokenRegistry::issue() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string token = "lt" + std::to_string(next_++) + "x9Q";
  tokens_.insert(token);
  return token;
}

bool TokenRegistry::accepts(const std::string& digest, const std::string& timeStamp) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& token : tokens_)
    if (md5Hex(token + timeStamp) == digest) return true;
  return false;
}

int TokenRegistry::issued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(tokens_.size());
}

}  // namespace halvio::test
