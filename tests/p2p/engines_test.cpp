// The encryption engines and their registry. Cipher vectors were computed
// with `openssl enc` (-aes-128-cfb, -des-ede3-cfb, -des-ede3 with -nopad) on
// the key 00 01 .. 17 and the IV each engine derives from it; SHA-1 vectors are
// those of RFC 3174.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/core/engine_registry.h"
#include "p2p/util/text_coding.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kFrame = "The quick brown fox jumps over the lazy dog!";  // 44 bytes

// Bytes 0 to 23, enough for the longest key. The ciphers that need 16 are opened with all 24 as
// well, so a longer key has to be accepted.
Bytes countingKey24() {
  Bytes key;
  for (int i = 0; i < 24; ++i) key.push_back(static_cast<std::uint8_t>(i));
  return key;
}

// The pointer is borrowed from the string and ends with it; a temporary is fine within the call it
// is passed to.
const std::uint8_t* data(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

class Engines : public ::testing::Test {
 protected:
  // If this fails, the test body is skipped, so tests can use the registry without checking it
  // again.
  void SetUp() override { ASSERT_EQ(engine_registry_init(&registry_), 0); }
  void TearDown() override { engine_registry_cleanup(&registry_); }

  // The caller closes the cipher before the test ends, because TearDown cleans up the registry it
  // was opened from. The key is a local that is gone on return, so the cipher must not depend on
  // the caller's bytes.
  p2p_cipher* open(int id) {
    const Bytes key = countingKey24();
    return cipher_engine_open(&registry_, id, key.data(), key.size());
  }
  // Sizes the buffer with output_size, since block ciphers write more than they read, then cuts
  // the result to the count returned. The cipher is also passed as the last argument: encrypt is a
  // plain function pointer and has no other way to reach its state.
  std::string encrypt(p2p_cipher* c, const std::string& in) {
    Bytes out(c->output_size(static_cast<std::uint32_t>(in.size())));
    const std::uint32_t n = c->encrypt(data(in), static_cast<std::uint32_t>(in.size()), out.data(),
                                       static_cast<std::uint32_t>(out.size()), c);
    return std::string(out.begin(), out.begin() + n);
  }
  // The input size is enough here, as decryption gives no more bytes than it takes. Zero padding
  // is not removed, and a refusal, which returns 0, shows as an empty string.
  std::string decrypt(p2p_cipher* c, const std::string& in) {
    Bytes out(in.size());
    const std::uint32_t n = c->decrypt(data(in), static_cast<std::uint32_t>(in.size()), out.data(),
                                       static_cast<std::uint32_t>(out.size()), c);
    return std::string(out.begin(), out.begin() + n);
  }

  engine_registry registry_;
};

TEST_F(Engines, RegistryOrderPreferencesAndKeyLengths) {
  std::vector<std::pair<int, int>> order;
  for (p2p_list_node* n = registry_.ciphers->head; n != nullptr; n = n->next) {
    auto* desc = static_cast<p2p_cipher_desc*>(n->data);
    order.emplace_back(desc->id, desc->preference);
  }
  // Pairs of id and preference in list order: the list is sorted by preference, not by id.
  EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{3, 1}, {4, 2}, {2, 3}, {1, 4}}));
  ASSERT_NE(registry_.encoders->head, nullptr);
  EXPECT_EQ(static_cast<p2p_encoder_desc*>(registry_.encoders->head->data)->id, 0);
  EXPECT_EQ(cipher_key_length(&registry_, 3), 16u);
  EXPECT_EQ(cipher_key_length(&registry_, 4), 24u);
  EXPECT_EQ(cipher_key_length(&registry_, 2), 16u);
  EXPECT_EQ(cipher_key_length(&registry_, 1), 24u);
}

TEST_F(Engines, UnknownIdsAndShortKeysAreRefused) {
  const Bytes key = countingKey24();
  for (int id : {0, 5, -1, 99}) {
    EXPECT_EQ(cipher_engine_open(&registry_, id, key.data(), key.size()), nullptr) << id;
    EXPECT_EQ(cipher_key_length(&registry_, id), 0u) << id;
  }
  // Ciphers and encoders are looked up separately: 1 to 4 are cipher ids and open no encoder, just
  // as 0, the encoder's id, opens no cipher above.
  for (int id : {1, 2, 3, 4}) EXPECT_EQ(enc_engine_open(&registry_, id, nullptr), nullptr) << id;
  // One byte short of the 24 and 16 that these ciphers need, followed by a null key with a
  // sufficient length.
  EXPECT_EQ(cipher_engine_open(&registry_, 1, key.data(), 23), nullptr);
  EXPECT_EQ(cipher_engine_open(&registry_, 3, key.data(), 15), nullptr);
  EXPECT_EQ(cipher_engine_open(&registry_, 3, nullptr, 16), nullptr);
}

TEST_F(Engines, EachCipherOpensByIdAndMatchesOpenssl) {
  struct Case {
    int id;
    std::string golden_hex;
  };
  // The frame has 44 bytes. The ids 3 and 4 keep that length, which makes 88 hex digits; 1 and 2
  // fill up to whole blocks, 48 bytes or 96 digits.
  const Case cases[] = {
      {3, "5efc6e95301b99269ae3f62aa924847ad5df2269f7ab86138cf231166f472d89c1ccbffeb781ce0a3348785a"},
      {4, "0c8541af0683d8fd3a6085c011e990b7b1d26a5bc7c29cea0b03c72480f72aeac786155d956736ee85866135"},
      {1, "1769dcad83ebde934f5e6af96c5b12d3a2566b52395e5bb7c3115273951d73811699f27d4d02485ffbde59aa6c70d1f6"},
      {2, "92c95e17f6fa32e1046fe310cebfb6590c2ffa76c3c46734aedb0c5c13e77c34897abc38898a48bb46197be1851d85b9"},
  };
  for (const Case& c : cases) {
    p2p_cipher* cipher = open(c.id);
    ASSERT_NE(cipher, nullptr) << c.id;
    EXPECT_EQ(cipher->descriptor->id, c.id);
    const std::string sealed = encrypt(cipher, kFrame);
    EXPECT_EQ(hex_encode(sealed.data(), sealed.size()), c.golden_hex) << c.id;
    cipher_engine_close(&registry_, cipher);
  }
}

TEST_F(Engines, CfbCiphersKeepTheLengthAndStartAfreshEachCall) {
  for (int id : {3, 4}) {
    p2p_cipher* cipher = open(id);
    EXPECT_EQ(cipher->output_size(13), 13u);
    // The reference for the rest of the loop: every later call on this instance must reproduce it
    // or a prefix of it.
    const std::string first = encrypt(cipher, kFrame);
    EXPECT_EQ(first.size(), kFrame.size());
    EXPECT_EQ(encrypt(cipher, kFrame), first) << id;
    EXPECT_EQ(decrypt(cipher, first), kFrame) << id;
    // One instance serves frame after frame: frames of every length, block
    // remainders included, each start from the key-derived vector (so a
    // prefix of the frame gives the same prefix of the output) whatever the
    // call before left behind.
    for (std::size_t n : {1u, 5u, 16u, 17u, 44u, 9u, 44u}) {
      EXPECT_EQ(encrypt(cipher, kFrame.substr(0, n)), first.substr(0, n)) << id << " " << n;
      EXPECT_EQ(decrypt(cipher, first.substr(0, n)), kFrame.substr(0, n)) << id << " " << n;
    }
    cipher_engine_close(&registry_, cipher);
  }
}

TEST_F(Engines, RunningAesStateAdvancesAcrossFramesOnBothEnds) {
  // Each end needs an instance of its own, since a call moves the state on. The receiver has to
  // decrypt the frames in the order they were sent; a skipped or swapped frame would put it out of
  // step.
  p2p_cipher* sender = open(2);
  p2p_cipher* receiver = open(2);
  const std::string first = encrypt(sender, kFrame);
  const std::string second = encrypt(sender, kFrame);
  EXPECT_EQ(first.size(), 48u);
  EXPECT_NE(first, second);
  // The second frame continues openssl's stream over both padded frames.
  EXPECT_EQ(hex_encode(second.data(), second.size()),
            "9362339c275ffe5427ca89abe51fbcb54048ba958ee3d70e5759cb30c72e3c2ddd14f5a9ab3b88969431e60aff9ce59d");
  // 44 bytes are filled with 4 zeros to reach 48. The receiver gets them back as data, so the true
  // length has to be known by other means.
  const std::string padded = kFrame + std::string(4, '\0');
  EXPECT_EQ(decrypt(receiver, first), padded);
  EXPECT_EQ(decrypt(receiver, second), padded);
  cipher_engine_close(&registry_, sender);
  cipher_engine_close(&registry_, receiver);
}

TEST_F(Engines, DesBlocksPadWithZerosAndRefuseOddLengths) {
  p2p_cipher* cipher = open(1);
  const std::string nine = "123456789";
  // 9 bytes take two blocks of 8. After decryption the other 7 bytes are zeros.
  EXPECT_EQ(cipher->output_size(9), 16u);
  const std::string sealed = encrypt(cipher, nine);
  EXPECT_EQ(hex_encode(sealed.data(), sealed.size()), "59b7c4a9b756ddd15eb7e5846945ae6c");
  EXPECT_EQ(decrypt(cipher, sealed), nine + std::string(7, '\0'));
  // 15 is not a multiple of 8, so the call returns 0 instead of opening the one whole block.
  EXPECT_EQ(decrypt(cipher, sealed.substr(0, 15)), "");
  cipher_engine_close(&registry_, cipher);
}

TEST_F(Engines, TooSmallOutputIsRefusedNotOverrun) {
  for (int id : {1, 2, 3, 4}) {
    p2p_cipher* cipher = open(id);
    // The filler shows whether anything was written: a refused call must leave the buffer
    // untouched, not partly filled.
    Bytes out(8, 0xEE);
    // 9 bytes need 9 in the ciphers that keep the length and 16 in those that pad, so 8 is too
    // small for all four.
    EXPECT_EQ(cipher->encrypt(data(kFrame), 9, out.data(), 8, cipher), 0u) << id;
    EXPECT_EQ(cipher->decrypt(data(kFrame), 16, out.data(), 8, cipher), 0u) << id;
    EXPECT_EQ(out, Bytes(8, 0xEE)) << id;
    cipher_engine_close(&registry_, cipher);
  }
}

TEST_F(Engines, InPlaceTransformation) {
  for (int id : {1, 2, 3, 4}) {
    p2p_cipher* cipher = open(id);
    // A second instance plays the other end, because id 2 carries state from call to call.
    p2p_cipher* peer = open(id);
    Bytes buffer(64, 0);
    std::copy(kFrame.begin(), kFrame.end(), buffer.begin());
    // Source and destination are the same memory. The 64 bytes leave room for the padded 48.
    const std::uint32_t sealed = cipher->encrypt(buffer.data(), 44, buffer.data(), 64, cipher);
    ASSERT_GT(sealed, 0u) << id;
    const std::uint32_t opened = peer->decrypt(buffer.data(), sealed, buffer.data(), 64, peer);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 44), kFrame) << id;
    // The padding counts as opened data: 48 for ids 1 and 2, 44 for 3 and 4.
    EXPECT_EQ(opened, sealed) << id;
    cipher_engine_close(&registry_, cipher);
    cipher_engine_close(&registry_, peer);
  }
}

TEST_F(Engines, Sha1EncoderMatchesRfc3174) {
  struct Case {
    std::string input;
    const char* digest;
  };
  std::string million_a(1000000, 'a');
  // Ten times 64 characters, so the input ends exactly on a SHA-1 block boundary.
  std::string repeated;
  for (int i = 0; i < 10; ++i) repeated += "0123456701234567012345670123456701234567012345670123456701234567";
  const Case cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {million_a, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {repeated, "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  p2p_encoder* encoder = enc_engine_open(&registry_, 0, nullptr);
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(encoder->descriptor->id, 0);
  // Two hex digits for each of the 20 digest bytes. The terminator is not included, which is why
  // the buffer below has 41.
  EXPECT_EQ(encoder->output_size(3), 40u);
  for (const Case& c : cases) {
    char out[41];
    // Returns 0 on success, unlike the ciphers, where 0 means a refusal.
    ASSERT_EQ(encoder->encrypt(data(c.input), static_cast<std::uint32_t>(c.input.size()), out, sizeof out, encoder), 0);
    EXPECT_STREQ(out, c.digest);  // the context is reused call after call
  }
  // Holds the digits but not the terminator, so it is refused.
  char small[40];
  EXPECT_EQ(encoder->encrypt(data("abc"), 3, small, sizeof small, encoder), -1);
  enc_engine_close(&registry_, encoder);
}

}  // namespace
