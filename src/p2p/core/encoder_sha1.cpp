// Encoder 0: SHA-1 of the input as 40 lower-case hexadecimal characters.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "p2p/core/engines.h"
#include "p2p/util/text_coding.h"

namespace {
// Named apart: the engines share a translation unit in unity builds.
namespace sha1_hex {

constexpr std::uint32_t kDigestText = 40;

// The size is the same for any input and leaves out the terminating zero, so callers add one byte.
std::uint32_t digestTextSize(std::uint32_t) { return kDigestText; }

int encode(const std::uint8_t* in, std::uint32_t n, char* out, std::size_t out_room, p2p_encoder* instance) {
  auto* context = static_cast<EVP_MD_CTX*>(instance->state);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The arguments are checked before any hashing. A null input is accepted only with n = 0, which
  // yields the digest of empty input. Initialising the context again on each call lets one
  // instance encode many inputs, whatever state the last call left.
  if (out == nullptr || out_room < kDigestText + 1 || (in == nullptr && n > 0) ||
      EVP_DigestInit_ex(context, EVP_sha1(), nullptr) != 1 || EVP_DigestUpdate(context, in, n) != 1 ||
      EVP_DigestFinal_ex(context, digest, &length) != 1 || length != 20) {
    std::puts("Could not get result");
    return -1;
  }
  const std::string text = hex_encode(digest, length);
  // The extra byte copies the terminating zero of the string.
  std::memcpy(out, text.c_str(), kDigestText + 1);
  return 0;
}

// The argument is ignored; the instance owns the context until releaseInstance.
p2p_encoder* makeInstance(void*) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return nullptr;
  return new p2p_encoder{nullptr, digestTextSize, encode, context};
}

void releaseInstance(p2p_encoder* instance) {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(instance->state));
  delete instance;
}

}  // namespace sha1_hex
}  // namespace

p2p_encoder_desc* sha1_hex_encoder_new(std::int32_t preference) {
  return new p2p_encoder_desc{0, preference, sha1_hex::makeInstance, sha1_hex::releaseInstance, nullptr};
}
