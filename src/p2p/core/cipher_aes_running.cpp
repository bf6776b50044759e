// Cipher 2: AES-128 CFB with a zero IV, one encryption and one decryption
// object per instance whose state runs on from call to call. Frames are
// padded with zero bytes to whole 16-byte blocks on encryption, so both ends
// stay in step as long as they process the same frames in the same order.
#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <array>
#include <new>

#include "p2p/core/cipher_padding.h"
#include "p2p/core/engines.h"

namespace {
// Named apart: the engines share a translation unit in unity builds.
namespace aes_running {

constexpr std::uint32_t kKeyBytes = 16;
constexpr std::uint32_t kBlockBytes = 16;

// The engine data: the zero IV every instance starts from.
struct aesdesc {
  std::array<CryptoPP::byte, kBlockBytes> zero_iv{};
};

struct Objects {
  CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption encryptor;
  CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption decryptor;
};

std::uint32_t keyBytes(const p2p_cipher_desc*) { return kKeyBytes; }

std::uint32_t outputSize(std::uint32_t n) { return p2p_padded_length(n, kBlockBytes); }

std::uint32_t encryptFrame(const std::uint8_t* in, std::uint32_t n, std::uint8_t* out, std::uint32_t room,
                           p2p_cipher* instance) {
  const std::uint32_t padded = outputSize(n);
  if (padded == 0 || room < padded || in == nullptr || out == nullptr) return 0;
  p2p_pad_copy(in, n, out, padded);
  static_cast<Objects*>(instance->state)->encryptor.ProcessData(out, out, padded);
  return padded;
}

std::uint32_t decryptFrame(const std::uint8_t* in, std::uint32_t n, std::uint8_t* out, std::uint32_t room,
                           p2p_cipher* instance) {
  if (n == 0 || room < n || in == nullptr || out == nullptr) return 0;
  static_cast<Objects*>(instance->state)->decryptor.ProcessData(out, in, n);
  return n;
}

p2p_cipher* makeInstance(const std::uint8_t* key, const p2p_cipher_desc* descriptor) {
  const auto* data = static_cast<const aesdesc*>(descriptor->data);
  try {
    auto* objects = new Objects();
    objects->encryptor.SetKeyWithIV(key, kKeyBytes, data->zero_iv.data());
    objects->decryptor.SetKeyWithIV(key, kKeyBytes, data->zero_iv.data());
    return new p2p_cipher{nullptr, outputSize, encryptFrame, decryptFrame, objects};
  } catch (...) {
    return nullptr;
  }
}

void releaseInstance(p2p_cipher* instance) {
  delete static_cast<Objects*>(instance->state);
  delete instance;
}

void releaseData(void* data) { delete static_cast<aesdesc*>(data); }

}  // namespace aes_running
}  // namespace

p2p_cipher_desc* aes_running_cfb_cipher_new(std::int32_t preference) {
  return new p2p_cipher_desc{2,
                             preference,
                             aes_running::keyBytes,
                             aes_running::makeInstance,
                             aes_running::releaseInstance,
                             new aes_running::aesdesc(),
                             aes_running::releaseData};
}
