// Cipher 2: AES-128 CFB with a zero IV, one encryption and one decryption
// object per instance whose state runs on from call to call. Frames are
// padded with zero bytes to whole 16-byte blocks on encryption, so both ends
// stay in step as long as they process the same frames in the same order.
#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "p2p/core/engines.h"

namespace {

constexpr std::uint32_t kKey = 16;
constexpr std::uint32_t kBlock = 16;

// The engine data: the zero IV every instance starts from.
struct aesdesc {
  std::array<CryptoPP::byte, kBlock> zero_iv{};
};

struct State {
  CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption encryptor;
  CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption decryptor;
};

std::uint32_t keyLength(const p2p_cipher_desc*) { return kKey; }

std::uint32_t aesOutputSize(std::uint32_t n) {
  return n > UINT32_MAX - (kBlock - 1) ? 0 : (n + kBlock - 1) / kBlock * kBlock;
}

std::uint32_t encrypt(const std::uint8_t* in, std::uint32_t n, std::uint8_t* out, std::uint32_t room,
                      p2p_cipher* instance) {
  const std::uint32_t padded = aesOutputSize(n);
  if (padded == 0 || room < padded || in == nullptr || out == nullptr) return 0;
  std::memmove(out, in, n);
  std::fill(out + n, out + padded, 0);
  static_cast<State*>(instance->state)->encryptor.ProcessData(out, out, padded);
  return padded;
}

std::uint32_t decrypt(const std::uint8_t* in, std::uint32_t n, std::uint8_t* out, std::uint32_t room,
                      p2p_cipher* instance) {
  if (n == 0 || room < n || in == nullptr || out == nullptr) return 0;
  static_cast<State*>(instance->state)->decryptor.ProcessData(out, in, n);
  return n;
}

p2p_cipher* newInstance(const std::uint8_t* key, const p2p_cipher_desc* descriptor) {
  const auto* data = static_cast<const aesdesc*>(descriptor->data);
  try {
    auto* state = new State();
    state->encryptor.SetKeyWithIV(key, kKey, data->zero_iv.data());
    state->decryptor.SetKeyWithIV(key, kKey, data->zero_iv.data());
    return new p2p_cipher{nullptr, aesOutputSize, encrypt, decrypt, state};
  } catch (...) {
    return nullptr;
  }
}

void freeInstance(p2p_cipher* instance) {
  delete static_cast<State*>(instance->state);
  delete instance;
}

void freeData(void* data) { delete static_cast<aesdesc*>(data); }

}  // namespace

p2p_cipher_desc* aes_running_cfb_cipher_new(std::int32_t preference) {
  return new p2p_cipher_desc{2, preference, keyLength, newInstance, freeInstance, new aesdesc(), freeData};
}
