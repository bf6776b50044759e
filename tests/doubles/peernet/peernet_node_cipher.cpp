/*
 * Encrypts and decrypts byte strings with one of four OpenSSL ciphers, picked by an id from 1 to
 * 4. The factory returns null for an unknown id or a short key; otherwise the constructor keys one
 * context per direction, which later calls reuse. Ciphers 1, 3 and 4 treat each call on its own,
 * but cipher 2 carries its chaining state onward, so its messages must be decrypted in the order
 * they were encrypted.
 */
#include "doubles/peernet/peernet_node_cipher.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace halvio::test {
namespace {

const EVP_CIPHER* nodeAlgorithm(int id) {
  switch (id) {
    case 1: return EVP_des_ede3_ecb();
    case 2:
    case 3: return EVP_aes_128_cfb128();
    case 4: return EVP_des_ede3_cfb64();
    default: return nullptr;
  }
}

std::size_t nodeBlockOf(int id) { return id == 1 ? 8 : id == 2 ? 16 : 1; }

}  // namespace

struct PeernetNodeContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using PeernetNodeContext = std::unique_ptr<EVP_CIPHER_CTX, PeernetNodeContextFree>;

// Two contexts keep cipher 2's chaining state for one direction from being disturbed by calls in
// the other.
struct PeernetNodeCipher::Contexts {
  PeernetNodeContext encrypt{EVP_CIPHER_CTX_new()};
  PeernetNodeContext decrypt{EVP_CIPHER_CTX_new()};
};

std::size_t PeernetNodeCipher::keyLength(int id) {
  switch (id) {
    case 2:
    case 3: return 16;
    case 1:
    case 4: return 24;
    default: return 0;
  }
}

std::unique_ptr<PeernetNodeCipher> PeernetNodeCipher::make(int id, const std::string& key) {
  const std::size_t length = keyLength(id);
  // A longer key is cut, not refused: from 24 bytes, cipher 3 uses the first 16.
  if (length == 0 || key.size() < length) return nullptr;
  return std::unique_ptr<PeernetNodeCipher>(new PeernetNodeCipher(id, key.substr(0, length)));
}

PeernetNodeCipher::PeernetNodeCipher(int id, std::string key)
    : id_(id), key_(std::move(key)), contexts_(std::make_unique<Contexts>()) {
  if (!contexts_->encrypt || !contexts_->decrypt) throw std::runtime_error("node cipher: no EVP context");
  const auto* k = reinterpret_cast<const unsigned char*>(key_.data());
  const std::string zero(16, '\0');
  // Every cipher is keyed once. Ciphers 3 and 4 start afresh in every call:
  // run() sets their vector (the key's first block) again each time.
  const unsigned char* iv = nullptr;
  if (id_ == 2) iv = reinterpret_cast<const unsigned char*>(zero.data());
  if (id_ == 3 || id_ == 4) iv = k;
  if (EVP_EncryptInit_ex(contexts_->encrypt.get(), nodeAlgorithm(id_), nullptr, k, iv) != 1 ||
      EVP_DecryptInit_ex(contexts_->decrypt.get(), nodeAlgorithm(id_), nullptr, k, iv) != 1)
    throw std::runtime_error("node cipher: keying failed");
  // run() never calls a Final function, so with padding on, ECB decryption would hold back its
  // last block.
  EVP_CIPHER_CTX_set_padding(contexts_->encrypt.get(), 0);
  EVP_CIPHER_CTX_set_padding(contexts_->decrypt.get(), 0);
}

PeernetNodeCipher::~PeernetNodeCipher() = default;

std::size_t PeernetNodeCipher::outputSize(std::size_t n) const {
  const std::size_t block = nodeBlockOf(id_);
  // Rounds up to whole blocks: 13 bytes become 16 for ciphers 1 and 2 and stay 13 for 3 and 4; 0
  // stays 0.
  return (n + block - 1) / block * block;
}

std::string PeernetNodeCipher::run(bool encrypting, const std::string& in) {
  EVP_CIPHER_CTX* context = encrypting ? contexts_->encrypt.get() : contexts_->decrypt.get();
  if (id_ == 3 || id_ == 4) {
    // The vector is the key's first block: 16 bytes for AES, 8 for DES-EDE3;
    // the key stays as it was set (no key schedule per call).
    const auto* k = reinterpret_cast<const unsigned char*>(key_.data());
    // The -1 keeps the direction the context was first set up with.
    if (EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, k, -1) != 1)
      throw std::runtime_error("node cipher: keying failed");
  }
  std::string out(in.size(), '\0');
  int written = 0;
  if (!in.empty() &&
      EVP_CipherUpdate(context, reinterpret_cast<unsigned char*>(&out[0]), &written,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1)
    throw std::runtime_error("node cipher: transformation failed");
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string PeernetNodeCipher::encrypt(const std::string& in) {
  // The zero fill is not removed by decrypt(), so the caller must know the real length.
  std::string padded = in;
  padded.resize(outputSize(in.size()), '\0');
  return run(true, padded);
}

std::string PeernetNodeCipher::decrypt(const std::string& in) {
  // ECB would buffer a partial block inside the context and shift the next call's data, so such
  // input yields an empty string.
  if (id_ == 1 && in.size() % 8 != 0) return {};
  return run(false, in);
}

}  // namespace halvio::test
