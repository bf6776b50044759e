// The shared percent-coding, base64 and hexadecimal-digit helpers, with the
// rules of each caller side by side where they differ.
#include <gtest/gtest.h>

#include <string>

#include "platform/base64.h"
#include "platform/hex_digits.h"
#include "platform/percent_coding.h"

namespace {

using halvio::BadEscape;
using halvio::PlusSign;

// A result of percentDecode: the decoded text, or kFails when it refuses.
const char* const kFails = "<fails>";

// Folds the success flag and the text into one string, so a table row can state either outcome.
// This works as long as no row expects the marker text itself as a decoded result.
std::string decoded(const std::string& text, halvio::PercentDecoding rules) {
  // Starts non-empty so that a decode that succeeds without writing the output, or that appends to
  // it, shows up as a mismatch, even for the empty input.
  std::string out = "left over";
  return halvio::percentDecode(text, out, rules) ? out : kFails;
}

TEST(PercentDecode, EachCallersRulesTable) {
  // Url::decode, the streaming server's request paths, the tunnel's form coding.
  const halvio::PercentDecoding url{PlusSign::literal, BadEscape::copied};
  const halvio::PercentDecoding requestPath{PlusSign::space, BadEscape::rejected};
  // The expected values show the form rule taking up to two characters after '%' and keeping the
  // digits before the first non-digit: "%4g!" gives byte 4 and "!", while "%%41" uses up "%4" as
  // value 0 and leaves "1".
  const halvio::PercentDecoding form{PlusSign::space, BadEscape::readAsFarAsDigits};
  struct Case {
    std::string text, asUrl, asRequestPath, asForm;
  };
  // Inputs with zero bytes in the expected text need an explicit length, since a plain literal
  // would end at the first zero.
  const Case cases[] = {
      {"", "", "", ""},
      {"plain", "plain", "plain", "plain"},
      {"%41%4a%4A", "AJJ", "AJJ", "AJJ"},
      {"a+b", "a+b", "a b", "a b"},
      {"%2B+%20", "++ ", "+  ", "+  "},
      {"a%00b", std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
      {"%C3%bc%ff", "\xC3\xBC\xFF", "\xC3\xBC\xFF", "\xC3\xBC\xFF"},
      // A '%' without two digits after it.
      {"%", "%", kFails, std::string("\0", 1)},
      {"100%", "100%", kFails, std::string("100\0", 4)},
      {"%4", "%4", kFails, "\x04"},
      {"%41%", "A%", kFails, std::string("A\0", 2)},
      {"%4g!", "%4g!", kFails, "\x04!"},
      {"%g4", "%g4", kFails, std::string("\0", 1)},
      {"%zz", "%zz", kFails, std::string("\0", 1)},
      {"% 4", "% 4", kFails, std::string("\0", 1)},
      {"%%41", "%A", kFails, std::string("\0" "1", 2)},
      {"%+41", "%+41", kFails, std::string("\0" "1", 2)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decoded(c.text, url), c.asUrl) << c.text;
    EXPECT_EQ(decoded(c.text, requestPath), c.asRequestPath) << c.text;
    EXPECT_EQ(decoded(c.text, form), c.asForm) << c.text;
  }
}

TEST(PercentDecode, ReplacesWhatOutHeld) {
  std::string out = "old";
  EXPECT_TRUE(halvio::percentDecode("new", out, {PlusSign::literal, BadEscape::copied}));
  EXPECT_EQ(out, "new");
}

// Letters and digits stay as they are even with an empty kept set. The first two rows swap the
// fates of '~' and '*', which differ only through that set.
TEST(PercentEncode, KeptBytesAndSpacesPerCaller) {
  struct Case {
    std::string text, kept;
    PlusSign plus;
    std::string encoded;
  };
  const Case cases[] = {
      // Url::encode: the unreserved bytes, a space like any other byte.
      {"a b+c/~*", "-._~", PlusSign::literal, "a%20b%2Bc%2F~%2A"},
      // url_encode: form coding, a space becomes '+'.
      {"a b+c/~*", "*-._", PlusSign::space, "a+b%2Bc%2F%7E*"},
      {std::string("\0\x7F\x80\xFF", 4), "-._~", PlusSign::literal, "%00%7F%80%FF"},
      {"AZaz09", "", PlusSign::space, "AZaz09"},
      {"", "-", PlusSign::space, ""},
      {"line\n", "", PlusSign::space, "line%0A"},
  };
  for (const Case& c : cases) EXPECT_EQ(halvio::percentEncode(c.text, c.kept, c.plus), c.encoded) << c.encoded;
}

TEST(PercentEncode, EveryByteDecodesBackUnderEitherRules) {
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    std::string back;
    // Decoding with rejected makes a malformed escape from the encoder fail here instead of being
    // copied through unnoticed.
    ASSERT_TRUE(halvio::percentDecode(halvio::percentEncode(one, "-._~", PlusSign::literal), back,
                                      {PlusSign::literal, BadEscape::rejected}));
    EXPECT_EQ(back, one) << b;
    // Here a space travels as '+' and a plus as "%2B"; were the plus left raw, it would come back
    // as a space. The earlier content of back is replaced by the decode.
    ASSERT_TRUE(halvio::percentDecode(halvio::percentEncode(one, "*-._", PlusSign::space), back,
                                      {PlusSign::space, BadEscape::rejected}));
    EXPECT_EQ(back, one) << b;
  }
}

TEST(HexDigitValue, EveryByte) {
  for (int b = 0; b < 256; ++b) {
    // Where char is signed, values from 128 up become negative here, and they must still give -1.
    const char c = static_cast<char>(b);
    int want = -1;
    if (b >= '0' && b <= '9') want = b - '0';
    if (b >= 'a' && b <= 'f') want = 10 + b - 'a';
    if (b >= 'A' && b <= 'F') want = 10 + b - 'A';
    EXPECT_EQ(halvio::hexDigitValue(c), want) << b;
  }
}

// Base64 written out bit by bit, as a second opinion on the encoder.
std::string base64BitByBit(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bits;
  for (char c : bytes)
    for (int k = 7; k >= 0; --k) bits.push_back((static_cast<unsigned char>(c) >> k & 1) ? '1' : '0');
  while (bits.size() % 6 != 0) bits.push_back('0');
  std::string out;
  // Six binary digits give an index from 0 to 63. For "f", 01100110 is padded to 011001 100000, so
  // 25 and 32 pick "Zg", and "==" fills the group of four.
  for (std::size_t i = 0; i < bits.size(); i += 6) out.push_back(kAlphabet[std::stoi(bits.substr(i, 6), nullptr, 2)]);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

TEST(Base64, Rfc4648VectorsAndEveryLengthAndByte) {
  const std::pair<const char*, const char*> rfc[] = {{"", ""},          {"f", "Zg=="},        {"fo", "Zm8="},
                                                     {"foo", "Zm9v"},   {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                     {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : rfc) EXPECT_EQ(halvio::encodeBase64(plain), encoded) << plain;

  // Every byte value, at every position of a group, and each remainder.
  std::string bytes;
  // As 7 is odd, i * 7 + 3 cut to eight bits takes each of the 256 values once, in scattered
  // order.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i * 7 + 3));
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    // Takes the tail, not the head: each longer length shifts the bytes by one place within their
    // groups of three, whereas a head would leave them in fixed places.
    const std::string part = bytes.substr(bytes.size() - length);
    EXPECT_EQ(halvio::encodeBase64(part), base64BitByBit(part)) << length;
  }
}

}  // namespace
