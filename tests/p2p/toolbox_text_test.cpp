// Key/value messages, form URL coding, base64, hexadecimal and the string
// helpers of the core.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "p2p/util/kv.h"
#include "p2p/util/str_util.h"
#include "p2p/util/text_coding.h"
#include "peers/child_process.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the parsed pairs into plain strings so that a whole result can be compared at once.
// kv_clear has to run before list_free, because a list does not own its data and the pairs would
// be left behind.
Pairs parse(const std::string& text) {
  p2p_list* list = list_new();
  kv_parse(list, text);
  Pairs out;
  for (p2p_list_node* n = list->head; n != nullptr; n = n->next) {
    // The list stores untyped pointers; the cast holds because kv_parse alone filled this list.
    auto* pair = static_cast<kv_pair*>(n->data);
    out.emplace_back(pair->key, pair->value);
  }
  kv_clear(list);
  list_free(list);
  return out;
}

TEST(KeyValueMessage, ParseTable) {
  struct Case {
    const char* name;
    std::string text;
    Pairs expected;
  };
  // Parts are split at "&" and "=" before they are decoded: in "msg=hello+world%26more&k%3D=v" the
  // coded "&" stays inside the first value and the coded "=" becomes part of the second key.
  const Case cases[] = {
      {"line with CRLF", "command=5&peer=abc\r\n", {{"command", "5"}, {"peer", "abc"}}},
      {"no line end", "command=5&peer=abc", {{"command", "5"}, {"peer", "abc"}}},
      {"no equals at all", "command", {}},
      {"last part without equals dropped", "a=1&b", {{"a", "1"}}},
      {"empty value kept", "a=&b=2", {{"a", ""}, {"b", "2"}}},
      {"value empty at the very end", "a=1&b=", {{"a", "1"}, {"b", ""}}},
      {"line end stops parsing", "a=1\r\nb=2", {{"a", "1"}}},
      {"line end inside a key drops it", "a=1&b\nc=3", {{"a", "1"}}},
      {"values decoded", "msg=hello+world%26more&k%3D=v", {{"msg", "hello world&more"}, {"k=", "v"}}},
      {"trailing percent stays in bounds", "a=50%", {{"a", std::string("50\0", 3)}}},
      {"empty text", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.name;
}

TEST(KeyValueMessage, AddBuildsWhatParseReads) {
  std::string message;
  // The first pair gets no leading "&"; each later kv_add puts one before its key.
  kv_add(message, "command", "1");
  kv_add(message, "username", "ann & bob");
  kv_add_int(message, "port", -42);
  kv_add(message, "empty", "");
  EXPECT_EQ(message, "command=1&username=ann+%26+bob&port=-42&empty=");
  p2p_list* list = list_new();
  // kv_add writes no line end, so it is appended here to give the parser a complete line.
  kv_parse(list, message + "\r\n");
  EXPECT_STREQ(kv_get(list, "username"), "ann & bob");
  // Numbers come back as text; converting them is left to the caller.
  EXPECT_STREQ(kv_get(list, "port"), "-42");
  EXPECT_STREQ(kv_get(list, "empty"), "");
  EXPECT_EQ(kv_get(list, "Command"), nullptr);  // byte for byte
  kv_clear(list);
  // kv_clear also unlinks the nodes, so the list is empty and could be filled again.
  EXPECT_EQ(list->head, nullptr);
  list_free(list);
}

TEST(KeyValueMessage, GetReturnsTheFirstOfRepeatedKeys) {
  p2p_list* list = list_new();
  kv_parse(list, "k=1&k=2");
  EXPECT_STREQ(kv_get(list, "k"), "1");
  kv_clear(list);
  list_free(list);
}

TEST(UrlCoding, EncodeAndDecodeTable) {
  struct Case {
    std::string plain;
    std::string encoded;
  };
  const Case cases[] = {
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"a&b", "a%26b"},
      {"line\n", "line%0A"},
      {"\xff\x80", "%FF%80"},
      {"", ""},
  };
  // Each row is checked in both directions, so the encoded column has to hold the exact form the
  // encoder writes, with upper-case hex digits and "+" for a space.
  for (const Case& c : cases) {
    EXPECT_EQ(url_encode(c.plain), c.encoded) << c.encoded;
    EXPECT_EQ(url_decode(c.encoded), c.plain) << c.encoded;
  }
}

TEST(UrlCoding, DecodeOfOddPercentsNeverReadsPastTheText) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  // A lone digit counts as its own value: "%4g!" gives byte 0x04, not 0x40, the "g" is swallowed
  // as the second place, and "!" follows as ordinary text. Results with a zero byte need an
  // explicit length, or the literal would end at it.
  const Case cases[] = {
      {"%2a", "*"},                            // lower-case digits
      {"%4g!", std::string("\x04!", 2)},       // one digit then another character: both taken
      {"%zz", std::string("\0", 1)},           // no digits: 0
      {"abc%", std::string("abc\0", 4)},       // "%" at the very end
      {"abc%4", std::string("abc\x04", 4)},    // one digit at the end
      {"+%20+", "   "},
  };
  for (const Case& c : cases) EXPECT_EQ(url_decode(c.text), c.decoded) << c.text;
}

TEST(Base64, MatchesRfc4648AndOpenssl) {
  // RFC 4648 section 10.
  const std::pair<const char*, const char*> rfc[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                     {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                     {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : rfc) EXPECT_EQ(base64_encode(plain), encoded) << plain;
  // Bytes above 127 against the openssl tool.
  std::string bytes;
  // Runs from 255 down to 0, so each byte value occurs once. 256 is 85 * 3 + 1, so the result also
  // ends in a padded group.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(255 - i));
  // With -A openssl writes the result on one line, so its output can be compared without stripping
  // line breaks.
  const auto result = halvio::test::runCommand({"openssl", "base64", "-A"}, bytes);
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(base64_encode(bytes), result.output);
}

TEST(Hex, EncodeLowerDecodeEitherCase) {
  const unsigned char bytes[] = {0x0A, 0xFF, 0x00, 0x7F};
  // Each byte gives exactly two digits, leading zeros included, so 4 bytes become 8 characters.
  EXPECT_EQ(hex_encode(bytes, sizeof bytes), "0aff007f");
  EXPECT_EQ(hex_decode("0aff"), std::string("\x0a\xff", 2));
  EXPECT_EQ(hex_decode("0AFF"), std::string("\x0a\xff", 2));  // upper case accepted
  EXPECT_EQ(hex_decode("0aff7"), std::string("\x0a\xff", 2));  // last unpaired digit ignored
  // A bad character is 0 in its own place, so "1g" is 1 * 16 + 0 = 0x10. url_decode differs: there
  // a lone digit is not shifted.
  EXPECT_EQ(hex_decode("zz1g"), std::string("\x00\x10", 2));   // other characters count as 0
  EXPECT_EQ(hex_decode(""), "");
}

TEST(StringHelpers, Table) {
  EXPECT_EQ(str_concat({"a", "", "bc", "d"}), "abcd");
  EXPECT_EQ(str_concat({}), "");
  EXPECT_EQ(str_ndup("abcdef", 3), "abc");
  // The limit is only an upper bound; copying stops at the end of a shorter text.
  EXPECT_EQ(str_ndup("ab", 10), "ab");
  EXPECT_EQ(str_ndup(nullptr, 3), "");
  EXPECT_TRUE(str_starts_with("command=1", "command"));
  EXPECT_FALSE(str_starts_with("com", "command"));
  EXPECT_FALSE(str_starts_with(nullptr, "a"));
  EXPECT_TRUE(str_has_at("xxpeer=1", "peer", 2));
  EXPECT_FALSE(str_has_at("xxpeer=1", "peer", 1));
  EXPECT_FALSE(str_has_at("ab", "", 5));  // offset past the end
  // An offset equal to the length is still valid and the empty prefix matches there; only offsets
  // beyond it are refused.
  EXPECT_TRUE(str_has_at("ab", "", 2));
  // The smallest 64-bit value is built by subtraction, because its digits without the sign do not
  // fit a long long literal.
  EXPECT_EQ(long_to_text(-9223372036854775807LL - 1), "-9223372036854775808");
  EXPECT_EQ(long_to_text(0), "0");
  // The copy belongs to the caller, who releases it with p2p_free.
  char* copy = p2p_strdup("text");
  EXPECT_STREQ(copy, "text");
  p2p_free(copy);
  EXPECT_EQ(p2p_strdup(nullptr), nullptr);
}

TEST(StringHelpers, ReserveGrowsInBlocksOf512) {
  std::string text(100, 'x');
  EXPECT_EQ(str_reserve(text, 400), 512u);   // 500 still fits the first block
  EXPECT_EQ(str_reserve(text, 500), 1024u);  // 600 needs a second block
  EXPECT_GE(text.capacity(), 1024u);
  std::string empty;
  // Even an empty text with nothing to add gets one whole block.
  EXPECT_EQ(str_reserve(empty, 0), 512u);
  std::string big(1500, 'y');
  // 1500 + 10 = 1510 rounds up to three blocks, 3 * 512 = 1536.
  EXPECT_EQ(str_reserve(big, 10), 1536u);
}

}  // namespace
