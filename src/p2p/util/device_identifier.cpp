#include "p2p/util/device_identifier.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <fstream>
#include <sstream>

namespace {

// The application's key for the hash: every application derives its own
// identifier from the same machine identifier.
constexpr char kApplicationKey[] = "halvio peer node identifier";

}  // namespace

std::string deviceIdentifierFrom(const std::string& machine_id) {
  std::string id;
  for (char c : machine_id) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (id.size() != 32) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (HMAC(EVP_sha256(), kApplicationKey, sizeof kApplicationKey - 1,
           reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest, &digest_length) == nullptr ||
      digest_length < 16) {
    return {};
  }
  // A random-kind UUID (version 4, RFC 4122 variant) made of the first 16 bytes.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x40);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[digest[i] >> 4]);
    text.push_back(kDigits[digest[i] & 0x0F]);
  }
  return text;
}

std::string deviceIdentifier() {
  std::ifstream in("/etc/machine-id");
  if (!in) return {};
  std::ostringstream content;
  content << in.rdbuf();
  return deviceIdentifierFrom(content.str());
}
