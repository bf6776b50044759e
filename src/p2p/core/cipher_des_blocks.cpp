// Cipher 1: DES-EDE3 applied to each 8-byte block on its own; a last partial
// block is filled with zero bytes. The blocks come from the engine's
// CipherFactory.
#include <cryptopp/des.h>

#include <memory>

#include "p2p/core/cipher_factory.h"
#include "p2p/core/cipher_padding.h"
#include "p2p/core/engines.h"

namespace {
// Named apart: the engines share a translation unit in unity builds.
namespace des_blocks {

using DesFactory = FixedRoundsCipherFactory<CryptoPP::DES_EDE3::Encryption, CryptoPP::DES_EDE3::Decryption>;
constexpr std::uint32_t kBlockBytes = 8;

// Both directions are keyed from the same key; the instance owns this through its state pointer.
struct Blocks {
  std::unique_ptr<CryptoPP::BlockTransformation> encryptor;
  std::unique_ptr<CryptoPP::BlockTransformation> decryptor;
};

// Built with length 0, the factory reports the cipher's default of 24 bytes. The registry checks
// the caller's key against this before makeInstance reads it.
std::uint32_t keyBytes(const p2p_cipher_desc* descriptor) {
  return static_cast<std::uint32_t>(static_cast<const CipherFactory*>(descriptor->data)->key_bytes());
}

std::uint32_t outputSize(std::uint32_t n) { return p2p_padded_length(n, kBlockBytes); }

std::uint32_t encryptFrame(const std::uint8_t* in, std::uint32_t n, std::uint8_t* out, std::uint32_t room,
                           p2p_cipher* instance) {
  const std::uint32_t padded = outputSize(n);
  // The padded length is 0 for an empty frame and for one too long to round up in 32 bits. A
  // 13-byte frame needs room for 16.
  if (padded == 0 || room < padded || in == nullptr || out == nullptr) return 0;
  // The input is copied first and then encrypted in place, which is what lets in and out be the
  // same buffer.
  p2p_pad_copy(in, n, out, padded);
  const auto& encryptor = *static_cast<Blocks*>(instance->state)->encryptor;
  for (std::uint32_t at = 0; at < padded; at += kBlockBytes) encryptor.ProcessBlock(out + at);
  return padded;
}

std::uint32_t decryptFrame(const std::uint8_t* in, std::uint32_t n, std::uint8_t* out, std::uint32_t room,
                           p2p_cipher* instance) {
  // Only whole blocks can be decrypted: 16 bytes pass, 13 give 0. The returned length still counts
  // the zero fill, as nothing here records where the data ended.
  if (n == 0 || n % kBlockBytes != 0 || room < n || in == nullptr || out == nullptr) return 0;
  const auto& decryptor = *static_cast<Blocks*>(instance->state)->decryptor;
  // No state runs from block to block or call to call, so a lost frame does not disturb the next
  // one.
  for (std::uint32_t at = 0; at < n; at += kBlockBytes) decryptor.ProcessBlock(in + at, out + at);
  return n;
}

p2p_cipher* makeInstance(const std::uint8_t* key, const p2p_cipher_desc* descriptor) {
  const auto* factory = static_cast<const CipherFactory*>(descriptor->data);
  try {
    // Held by a unique_ptr so that a throw while either direction is being keyed frees what was
    // already built; the caller then sees null.
    auto blocks = std::make_unique<Blocks>();
    blocks->encryptor = factory->make_encryptor(key);
    blocks->decryptor = factory->make_decryptor(key);
    return new p2p_cipher{nullptr, outputSize, encryptFrame, decryptFrame, blocks.release()};
  } catch (...) {
    return nullptr;
  }
}

void releaseInstance(p2p_cipher* instance) {
  delete static_cast<Blocks*>(instance->state);
  delete instance;
}

void releaseData(void* data) { delete static_cast<CipherFactory*>(data); }

}  // namespace des_blocks
}  // namespace

p2p_cipher_desc* des_ede3_block_cipher_new(std::int32_t preference) {
  return new p2p_cipher_desc{1,
                             preference,
                             des_blocks::keyBytes,
                             des_blocks::makeInstance,
                             des_blocks::releaseInstance,
                             new des_blocks::DesFactory(0),
                             des_blocks::releaseData};
}
