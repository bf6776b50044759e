// Ciphers 3 (AES-128 CFB, the key as IV) and 4 (DES-EDE3 CFB, the first 8 key
// bytes as IV): every call starts afresh from the key, so the same frame
// always gives the same bytes. Each instance keeps one keyed encryption and
// one keyed decryption object and sets its IV again before every call: the
// same bytes as a new object per call, without the key schedule each time.
#include <cryptopp/aes.h>
#include <cryptopp/des.h>
#include <cryptopp/modes.h>

#include <algorithm>
#include <new>

#include "p2p/core/engines.h"

namespace {

template <class Block, std::uint32_t kKey>
struct CfbEngine {
  struct Objects {
    CryptoPP::byte key[kKey];
    typename CryptoPP::CFB_Mode<Block>::Encryption encryptor;
    typename CryptoPP::CFB_Mode<Block>::Decryption decryptor;
    ~Objects() { CryptoPP::SecureWipeBuffer(key, kKey); }
  };

  static std::uint32_t keyLength(const p2p_cipher_desc*) { return kKey; }
  static std::uint32_t outputSize(std::uint32_t n) { return n; }

  template <class Direction>
  static std::uint32_t run(Direction& transform, const CryptoPP::byte* iv, const std::uint8_t* in, std::uint32_t n,
                           std::uint8_t* out, std::uint32_t room) {
    if (n == 0) return 0;
    if (room < n || in == nullptr || out == nullptr) return 0;
    try {
      // The IV is the first block of the key, for every call.
      transform.Resynchronize(iv);
      transform.ProcessData(out, in, n);
      return n;
    } catch (...) {
      return 0;
    }
  }
  static std::uint32_t encrypt(const std::uint8_t* in, std::uint32_t n, std::uint8_t* out, std::uint32_t room,
                               p2p_cipher* instance) {
    auto* objects = static_cast<Objects*>(instance->state);
    return run(objects->encryptor, objects->key, in, n, out, room);
  }
  static std::uint32_t decrypt(const std::uint8_t* in, std::uint32_t n, std::uint8_t* out, std::uint32_t room,
                               p2p_cipher* instance) {
    auto* objects = static_cast<Objects*>(instance->state);
    return run(objects->decryptor, objects->key, in, n, out, room);
  }

  static p2p_cipher* newInstance(const std::uint8_t* key, const p2p_cipher_desc*) {
    try {
      auto* objects = new Objects();
      std::copy(key, key + kKey, objects->key);
      objects->encryptor.SetKeyWithIV(objects->key, kKey, objects->key);
      objects->decryptor.SetKeyWithIV(objects->key, kKey, objects->key);
      auto* instance = new (std::nothrow) p2p_cipher{nullptr, outputSize, encrypt, decrypt, objects};
      if (instance == nullptr) delete objects;
      return instance;
    } catch (...) {
      return nullptr;
    }
  }
  static void freeInstance(p2p_cipher* instance) {
    delete static_cast<Objects*>(instance->state);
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
