// The far-end node's own wire code: frames, the unframer, the four ciphers
// against known answers of `openssl enc`, the trailer bytes, key wrapping
// and the hello line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doubles/peernet/peernet_node_cipher.h"
#include "doubles/peernet/peernet_node_wire.h"

namespace halvio::test {
namespace {

// The check does not stop the test: text that is no hex is reported, and whatever was decoded into
// out is still returned.
std::string unhex(const std::string& text) {
  std::string out;
  EXPECT_TRUE(peernetUnhex(text, out)) << text;
  return out;
}

// Builds the string from a counted list, so that zero bytes stay in it; a C string literal would
// end at the first one.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

// The length is a multiple of neither 8 nor 16, so it shows the zero fill: ciphers 1 and 2 turn 44
// bytes into 48, ciphers 3 and 4 keep 44.
const std::string kFox = "The quick brown fox jumps over the lazy dog.";  // 44 bytes

// Byte i is seed + 7 * i modulo 256. As 7 is odd, 256 bytes in a row all differ, so a shifted or
// swapped byte shows up in a comparison.
std::string frameOf(std::size_t n, char seed) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(seed + i * 7);
  return out;
}

// A frame is a zero marker, the payload length in two bytes, the payload and a closing zero, so
// framing adds 4 bytes even to an empty payload. The payload of 0x1234 (4660) bytes is the case
// that needs the high length byte.
TEST(PeernetNodeWire, GoldenFrames) {
  struct Case {
    const char* name;
    std::string payload, framed;
  };
  const Case cases[] = {
      {"keep-alive", kPeernetKeepAlive, bytes({0x00, 0x00, 0x02, 0xFF, 0xFF, 0x00})},
      {"three bytes", "abc", bytes({0x00, 0x00, 0x03, 'a', 'b', 'c', 0x00})},
      {"empty", "", bytes({0x00, 0x00, 0x00, 0x00})},
      {"length high byte first", std::string(0x1234, 'z'), bytes({0x00, 0x12, 0x34}) + std::string(0x1234, 'z') + '\0'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.framed, peernetFrame(c.payload));
  }
  EXPECT_TRUE(peernetIsKeepAlive(kPeernetKeepAlive));
  // A keep-alive is recognised bare, as it travels on UDP, and inside its TCP frame. The size must
  // fit as well: one or three FF bytes are no keep-alive.
  EXPECT_TRUE(peernetIsKeepAlive(peernetFrame(kPeernetKeepAlive)));
  EXPECT_FALSE(peernetIsKeepAlive(std::string("\xff\xff\xff", 3)));
  EXPECT_FALSE(peernetIsKeepAlive(std::string("\xff", 1)));
}

// Each read is fed and drained before the next, so a frame cut in two has to survive in the
// unframer between calls. The counters are compared after the last read.
TEST(PeernetNodeWire, UnframerSplitsTheStream) {
  const std::string a = peernetFrame("first"), b = peernetFrame("second");
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> payloads;
    // Bytes still waiting in the unframer for the rest of their frame.
    std::size_t held;
    // dropped counts single bytes found outside a frame, skipped counts whole frames thrown away
    // for a wrong closing marker. The bytes of a skipped frame do not add to dropped.
    std::uint64_t dropped, skipped;
  };
  // The frame of "first" has 9 bytes (00 00 05, five letters, 00): a cut after 4 leaves one letter
  // in the first read, a cut after 2 separates the two length bytes. The frame of "second" has 10,
  // of which the waiting case feeds 5 and so holds 5.
  const Case cases[] = {
      {"two frames in one read", {a + b}, {"first", "second"}, 0, 0, 0},
      {"a frame split over two reads", {a.substr(0, 4), a.substr(4)}, {"first"}, 0, 0, 0},
      {"split inside the length", {a.substr(0, 2), a.substr(2) + b}, {"first", "second"}, 0, 0, 0},
      {"garbage before a marker", {"junk" + a}, {"first"}, 0, 4, 0},
      {"bytes without a marker", {"junk"}, {}, 0, 4, 0},
      {"wrong closing marker skipped whole", {bytes({0, 0, 2, 'x', 'y', 'Z'}) + b}, {"second"}, 0, 0, 1},
      {"an incomplete frame waits", {a + b.substr(0, 5)}, {"first"}, 5, 0, 0},
      {"keep-alive", {peernetFrame(kPeernetKeepAlive)}, {kPeernetKeepAlive}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeernetUnframer unframer;
    std::vector<std::string> got;
    for (const std::string& read : c.reads) {
      unframer.feed(read.data(), read.size());
      std::string payload;
      while (unframer.next(payload)) got.push_back(payload);
    }
    EXPECT_EQ(c.payloads, got);
    EXPECT_EQ(c.held, unframer.held());
    EXPECT_EQ(c.dropped, unframer.bytesDropped());
    EXPECT_EQ(c.skipped, unframer.framesSkipped());
  }
}

TEST(PeernetNodeWire, UnframerHoldsAtMostOneLongestFrame) {
  PeernetUnframer unframer;
  // The marker and the largest length two bytes can give, 65535.
  const std::string start = bytes({0x00, 0xFF, 0xFF});
  unframer.feed(start.data(), start.size());
  const std::string body(65535, 'q');
  unframer.feed(body.data(), body.size());
  std::string payload;
  // The payload is complete, but it is not handed out before its closing marker is there: 3 +
  // 65535 = 65538 bytes stay held, one short of the longest frame.
  EXPECT_FALSE(unframer.next(payload));
  EXPECT_EQ(65538u, unframer.held());
  unframer.feed("\x01", 1);  // not the closing marker: the whole frame goes
  EXPECT_FALSE(unframer.next(payload));
  EXPECT_EQ(0u, unframer.held());
  EXPECT_EQ(1u, unframer.framesSkipped());
}

// Known answers: `openssl enc -nopad` with the default wrapping key's first
// 16 (AES) or 24 (DES-EDE3) bytes as key, e.g. for cipher 3
//   openssl enc -aes-128-cfb -K 2b7e1516...4f3c -iv 2b7e1516...4f3c -nopad
// cipher 4: -des-ede3-cfb, -iv the first 8 key bytes; cipher 1: -des-ede3
// (ECB) on the input zero-filled to 48 bytes; cipher 2: -aes-128-cfb with a
// zero vector over two frames, each zero-filled to 48 bytes, as one stream.
TEST(PeernetNodeCipher, KnownAnswers) {
  const std::string key = peernetDefaultWrappingKey();
  // The one shared key serves every cipher, each taking the 16 or 24 bytes it needs from the
  // front.
  ASSERT_EQ(32u, key.size());
  struct Case {
    int id;
    const char* first;   // the first encryption of kFox
    const char* second;  // the second one
  };
  const char* c3 = "2b5df4f31ea07ec0104d8b92b0e4255a9e5f644a4acbddf52cf8f82194be7583975baec53a6018b5bd7aba17";
  const char* c4 = "35c6a732f3f3b6f93478d8ae5302968471ebd6ab75f0eecd7bdf80e035b7a0d64f4d764c9a2312965d78066b";
  const char* c1 =
      "1297bf398d7db865cf02cc8a7e35cdd2b14c3abff1d36515a9d862a2214d1b9e78e8502f9808ddf98476068a6e7b35d6";
  const char* c2 =
      "299f0e2c6bcdf0d055629235d66c3a4f5a36811f48b463d7c999558403b435cd66a52181d843779acca187582fd51bf7"
      "cfa35b31dbbc3110befe7296eae34b7440bcdf72dc7ccedc2133c0528e04f1e168535b1a76a37f7a7867595f1f39dcd7";
  // c2 holds both frames in one string: 48 bytes are 96 hex digits, so the second answer starts at
  // c2 + 96.
  const Case cases[] = {
      {3, c3, c3},  // every call starts from the key-derived vector
      {4, c4, c4},
      {1, c1, c1},
      {2, c2, c2 + 96},  // the state runs on: the second frame continues the stream
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Each direction has its own instance, because cipher 2 carries its state from one call to the
    // next. Both sides must therefore handle the frames in the same order, first and then second.
    auto encrypt = PeernetNodeCipher::make(c.id, key);
    auto decrypt = PeernetNodeCipher::make(c.id, key);
    ASSERT_TRUE(encrypt && decrypt);
    const std::string first = encrypt->encrypt(kFox);
    const std::string second = encrypt->encrypt(kFox);
    // For cipher 2 the pointer leads to both answers, so the string is cut after the 96 digits of
    // the first one.
    EXPECT_EQ(std::string(c.first, c.id == 2 ? 96 : std::string(c.first).size()), peernetHex(first));
    EXPECT_EQ(c.second, peernetHex(second));
    // Decrypting in the same order gives the frames back (with the zero fill).
    const std::string fill(encrypt->outputSize(kFox.size()) - kFox.size(), '\0');
    EXPECT_EQ(kFox + fill, decrypt->decrypt(first));
    EXPECT_EQ(kFox + fill, decrypt->decrypt(second));
  }
}

TEST(PeernetNodeCipher, KeyLengthsSizesAndUnknownIds) {
  struct Case {
    int id;
    std::size_t key, out9, out16, out60;
  };
  // Ciphers 1 and 2 round up to whole blocks (9 to 16, 60 to 64) and add nothing to a size that
  // already fits, such as 16. Ciphers 3 and 4 keep the size of their input.
  const Case cases[] = {{1, 24, 16, 16, 64}, {2, 16, 16, 16, 64}, {3, 16, 9, 16, 60}, {4, 24, 9, 16, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.key, PeernetNodeCipher::keyLength(c.id));
    // A key longer than needed is accepted; one byte less than the cipher's key length gives a
    // null pointer.
    auto cipher = PeernetNodeCipher::make(c.id, std::string(32, 'k'));
    ASSERT_TRUE(cipher);
    EXPECT_EQ(c.out9, cipher->outputSize(9));
    EXPECT_EQ(c.out16, cipher->outputSize(16));
    EXPECT_EQ(c.out60, cipher->outputSize(60));
    EXPECT_EQ(c.out60, cipher->encrypt(std::string(60, 'x')).size());
    EXPECT_FALSE(PeernetNodeCipher::make(c.id, std::string(c.key - 1, 'k')));  // too short a key
  }
  // Id 0 stands for a plain link in the node's tests: its key length is 0, and there is no cipher
  // object for it.
  for (int id : {0, 5, -1}) {
    EXPECT_EQ(0u, PeernetNodeCipher::keyLength(id));
    EXPECT_FALSE(PeernetNodeCipher::make(id, std::string(32, 'k')));
  }
  // Cipher 1 decrypts only whole blocks; 9 bytes come back with 7 zero bytes.
  auto des = PeernetNodeCipher::make(1, std::string(24, 'k'));
  // One instance can do both directions here because cipher 1 keeps no state between calls.
  const std::string nine = "123456789";
  const std::string sealed = des->encrypt(nine);
  EXPECT_EQ(16u, sealed.size());
  EXPECT_EQ(nine + std::string(7, '\0'), des->decrypt(sealed));
  // An input of 15 bytes is no whole number of 8-byte blocks, and the failure is reported as an
  // empty string.
  EXPECT_EQ("", des->decrypt(sealed.substr(0, 15)));
}

// Encrypted payloads: the cipher's output and the trailer byte.
TEST(PeernetNodeWire, SealedPayloadsAndTrailers) {
  const std::string key = peernetDefaultWrappingKey();
  struct Case {
    const char* name;
    int id;
    std::size_t frame;
    std::size_t sealed;  // output bytes before the trailer
    int trailer;         // the digit for cipher 1, -1 for the check byte, -2 for "not read"
  };
  // The digit of cipher 1 is the number of zero bytes filled in: 60 bytes grow to 64, giving '4';
  // 1400 is 175 blocks of 8, giving '0'; 1 byte grows to 8, giving '7'.
  const Case cases[] = {
      {"cipher 1, 60 bytes: 64 and '4'", 1, 60, 64, '4'},
      {"cipher 1, 1400 bytes: 1400 and '0'", 1, 1400, 1400, '0'},
      {"cipher 1, 1 byte: 8 and '7'", 1, 1, 8, '7'},
      {"cipher 3, 60 bytes", 3, 60, 60, -1},
      {"cipher 4, 1414 bytes", 4, 1414, 1414, -1},
      {"cipher 2, 60 bytes: 64", 2, 60, 64, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto send = PeernetNodeCipher::make(c.id, key);
    auto receive = PeernetNodeCipher::make(c.id, key);
    const std::string frame = frameOf(c.frame, 'a');
    const std::string sealed = peernetSeal(*send, frame);
    ASSERT_EQ(c.sealed + 1, sealed.size());
    const auto first = static_cast<std::uint8_t>(sealed.front());
    // The check byte is computed from the encrypted bytes, not from the frame. The last of them
    // stands at size - 2, since the trailer takes the final place.
    const auto last = static_cast<std::uint8_t>(sealed[sealed.size() - 2]);
    if (c.trailer >= 0) {
      EXPECT_EQ(c.trailer, sealed.back());
    }
    if (c.trailer == -1) {
      EXPECT_EQ(peernetCheckByte(first, last), static_cast<std::uint8_t>(sealed.back()));
    }
    std::string opened;
    ASSERT_TRUE(peernetOpen(*receive, sealed, opened));
    // The digit lets cipher 1 cut its fill off again. Cipher 2 has no such count, so its 60 bytes
    // come back as 64, with 4 zero bytes at the end.
    EXPECT_EQ(frame + std::string(c.id == 2 ? c.sealed - c.frame : 0, '\0'), opened);
  }
  // An empty frame gives an empty payload, not a trailer standing alone.
  EXPECT_EQ("", peernetSeal(*PeernetNodeCipher::make(3, key), ""));
}

TEST(PeernetNodeWire, CheckByteFormula) {
  // (1 - ((first & 0xF0) | (last & 0x0F))) mod 256
  EXPECT_EQ(1, peernetCheckByte(0x00, 0x00));
  // The low half of the last byte counts: 1 - 0x01 = 0.
  EXPECT_EQ(0, peernetCheckByte(0x00, 0x01));
  EXPECT_EQ(0x02, peernetCheckByte(0xFF, 0xFF));  // 1 - 0xFF
  // The high half of 0x9A and the low half of 0x3A make 0x9A again; 1 - 154 = -153, which is 103
  // or 0x67 modulo 256. The other two halves have no effect.
  EXPECT_EQ(0x67, peernetCheckByte(0x9A, 0x3A));  // 1 - 0x9A
}

TEST(PeernetNodeWire, PayloadsThatDoNotOpen) {
  const std::string key = peernetDefaultWrappingKey();
  auto aes = PeernetNodeCipher::make(3, key);
  auto des = PeernetNodeCipher::make(4, key);
  auto blocks = PeernetNodeCipher::make(1, key);
  const std::string frame = frameOf(60, 'q');
  struct Case {
    const char* name;
    // Borrowed from the unique_ptrs above, which outlive the cases.
    PeernetNodeCipher* cipher;
    std::string payload;
  };
  std::string flipped = peernetSeal(*aes, frame);
  flipped.back() = static_cast<char>(flipped.back() ^ 1);
  std::string flipped_des = peernetSeal(*des, frame);
  flipped_des.back() = static_cast<char>(flipped_des.back() ^ 0x80);
  std::string bad_digit = peernetSeal(*blocks, frame);
  // A fill is at most 7 bytes, so '8' is out of range; the right digit for 60 bytes is '4'.
  bad_digit.back() = '8';
  std::string letter = peernetSeal(*blocks, frame);
  letter.back() = 'a';
  // In the plain frame the last byte is read as the trailer. Its first byte is 0x71 and the one
  // before the trailer 0x07, so the check byte would have to be 1 - 0x77 = 0x8A, but 0x0E stands
  // there. A single byte leaves no data beside the trailer.
  const Case cases[] = {
      {"cipher 3, last byte flipped", aes.get(), flipped},
      {"cipher 4, last byte flipped", des.get(), flipped_des},
      {"cipher 1, digit 8", blocks.get(), bad_digit},
      {"cipher 1, no digit", blocks.get(), letter},
      {"cipher 1, not whole blocks", blocks.get(), std::string(15, 'x') + "0"},
      {"cipher 3, a plain frame", aes.get(), frame},
      {"one byte", aes.get(), "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string opened;
    EXPECT_FALSE(peernetOpen(*c.cipher, c.payload, opened));
  }
}

TEST(PeernetNodeWire, SessionKeysWrapWithTheSharedKey) {
  const std::string wrapping = peernetDefaultWrappingKey();
  const std::string key24 = unhex("000102030405060708090a0b0c0d0e0f1011121314151617");
  struct Case {
    int id;
    std::string key;
    const char* wrapped;  // openssl enc of the key with the shared key ("" unchecked)
  };
  const Case cases[] = {
      {3, key24.substr(0, 16), "7f3493d06bd011a47364e3ebd39e4575"},
      {4, key24, "61afc0118683d99db18067edc3361c01a4583a6cc08e2ea7"},
      {1, key24, "292289b328048863df4735c49614bcfe534811eecbb32c33"},
      {2, key24.substr(0, 16), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string wrapped = peernetWrapKey(c.id, wrapping, c.key);
    // An entry without a known answer is checked by the round trip below alone.
    if (*c.wrapped) {
      EXPECT_EQ(c.wrapped, peernetHex(wrapped));
    }
    // A wrapped key has no fill and no trailer, so it is as long as the key itself.
    EXPECT_EQ(c.key.size(), wrapped.size());
    std::string back;
    ASSERT_TRUE(peernetUnwrapKey(c.id, wrapping, wrapped, back));
    EXPECT_EQ(c.key, back);
    // Cutting 8 bytes leaves 8 of 16 or 16 of 24, less than the cipher's key length.
    EXPECT_FALSE(peernetUnwrapKey(c.id, wrapping, wrapped.substr(0, wrapped.size() - 8), back));  // too short
    EXPECT_FALSE(peernetUnwrapKey(c.id, wrapping, "", back));
  }
  // Another wrapping key unwraps to other bytes.
  std::string other;
  // The call succeeds although the wrapping key differs: a true result does not mean that the
  // right key came out.
  ASSERT_TRUE(peernetUnwrapKey(3, std::string(32, 'w'), peernetWrapKey(3, wrapping, key24.substr(0, 16)), other));
  EXPECT_NE(key24.substr(0, 16), other);
}

TEST(PeernetNodeWire, KeyFieldHex) {
  struct Case {
    const char* text;
    bool ok;
    std::string bytes;
  };
  // In "ab" with a line end, the line end is the odd third character and is ignored before anyone
  // asks whether it is a digit. Both letter cases are read, while peernetHex writes lower case.
  const Case cases[] = {
      {"00ff7f", true, bytes({0x00, 0xFF, 0x7F})},
      {"ABcd", true, bytes({0xAB, 0xCD})},
      {"abc", true, bytes({0xAB})},  // an odd last digit is ignored
      {"", true, ""},
      {"zz", false, ""},
      {"ab\n", true, bytes({0xAB})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    EXPECT_EQ(c.ok, peernetUnhex(c.text, out));
    if (c.ok) {
      EXPECT_EQ(c.bytes, out);
    }
  }
  EXPECT_EQ("00ff7f", peernetHex(bytes({0x00, 0xFF, 0x7F})));
}

TEST(PeernetNodeWire, HelloLines) {
  PeernetHello hello{"X", "phone", "02:ab:00:00:00:01", "0aff"};
  // The colons of the MAC are percent-encoded on the line, and parsing turns them back.
  EXPECT_EQ("username=X&peer=phone&peer_mac=02%3Aab%3A00%3A00%3A00%3A01&enc_key=0aff\n", peernetHelloLine(hello));
  // Empty fields are left out altogether, not sent as a name without a value.
  EXPECT_EQ("username=X&peer=phone\n", peernetHelloLine(PeernetHello{"X", "phone", "", ""}));

  struct Case {
    const char* name;
    std::string line;
    bool ok;
    PeernetHello parsed;
  };
  // The username is the one field a line must have; the others stay empty when they are missing.
  const Case cases[] = {
      {"all four", "username=phone&peer=X&peer_mac=02%3A00%3A00%3A00%3A00%3A09&enc_key=abcd\n", true,
       {"phone", "X", "02:00:00:00:00:09", "abcd"}},
      {"no key", "username=phone&peer=X\n", true, {"phone", "X", "", ""}},
      {"without a line end", "username=phone", true, {"phone", "", "", ""}},
      {"no username", "peer=X&enc_key=abcd\n", false, {}},
      {"empty", "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeernetHello parsed;
    ASSERT_EQ(c.ok, peernetParseHello(c.line, parsed));
    // After a refused line the fields of parsed are not looked at, so nothing is promised about
    // them.
    if (!c.ok) continue;
    EXPECT_EQ(c.parsed.username, parsed.username);
    EXPECT_EQ(c.parsed.peer, parsed.peer);
    EXPECT_EQ(c.parsed.peer_mac, parsed.peer_mac);
    EXPECT_EQ(c.parsed.enc_key, parsed.enc_key);
  }
}

}  // namespace
}  // namespace halvio::test
