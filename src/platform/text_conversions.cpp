#include "platform/text_conversions.h"

#include <cstddef>
#include <cstring>

#include "platform/utf8_sequence.h"

namespace com_tobrant {
namespace {

static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32");
static_assert(sizeof(char16_t) == 2, "UTF-16 units are 16-bit");

constexpr char32_t kNone = 0xFFFFFFFF;  // no code point: the text ends here

bool isHighSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool isLowSurrogate(char32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// Appends a code point as UTF-16 units: one unit below U+10000 (a lone
// surrogate as itself), a pair above.
void appendUtf16(char32_t cp, std::u16string& out) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 | (cp >> 10));
    out += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
  }
}

// The code point of the sequence at text[at] (moving at past it), or kNone
// where the bytes are not one. A surrogate written as a three-byte sequence
// is one (that is how a lone UTF-16 surrogate reads in UTF-8 form), unless
// it is a low surrogate right after a high one: that pair has a single
// form, the four-byte sequence of its code point.
char32_t nextUtf8(const std::string& text, std::size_t& at, char32_t previous) {
  std::size_t length = halvio::utf8SequenceLength(text, at);
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  if (length == 0 && at + 3 <= text.size() && byte(0) == 0xED && byte(1) >= 0xA0 && byte(1) <= 0xBF &&
      (byte(2) & 0xC0) == 0x80)
    length = 3;  // a surrogate
  if (length == 0) return kNone;
  const char32_t cp = halvio::utf8CodePoint(text, at, length);
  if (isLowSurrogate(cp) && isHighSurrogate(previous)) return kNone;
  at += length;
  return cp;
}

// The code point of the units at text[at] (moving at past them): a pair, or
// a single unit (a lone surrogate as itself).
char32_t nextUtf16(const char16_t* text, std::size_t size, std::size_t& at) {
  const char32_t unit = text[at++];
  if (isHighSurrogate(unit) && at < size && isLowSurrogate(text[at])) {
    const char32_t low = text[at++];
    return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  return unit;
}

std::string utf16UnitsToUtf8(const char16_t* units, std::size_t size) {
  std::string out;
  out.reserve(size * 3);
  for (std::size_t at = 0; at < size;) halvio::appendUtf8(nextUtf16(units, size, at), out);
  return out;
}

// The code points of UTF-8 text up to its first invalid sequence (or, with
// stopAtZero, its first zero byte), each given to add.
template <typename Add>
void eachUtf8CodePoint(const std::string& text, bool stopAtZero, Add add) {
  char32_t previous = 0;
  for (std::size_t at = 0; at < text.size();) {
    const char32_t cp = nextUtf8(text, at, previous);
    if (cp == kNone || (stopAtZero && cp == 0)) return;
    add(cp);
    previous = cp;
  }
}

}  // namespace

std::string utf32ToUtf8(const std::wstring& text) {
  std::string out;
  char32_t previous = 0;
  for (const wchar_t c : text) {
    const auto cp = static_cast<char32_t>(c);
    if (cp == 0 || cp > 0x10FFFF || (isLowSurrogate(cp) && isHighSurrogate(previous))) break;
    halvio::appendUtf8(cp, out);
    previous = cp;
  }
  return out;
}

std::string utf16ToUtf8(const std::u16string& text) {
  return utf16UnitsToUtf8(text.data(), text.find(u'\0') == std::u16string::npos ? text.size() : text.find(u'\0'));
}

std::string Utf16Decoder::decode(const std::uint8_t* bytes, std::size_t size) {
  std::u16string units(size / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return utf16UnitsToUtf8(units.data(), units.size());
}

std::u16string utf32ToUtf16(const std::wstring& text) {
  std::u16string out;
  char32_t previous = 0;
  for (const wchar_t c : text) {
    const auto cp = static_cast<char32_t>(c);
    if (cp > 0x10FFFF || (isLowSurrogate(cp) && isHighSurrogate(previous))) break;
    appendUtf16(cp, out);
    previous = cp;
  }
  return out;
}

std::u16string utf8ToUtf16(const std::string& text) {
  std::u16string out;
  eachUtf8CodePoint(text, false, [&](char32_t cp) { appendUtf16(cp, out); });
  return out;
}

std::wstring utf8ToUtf32(const std::string& text) {
  std::wstring out;
  eachUtf8CodePoint(text, true, [&](char32_t cp) { out += static_cast<wchar_t>(cp); });
  return out;
}

}  // namespace com_tobrant
