// Cipher 1: DES-EDE3 applied to each 8-byte block on its own; a last partial
// block is filled with zero bytes. The blocks come from the engine's
// CipherFactory.
#include <cryptopp/des.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "p2p/core/cipher_factory.h"
#include "p2p/core/engines.h"

namespace {

using DesFactory = FixedRoundsCipherFactory<CryptoPP::DES_EDE3::Encryption, CryptoPP::DES_EDE3::Decryption>;
constexpr std::uint32_t kBlock = 8;

struct State {
  std::unique_ptr<CryptoPP::BlockTransformation> encryptor;
  std::unique_ptr<CryptoPP::BlockTransformation> decryptor;
};

std::uint32_t keyLength(const p2p_cipher_desc* descriptor) {
  return static_cast<std::uint32_t>(static_cast<const CipherFactory*>(descriptor->data)->key_bytes());
}

std::uint32_t desBlocksOutputSize(std::uint32_t n) {
  return n > UINT32_MAX - (kBlock - 1) ? 0 : (n + kBlock - 1) / kBlock * kBlock;
}

std::uint32_t encrypt(const std::uint8_t* in, std::uint32_t n, std::uint8_t* out, std::uint32_t room,
                      p2p_cipher* instance) {
  const std::uint32_t padded = desBlocksOutputSize(n);
  if (padded == 0 || room < padded || in == nullptr || out == nullptr) return 0;
  std::memmove(out, in, n);
  std::fill(out + n, out + padded, 0);
  const auto& encryptor = *static_cast<State*>(instance->state)->encryptor;
  for (std::uint32_t at = 0; at < padded; at += kBlock) encryptor.ProcessBlock(out + at);
  return padded;
}

std::uint32_t decrypt(const std::uint8_t* in, std::uint32_t n, std::uint8_t* out, std::uint32_t room,
                      p2p_cipher* instance) {
  if (n == 0 || n % kBlock != 0 || room < n || in == nullptr || out == nullptr) return 0;
  const auto& decryptor = *static_cast<State*>(instance->state)->decryptor;
  for (std::uint32_t at = 0; at < n; at += kBlock) decryptor.ProcessBlock(in + at, out + at);
  return n;
}

p2p_cipher* newInstance(const std::uint8_t* key, const p2p_cipher_desc* descriptor) {
  const auto* factory = static_cast<const CipherFactory*>(descriptor->data);
  try {
    auto state = std::make_unique<State>();
    state->encryptor = factory->make_encryptor(key);
    state->decryptor = factory->make_decryptor(key);
    return new p2p_cipher{nullptr, desBlocksOutputSize, encrypt, decrypt, state.release()};
  } catch (...) {
    return nullptr;
  }
}

void freeInstance(p2p_cipher* instance) {
  delete static_cast<State*>(instance->state);
  delete instance;
}

void freeData(void* data) { delete static_cast<CipherFactory*>(data); }

}  // namespace

p2p_cipher_desc* des_ede3_block_cipher_new(std::int32_t preference) {
  return new p2p_cipher_desc{1, preference, keyLength, newInstance, freeInstance, new DesFactory(0), freeData};
}
