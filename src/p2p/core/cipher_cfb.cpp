// Ciphers 3 (AES-128 CFB, the key as IV) and 4 (DES-EDE3 CFB, the first 8 key
// bytes as IV): every call starts afresh from the key, so the same frame
// always gives the same bytes.
#include <cryptopp/aes.h>
#include <cryptopp/des.h>
#include <cryptopp/modes.h>

#include <algorithm>
#include <array>
#include <new>

#include "p2p/core/engines.h"

namespace {

template <class Block, std::uint32_t kKey>
struct CfbEngine {
  using Key = std::array<std::uint8_t, kKey>;

  static std::uint32_t keyLength(const p2p_cipher_desc*) { return kKey; }
  static std::uint32_t outputSize(std::uint32_t n) { return n; }

  template <class Direction>
  static std::uint32_t run(const std::uint8_t* in, std::uint32_t n, std::uint8_t* out, std::uint32_t room,
                           p2p_cipher* instance) {
    if (n == 0) return 0;
    if (room < n || in == nullptr || out == nullptr) return 0;
    const Key& key = *static_cast<const Key*>(instance->state);
    try {
      // The IV is the first block of the key.
      Direction transform(key.data(), key.size(), key.data());
      transform.ProcessData(out, in, n);
      return n;
    } catch (...) {
      return 0;
    }
  }
  static std::uint32_t encrypt(const std::uint8_t* in, std::uint32_t n, std::uint8_t* out, std::uint32_t room,
                               p2p_cipher* instance) {
    return run<typename CryptoPP::CFB_Mode<Block>::Encryption>(in, n, out, room, instance);
  }
  static std::uint32_t decrypt(const std::uint8_t* in, std::uint32_t n, std::uint8_t* out, std::uint32_t room,
                               p2p_cipher* instance) {
    return run<typename CryptoPP::CFB_Mode<Block>::Decryption>(in, n, out, room, instance);
  }

  static p2p_cipher* newInstance(const std::uint8_t* key, const p2p_cipher_desc*) {
    auto* copy = new (std::nothrow) Key();
    if (copy == nullptr) return nullptr;
    std::copy(key, key + kKey, copy->begin());
    auto* instance = new (std::nothrow) p2p_cipher{nullptr, outputSize, encrypt, decrypt, copy};
    if (instance == nullptr) delete copy;
    return instance;
  }
  static void freeInstance(p2p_cipher* instance) {
    auto* key = static_cast<Key*>(instance->state);
    CryptoPP::SecureWipeBuffer(key->data(), key->size());
    delete key;
    delete instance;
  }

  static p2p_cipher_desc* make(std::int32_t id, std::int32_t preference) {
    return new p2p_cipher_desc{id, preference, keyLength, newInstance, freeInstance, nullptr, nullptr};
  }
};

}  // namespace

p2p_cipher_desc* aes_cfb_cipher_new(std::int32_t preference) {
  return CfbEngine<CryptoPP::AES, 16>::make(3, preference);
}

p2p_cipher_desc* des_ede3_cfb_cipher_new(std::int32_t preference) {
  return CfbEngine<CryptoPP::DES_EDE3, 24>::make(4, preference);
}
