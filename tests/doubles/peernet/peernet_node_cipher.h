#pragma once

// The far-end node's link ciphers, on OpenSSL's EVP interface (written here
// from the wire format, independently of the client's engines):
//
//   id  key  output for n bytes   transformation
//   1   24   n rounded up to 8    DES-EDE3 on each 8-byte block, the last one zero-filled
//   2   16   n rounded up to 16   AES-128 CFB (128-bit feedback), zero vector, state running
//                                 on from call to call (encryption and decryption apart)
//   3   16   n                    AES-128 CFB, vector = the key; every call starts afresh
//   4   24   n                    DES-EDE3 CFB (64-bit feedback), vector = the first 8 key
//                                 bytes; every call starts afresh
//
// One instance is used by one thread at a time (cipher 2 carries state).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace halvio::test {

class PeernetNodeCipher {
 public:
  // Key length of a cipher id; 0 for an unknown id.
  static std::size_t keyLength(int id);
  // An instance keyed with the first keyLength(id) bytes of key; null for an
  // unknown id or a key that is too short.
  static std::unique_ptr<PeernetNodeCipher> make(int id, const std::string& key);

  ~PeernetNodeCipher();
  PeernetNodeCipher(const PeernetNodeCipher&) = delete;
  PeernetNodeCipher& operator=(const PeernetNodeCipher&) = delete;

  int id() const { return id_; }
  // True when every call starts afresh (all but cipher 2): instances with the
  // same key then give the same bytes, whatever each has done before.
  bool startsAfresh() const { return id_ != 2; }
  // Another instance with the same cipher and key, in its starting state.
  std::unique_ptr<PeernetNodeCipher> another() const { return make(id_, key_); }
  std::size_t outputSize(std::size_t n) const;
  // The transformation's output (outputSize(in.size()) bytes).
  std::string encrypt(const std::string& in);
  // The input transformed back (as many bytes as came in); empty when it
  // cannot be (cipher 1: a length that is no multiple of 8).
  std::string decrypt(const std::string& in);

 private:
  struct Contexts;
  PeernetNodeCipher(int id, std::string key);
  std::string run(bool encrypting, const std::string& in);

  int id_;
  std::string key_;
  std::unique_ptr<Contexts> contexts_;
};

}  // namespace halvio::test
