// Frames and payloads of a peer link: TCP framing and unframing, the
// keep-alive pattern, and the ciphers' payloads with their trailer byte. The
// ciphertexts are checked against OpenSSL's EVP ciphers, an implementation
// apart from the engines under test.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "p2p/core/engine_registry.h"
#include "p2p/core/p2p_data_path.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks each layer on bytes that can be worked out by hand. Small builders make payloads, keys
// and expected outputs, and every test compares the functions under test with them. The framing
// tests feed reads one after another into the same partial buffer, so what one read leaves behind
// decides how the next is parsed. The cipher tests get their handles from a fixture that owns
// them, encrypt with one handle and decrypt with another opened from the same key. The state
// inside a handle matters: most tests open a new one per call, while the running cipher needs the
// same pair for all its frames.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Steps by 7 modulo 256. As 7 is odd, any 256 bytes in a row are all different, so a shifted or
// swapped byte shows up in a comparison.
Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// 24 bytes from 0xA0 to 0xB7, all different, so a cipher that took the wrong part of the key would
// give other ciphertext.
Bytes linkKey24() {
  Bytes key;
  for (int i = 0; i < 24; ++i) key.push_back(static_cast<std::uint8_t>(0xA0 + i));
  return key;
}

// One pass of an EVP cipher without padding (the engines pad themselves).
Bytes evp(const EVP_CIPHER* cipher, const Bytes& key, const Bytes* iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv != nullptr ? iv->data() : nullptr);
  // With padding off, a block mode such as ECB needs input in whole blocks, so the caller fills it
  // up first. CFB takes any length.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(in.size() + 32);
  int n = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  int tail = 0;
  EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// Joins the high four bits of the first ciphertext byte to the low four of the last and subtracts
// the result from 1, modulo 256. For 0x3A and 0x5C that is 1 - 0x3C = -59, kept as 0xC5.
std::uint8_t checkByte(std::uint8_t first, std::uint8_t last) {
  return static_cast<std::uint8_t>((1 - ((first & 0xF0) | (last & 0x0F))) & 0xFF);
}

// ---------------------------------------------------------------- framing

TEST(LinkFrames, KeepAliveIsRecognisedBareAndFramedOnly) {
  const Bytes framed = p2p_frame_wrap(Bytes{0xFF, 0xFF}.data(), 2);
  EXPECT_EQ(framed, (Bytes{0x00, 0x00, 0x02, 0xFF, 0xFF, 0x00}));
  struct Case {
    Bytes payload;
    bool keepalive;
  };
  // A framed keep-alive must match in length, markers and payload: the last two rows each change
  // one byte of the accepted frame, first the closing marker, then the announced length.
  const Case cases[] = {
      {{0xFF, 0xFF}, true},
      {{0x00, 0x00, 0x02, 0xFF, 0xFF, 0x00}, true},
      {{0xFF, 0xFF, 0xFF}, false},  // the punch of a UDP try
      {{0xFF, 0xFE}, false},
      {{0xFF}, false},
      {{0x00, 0x00, 0x02, 0xFF, 0xFF, 0x01}, false},
      {{0x00, 0x00, 0x03, 0xFF, 0xFF, 0x00}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.keepalive, p2p_is_keepalive(c.payload.data(), c.payload.size())) << c.payload.size();
}

TEST(LinkFrames, FrameCarriesTheLengthBigEndianBetweenMarkers) {
  // 0x1234 gives two different length bytes, so a swapped order cannot pass.
  const Bytes payload = pattern(0x1234);
  const Bytes frame = p2p_frame_wrap(payload.data(), payload.size());
  ASSERT_EQ(frame.size(), payload.size() + 4);
  EXPECT_EQ(frame[0], 0x00);
  EXPECT_EQ(frame[1], 0x12);
  EXPECT_EQ(frame[2], 0x34);
  EXPECT_EQ(Bytes(frame.begin() + 3, frame.end() - 1), payload);
  EXPECT_EQ(frame.back(), 0x00);
  // 0xFFFF is the most a two-byte length can announce. One byte more gives an empty result, not a
  // frame with a cut-off length.
  const Bytes largest = pattern(0xFFFF);
  EXPECT_EQ(p2p_frame_wrap(largest.data(), largest.size()).size(), 0xFFFFu + 4);
  const Bytes too_long = pattern(0x10000);
  EXPECT_TRUE(p2p_frame_wrap(too_long.data(), too_long.size()).empty());
}

// One scenario for the unframer. The deliveries and partial_after are compared once all reads are
// done, not after each.
struct UnframeCase {
  const char* name;
  std::vector<Bytes> reads;       // what each read of the link returns
  std::vector<Bytes> delivered;   // payloads handed on, in order
  std::size_t partial_after = 0;  // bytes kept for the next read
};

Bytes frameOf(const Bytes& payload) { return p2p_frame_wrap(payload.data(), payload.size()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Takes the half-open range from..to; to must not exceed the size of b.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

std::vector<UnframeCase> unframeCases() {
  const Bytes a = bytesOf("first frame");
  const Bytes b = bytesOf("second");
  const Bytes fa = frameOf(a);
  const Bytes fb = frameOf(b);
  // The frame begins 00 00 0B 'f'. If only its first byte were skipped, the high length byte would
  // pass for a marker and announce 0x0B66 = 2918 bytes, and the good frame behind it would be held
  // back.
  Bytes wrong_end = fa;
  wrong_end.back() = 0x7E;
  // No byte after the opening marker is zero, so once this frame is rejected nothing in the read
  // can start another one.
  Bytes huge_wrong_end = frameOf(Bytes(0xFFFF, 0x41));
  huge_wrong_end.back() = 0x41;
  const Bytes no_marker(5000, 0x41);
  return {
      {"two_frames_in_one_read", {cat({fa, fb})}, {a, b}, 0},
      {"frame_split_over_two_reads", {slice(fa, 0, 7), slice(fa, 7, fa.size())}, {a}, 0},
      {"header_split_after_one_byte", {slice(fb, 0, 1), slice(fb, 1, fb.size())}, {b}, 0},
      {"header_split_after_two_bytes", {cat({fa, slice(fb, 0, 2)}), slice(fb, 2, fb.size())}, {a, b}, 0},
      {"split_frame_waits", {cat({fa, slice(fb, 0, 5)})}, {a}, 5},
      {"garbage_before_a_marker_is_skipped", {cat({bytesOf("junk!"), fa})}, {a}, 0},
      {"wrong_closing_marker_skips_the_frame_whole", {cat({wrong_end, fb})}, {b}, 0},
      {"bytes_without_a_marker_are_dropped", {no_marker, fb}, {b}, 0},
      {"empty_frame", {Bytes{0, 0, 0, 0}}, {Bytes{}}, 0},
      {"largest_frame_over_many_reads",
       {slice(frameOf(Bytes(0xFFFF, 0x42)), 0, 3000), slice(frameOf(Bytes(0xFFFF, 0x42)), 3000, 0xFFFF + 4)},
       {Bytes(0xFFFF, 0x42)},
       0},
      {"oversize_frame_with_a_wrong_end_leaves_nothing", {cat({huge_wrong_end, no_marker})}, {}, 0},
  };
}

class LinkUnframe : public ::testing::TestWithParam<UnframeCase> {};

// Callback for p2p_unframe; user is the vector of payloads. Each payload is copied, so the results
// do not depend on the pointer after the call returns.
void collect(const std::uint8_t* payload, std::size_t length, void* user) {
  static_cast<std::vector<Bytes>*>(user)->emplace_back(payload, payload + length);
}

TEST_P(LinkUnframe, DeliversWholeFramesAndKeepsOnlyAFrameStart) {
  const UnframeCase& c = GetParam();
  Bytes partial;
  std::vector<Bytes> got;
  for (const Bytes& read : c.reads) {
    // The same partial goes into every read, which is how a frame cut in two is put together
    // again.
    p2p_unframe(partial, read.data(), read.size(), collect, &got);
    EXPECT_LT(partial.size(), P2P_PARTIAL_MAX);
    // Kept bytes must begin with a marker, since anything else could never grow into a frame.
    if (!partial.empty()) {
      EXPECT_EQ(partial[0], 0x00);
    }
  }
  EXPECT_EQ(got, c.delivered);
  EXPECT_EQ(partial.size(), c.partial_after);
}

// Names each test after its case, so case names must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LinkUnframe, ::testing::ValuesIn(unframeCases()),
                         [](const ::testing::TestParamInfo<UnframeCase>& tested) { return tested.param.name; });

// A stream of markers and huge announced lengths never makes the partial
// frame grow past the longest frame.
TEST(LinkFrames, PartialFrameStaysBelowTheLongestFrame) {
  Bytes partial;
  std::vector<Bytes> got;
  Bytes read(3000, 0xFF);
  // Every marker is followed by FF FF, announcing 65535 bytes, so the unframer has to gather about
  // 22 reads before it can judge a frame. The first closing byte falls at offset 2538 of the 22nd
  // read, which is 0xFF and not a marker.
  for (std::size_t i = 0; i < read.size(); i += 97) read[i] = 0x00;
  for (int i = 0; i < 200; ++i) {
    p2p_unframe(partial, read.data(), read.size(), collect, &got);
    ASSERT_LT(partial.size(), P2P_PARTIAL_MAX);
  }
}

// ---------------------------------------------------------------- ciphers

class LinkCipher : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, engine_registry_init(&registry_)); }
  void TearDown() override {
    // Handles are closed through the registry, so this must come before its cleanup.
    for (p2p_cipher* c : opened_) cipher_engine_close(&registry_, c);
    engine_registry_cleanup(&registry_);
  }
  // The fixture keeps the handle and closes it in TearDown; tests must not close it themselves.
  p2p_cipher* open(int id, const Bytes& key) {
    p2p_cipher* c = cipher_engine_open(&registry_, id, key.data(), key.size());
    opened_.push_back(c);
    return c;
  }
  Bytes encrypt(p2p_cipher* c, int id, const Bytes& frame) {
    return p2p_link_encrypt(c, id, frame.data(), frame.size());
  }
  bool decrypt(p2p_cipher* c, int id, const Bytes& payload, Bytes* out) {
    return p2p_link_decrypt(c, id, payload.data(), payload.size(), out);
  }
  engine_registry registry_;
  std::vector<p2p_cipher*> opened_;
};

// Cipher 1 pads to whole 8-byte blocks and says how much in its trailer digit.
TEST_F(LinkCipher, DesBlocksPadToEightAndNameThePadInTheTrailer) {
  const Bytes key = linkKey24();
  struct Case {
    std::size_t frame;
    std::size_t ciphertext;
    char trailer;
  };
  // The trailer is the number of zero bytes added: 60 needs 4 to reach 64, 9 needs 7 to reach 16,
  // and 1400 is already 175 blocks.
  for (const Case& c : {Case{60, 64, '4'}, Case{1400, 1400, '0'}, Case{9, 16, '7'}, Case{4, 8, '4'}}) {
    const Bytes frame = pattern(c.frame);
    const Bytes payload = encrypt(open(1, key), 1, frame);
    ASSERT_EQ(payload.size(), c.ciphertext + 1) << c.frame;
    EXPECT_EQ(payload.back(), c.trailer) << c.frame;
    Bytes padded = frame;
    padded.resize(c.ciphertext, 0);
    EXPECT_EQ(slice(payload, 0, c.ciphertext), evp(EVP_des_ede3_ecb(), key, nullptr, padded)) << c.frame;
    Bytes back;
    ASSERT_TRUE(decrypt(open(1, key), 1, payload, &back)) << c.frame;
    // The frame comes back without its padding, because the trailer tells how much to cut off.
    EXPECT_EQ(back, frame);
  }
}

TEST_F(LinkCipher, DesBlocksRefuseABadTrailerDigitOrLength) {
  const Bytes key = linkKey24();
  const Bytes payload = encrypt(open(1, key), 1, pattern(60));
  struct Case {
    const char* what;
    Bytes payload;
  };
  // A pad is at most 7 bytes, so '8' is the first digit out of range; '/' is the character just
  // below '0' and tests the lower bound.
  Bytes digit8 = payload;
  digit8.back() = '8';
  Bytes not_a_digit = payload;
  not_a_digit.back() = '/';
  Bytes short_block = slice(payload, 0, 20);
  short_block.push_back('0');
  const Case cases[] = {
      {"digit 8", digit8},
      {"not a digit", not_a_digit},
      {"pad longer than the data", Bytes{1, 2, 3, 4, '7'}},
      {"not whole blocks", short_block},
      {"trailer only", Bytes{'0'}},
      {"nothing", Bytes{}},
  };
  for (const Case& c : cases) {
    // Starts out non-empty, so the check below shows that a refusal also clears the output.
    Bytes out{9};
    EXPECT_FALSE(decrypt(open(1, key), 1, c.payload, &out)) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
  }
}

// Ciphers 3 and 4 keep the frame's length and append the check byte; a
// payload whose check byte does not match is dropped.
TEST_F(LinkCipher, CfbCiphersCarryTheCheckByteAndDropAFlippedEnd) {
  const Bytes key = linkKey24();
  const Bytes key16 = slice(key, 0, 16);
  const Bytes iv8 = slice(key, 0, 8);
  struct Case {
    int id;
    const EVP_CIPHER* cipher;
    Bytes evp_key;
    Bytes iv;
  };
  // Both take key and IV from the link key: cipher 3 uses its first 16 bytes as both, cipher 4
  // uses all 24 as the key and the first 8 as the IV.
  const Case cases[] = {{3, EVP_aes_128_cfb128(), key16, key16}, {4, EVP_des_ede3_cfb64(), key, iv8}};
  for (const Case& c : cases) {
    // 4 is shorter than a block of either cipher and 60 is not a whole number of blocks, so any
    // padding would change the payload's size.
    for (std::size_t n : {4u, 60u, 1400u}) {
      const Bytes frame = pattern(n, static_cast<std::uint8_t>(n));
      const Bytes payload = encrypt(open(c.id, key), c.id, frame);
      ASSERT_EQ(payload.size(), n + 1) << c.id << "/" << n;
      const Bytes ciphertext = slice(payload, 0, n);
      EXPECT_EQ(ciphertext, evp(c.cipher, c.evp_key, &c.iv, frame)) << c.id << "/" << n;
      EXPECT_EQ(payload.back(), checkByte(ciphertext.front(), ciphertext.back())) << c.id << "/" << n;
      Bytes back;
      ASSERT_TRUE(decrypt(open(c.id, key), c.id, payload, &back));
      EXPECT_EQ(back, frame);
      // In place: room for the frame is enough; a byte less gives nothing.
      Bytes room(n, 0);
      EXPECT_EQ(n, p2p_link_decrypt_into(open(c.id, key), c.id, payload.data(), payload.size(), room.data(), n));
      EXPECT_EQ(room, frame);
      EXPECT_EQ(0u, p2p_link_decrypt_into(open(c.id, key), c.id, payload.data(), payload.size(), room.data(), n - 1));

      Bytes flipped_trailer = payload;
      flipped_trailer.back() ^= 0xFF;
      EXPECT_FALSE(decrypt(open(c.id, key), c.id, flipped_trailer, &back)) << c.id << "/" << n;
      Bytes flipped_end = payload;
      // Changes the low four bits of the last ciphertext byte, which the check byte covers.
      flipped_end[n - 1] ^= 0xFF;
      EXPECT_FALSE(decrypt(open(c.id, key), c.id, flipped_end, &back)) << c.id << "/" << n;
    }
  }
}

// Cipher 2 runs on from frame to frame: both ends must see the same frames
// in the same order; its trailer is not read.
TEST_F(LinkCipher, RunningAesStaysInStepFrameAfterFrame) {
  const Bytes key = linkKey24();
  // Opened once for the whole loop: a new handle per frame would start the key stream again and
  // fail the comparison at the end.
  p2p_cipher* sender = open(2, key);
  p2p_cipher* receiver = open(2, key);
  Bytes all_plain;
  Bytes all_cipher;
  for (std::size_t n : {60u, 1400u, 17u}) {
    const Bytes frame = pattern(n, static_cast<std::uint8_t>(n));
    Bytes payload = encrypt(sender, 2, frame);
    // Rounds up to whole 16-byte blocks: 60 becomes 64, 1400 becomes 1408 and 17 becomes 32.
    const std::size_t padded = (n + 15) / 16 * 16;
    ASSERT_EQ(payload.size(), padded + 1);
    all_cipher.insert(all_cipher.end(), payload.begin(), payload.end() - 1);
    Bytes plain = frame;
    plain.resize(padded, 0);
    all_plain.insert(all_plain.end(), plain.begin(), plain.end());
    payload.back() = 'x';  // ignored
    Bytes back;
    ASSERT_TRUE(decrypt(receiver, 2, payload, &back));
    EXPECT_EQ(back, plain);  // the frame and its zero padding
  }
  const Bytes zero_iv(16, 0);
  // The three ciphertexts joined, 1504 bytes without trailers, must equal a single pass over the
  // joined plaintexts. That holds only if the cipher state carries over from one frame to the
  // next.
  EXPECT_EQ(all_cipher, evp(EVP_aes_128_cfb128(), slice(key, 0, 16), &zero_iv, all_plain));
}

TEST_F(LinkCipher, NothingToEncryptOrNoCipherGivesNothing) {
  const Bytes key = linkKey24();
  EXPECT_TRUE(encrypt(open(3, key), 3, Bytes{}).empty());
  EXPECT_TRUE(encrypt(nullptr, 3, pattern(10)).empty());
  Bytes out;
  EXPECT_FALSE(decrypt(nullptr, 3, pattern(10), &out));
  EXPECT_FALSE(decrypt(open(3, key), 3, Bytes{0x42}, &out));  // a trailer alone
}

}  // namespace
