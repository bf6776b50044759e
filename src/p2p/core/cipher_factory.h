#pragma once

#include <cryptopp/cryptlib.h>

#include <cstddef>
#include <memory>

// Makes keyed block transformations of one block cipher: the engine data of
// cipher 1.
class CipherFactory {
 public:
  virtual ~CipherFactory() = default;
  virtual std::size_t block_bytes() const = 0;
  virtual std::size_t key_bytes() const = 0;
  // Keyed with key_bytes() bytes of key.
  virtual std::unique_ptr<CryptoPP::BlockTransformation> make_encryptor(const CryptoPP::byte* key) const = 0;
  virtual std::unique_ptr<CryptoPP::BlockTransformation> make_decryptor(const CryptoPP::byte* key) const = 0;
};

// A factory over an encryption and a decryption block cipher of Crypto++
// (for example DES_EDE3::Encryption and DES_EDE3::Decryption). A key length
// of 0 means the cipher's default.
template <class Encryption, class Decryption>
class FixedRoundsCipherFactory : public CipherFactory {
 public:
  explicit FixedRoundsCipherFactory(std::size_t key_length = 0)
      : key_length_(key_length == 0 ? static_cast<std::size_t>(Encryption::DEFAULT_KEYLENGTH) : key_length) {}

  std::size_t block_bytes() const override { return Encryption::BLOCKSIZE; }
  std::size_t key_bytes() const override { return key_length_; }
  std::unique_ptr<CryptoPP::BlockTransformation> make_encryptor(const CryptoPP::byte* key) const override {
    return std::make_unique<Encryption>(key, key_length_);
  }
  std::unique_ptr<CryptoPP::BlockTransformation> make_decryptor(const CryptoPP::byte* key) const override {
    return std::make_unique<Decryption>(key, key_length_);
  }

 private:
  std::size_t key_length_;
};
