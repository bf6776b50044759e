#include "platform/text_conversions.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace com_tobrant;
using namespace std::string_literals;

// "aé€😀" in each form: 1, 2, 3 and 4 UTF-8 bytes; the emoji is a surrogate pair.
const std::string kUtf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
const std::wstring kWide = L"a\u00E9\u20AC\U0001F600";
const std::u16string kUtf16 = u"a\u00E9\u20AC\xD83D\xDE00";

TEST(TextConversions, EmptyInputGivesEmptyResultInEveryDirection) {
  EXPECT_EQ(utf32ToUtf8(L""), "");
  EXPECT_EQ(utf16ToUtf8(u""), "");
  EXPECT_EQ(utf32ToUtf16(L""), u"");
  EXPECT_EQ(utf8ToUtf16(""), u"");
  EXPECT_EQ(utf8ToUtf32(""), L"");
}

TEST(TextConversions, ConvertsEveryLengthOfSequenceBothWays) {
  EXPECT_EQ(utf8ToUtf32(kUtf8), kWide);
  EXPECT_EQ(utf32ToUtf8(kWide), kUtf8);
  EXPECT_EQ(utf8ToUtf16(kUtf8), kUtf16);
  EXPECT_EQ(utf16ToUtf8(kUtf16), kUtf8);
  std::u16string pair = utf32ToUtf16(kWide);
  EXPECT_EQ(pair, kUtf16);
  ASSERT_EQ(pair.size(), 5u);
  EXPECT_EQ(pair[3], 0xD83D);
  EXPECT_EQ(pair[4], 0xDE00);
  EXPECT_EQ(utf16ToUtf8(pair), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(TextConversions, WorstCaseLengthsFitTheOutputRoom) {
  // Texts made only of the characters that grow most in each direction.
  std::wstring emojis(1000, L'\U0001F600');
  std::string emojis8;
  for (int i = 0; i < 1000; ++i) emojis8 += "\xF0\x9F\x98\x80";
  EXPECT_EQ(utf32ToUtf8(emojis), emojis8);
  EXPECT_EQ(utf32ToUtf16(emojis).size(), 2000u);
  EXPECT_EQ(utf8ToUtf32(emojis8), emojis);
  EXPECT_EQ(utf16ToUtf8(utf32ToUtf16(emojis)), emojis8);
  std::u16string euros(1000, u'\u20AC');
  std::string euros8;
  for (int i = 0; i < 1000; ++i) euros8 += "\xE2\x82\xAC";
  EXPECT_EQ(utf16ToUtf8(euros), euros8);
  std::string ascii(1000, 'x');
  EXPECT_EQ(utf8ToUtf16(ascii), std::u16string(1000, u'x'));
  EXPECT_EQ(utf8ToUtf32(ascii), std::wstring(1000, L'x'));
}

TEST(TextConversions, InvalidInputEndsTheConversionThere) {
  struct Utf8Case {
    std::string in;
    std::wstring wide;
    std::u16string utf16;
  } utf8Cases[] = {
      {"ab\xFF"
       "cd",
       L"ab", u"ab"},                // byte that never starts a sequence
      {"ab\xC3", L"ab", u"ab"},      // truncated 2-byte sequence
      {"ab\xE2\x82", L"ab", u"ab"},  // truncated 3-byte sequence
      {"ab\xC0\xAF"
       "cd",
       L"ab", u"ab"},  // overlong '/'
      {"ab\xED\xA0\x80\xED\xB0\x80"
       "cd",
       L"ab"s + wchar_t(0xD800), u"ab\xD800"},  // a pair's halves, each as a sequence
      {"\x80"
       "abc",
       L"", u""},  // stray continuation byte first
  };
  for (const auto& c : utf8Cases) {
    EXPECT_EQ(utf8ToUtf32(c.in), c.wide) << c.in;
    EXPECT_EQ(utf8ToUtf16(c.in), c.utf16) << c.in;
  }

  EXPECT_EQ(utf32ToUtf8(L"ab"s + wchar_t(0x110000) + L"cd"), "ab");
  EXPECT_EQ(utf32ToUtf16(L"ab"s + wchar_t(0x110000) + L"cd"), u"ab");
  // A pair's halves as two wide characters would read back as the pair's
  // code point: the conversion ends before the second half.
  const std::wstring halves = L"ab"s + wchar_t(0xD800) + wchar_t(0xDC00) + L"cd";
  EXPECT_EQ(utf32ToUtf8(halves), "ab\xED\xA0\x80");
  EXPECT_EQ(utf32ToUtf16(halves), u"ab\xD800");
}

// A lone surrogate of a device's name is kept as the three-byte sequence of
// its code point, in every direction: each name keeps a form of its own
// (never cut, never another name's) and converts back unit for unit.
TEST(TextConversions, LoneSurrogatesKeepAFormOfTheirOwn) {
  struct Case {
    std::u16string utf16;
    std::string utf8;
  } cases[] = {
      {u"mid\xDC00"
       u"dle.txt",
       "mid\xED\xB0\x80"
       "dle.txt"},
      {u"\xD800"
       u"start.txt",
       "\xED\xA0\x80start.txt"},
      {u"\xD801"
       u"other.txt",
       "\xED\xA0\x81other.txt"},
      {u"ab\xD800", "ab\xED\xA0\x80"},
      {u"\xDE00\xD83D", "\xED\xB8\x80\xED\xA0\xBD"},  // a pair's halves the wrong way round
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},           // a pair is one character
  };
  Utf16Decoder decoder;
  for (const Case& c : cases) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.utf16.data());
    EXPECT_EQ(decoder.decode(bytes, c.utf16.size() * 2), c.utf8);
    EXPECT_EQ(utf16ToUtf8(c.utf16), c.utf8);
    EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(utf32ToUtf16(utf8ToUtf32(c.utf8)), c.utf16);
    EXPECT_EQ(utf32ToUtf8(utf8ToUtf32(c.utf8)), c.utf8);
  }
  EXPECT_NE(utf16ToUtf8(u"mid\xDC00"
                        u"dle.txt"),
            utf16ToUtf8(u"mid"));
}

TEST(TextConversions, ZeroCharactersEndOnlyTheTerminatedDirections) {
  EXPECT_EQ(utf16ToUtf8(u"ab\0cd"s), "ab");
  EXPECT_EQ(utf32ToUtf8(L"ab\0cd"s), "ab");
  EXPECT_EQ(utf8ToUtf32("ab\0cd"s), L"ab");
  EXPECT_EQ(utf8ToUtf16("ab\0cd"s), u"ab\0cd"s);
  EXPECT_EQ(utf32ToUtf16(L"ab\0cd"s), u"ab\0cd"s);
}

// One decoder kept for many names (a folder listing's) converts each as
// utf16ToUtf8 does, whatever the text before it left behind.
TEST(TextConversions, OneDecoderForManyTextsConvertsEachOnItsOwn) {
  const std::u16string texts[] = {kUtf16,
                                  u"ab\xD800",  // lone high surrogate at the end
                                  u"caf\u00E9",
                                  u"ab\xDC00" u"cd",  // lone low surrogate
                                  u"",
                                  u"x",
                                  u"\xD83D",  // half a pair
                                  u"\xDE00" u"after",
                                  kUtf16};
  Utf16Decoder decoder;
  for (const std::u16string& text : texts) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    EXPECT_EQ(decoder.decode(bytes, text.size() * 2), utf16ToUtf8(text));
  }
  // An odd last byte is left out; zero units are converted, not cut at.
  const std::u16string withZero = u"a\0b"s;
  EXPECT_EQ(decoder.decode(reinterpret_cast<const std::uint8_t*>(withZero.data()), 5), "a\0"s);
  EXPECT_EQ(decoder.decode(reinterpret_cast<const std::uint8_t*>(withZero.data()), 6), "a\0b"s);
}

TEST(TextConversions, RunOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 500; ++i) {
        if (utf16ToUtf8(utf8ToUtf16(kUtf8)) != kUtf8 || utf32ToUtf8(utf8ToUtf32(kUtf8)) != kUtf8)
          ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace
