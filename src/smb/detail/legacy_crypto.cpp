/*
 * Wraps OpenSSL's one-shot DES, MD4 and MD5 calls, returning each result by value and keeping no
 * state between calls.
 */
#include "smb/detail/legacy_crypto.h"

#include <openssl/des.h>
#include <openssl/md4.h>
#include <openssl/md5.h>

namespace com_tobrant::security::detail {

Block8 desEncrypt(const Block8& key, const Block8& block) {
  DES_cblock keyBlock;
  for (std::size_t i = 0; i < 8; ++i) keyBlock[i] = key[i];
  DES_key_schedule schedule;
  // The unchecked form tests neither parity nor weak keys, so a key derived from a password or
  // hash is not turned down for its value.
  DES_set_key_unchecked(&keyBlock, &schedule);
  DES_cblock in;
  DES_cblock out;
  for (std::size_t i = 0; i < 8; ++i) in[i] = block[i];
  DES_ecb_encrypt(&in, &out, &schedule, DES_ENCRYPT);
  Block8 result;
  for (std::size_t i = 0; i < 8; ++i) result[i] = out[i];
  return result;
}

Digest16 md4(const uint8_t* data, std::size_t size) {
  Digest16 digest;
  MD4(data, size, digest.data());
  return digest;
}

Digest16 md5(const uint8_t* data, std::size_t size) {
  Digest16 digest;
  MD5(data, size, digest.data());
  return digest;
}

}  // namespace com_tobrant::security::detail
