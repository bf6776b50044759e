#include "platform/printable_text.h"

#include "platform/utf8_sequence.h"

namespace halvio {
namespace {

void escapeByte(unsigned char byte, std::string& out) {
  static const char kDigits[] = "0123456789ABCDEF";
  out += '%';
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0F];
}

struct Range {
  char32_t first;
  char32_t last;
};

// Characters a reader cannot see, or that change how the text around them is
// shown: Unicode's format characters (the bidirectional controls that turn
// "photo<U+202E>gpj.exe" into "photoexe.jpg", the zero-width characters that
// make "plan<U+200B>.txt" look like "plan.txt", the byte order mark, the tag
// characters), and the few other characters that show as nothing (the
// combining grapheme joiner, the Hangul fillers, the Mongolian variation
// selectors).
constexpr Range kInvisible[] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
    {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0x3164, 0x3164},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// The space characters besides the blank (U+0020): shown where a blank
// would not be taken for a separator only, so that "nb<U+00A0>" does not read
// as "nb" and a blank.
constexpr Range kSpaces[] = {
    {0x00A0, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200A}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

template <std::size_t N>
bool within(const Range (&ranges)[N], char32_t cp) {
  for (const Range& r : ranges) {
    if (cp >= r.first && cp <= r.last) return true;
  }
  return false;
}

bool spaceCharacter(char32_t cp) { return cp == 0x20 || within(kSpaces, cp); }

// The code point of the sequence at text[at], or none when there is no valid
// one there.
constexpr char32_t kNoCodePoint = 0xFFFFFFFF;
char32_t codePointAt(std::string_view text, std::size_t at) {
  const std::size_t length = utf8SequenceLength(text, at);
  return length ? utf8CodePoint(text, at, length) : kNoCodePoint;
}

// Whether the valid sequence of length bytes at text[at], whose code point
// is cp and which follows the code point previous, is shown as %XX: a C0 or
// C1 control or DEL (0x9B opens a terminal's CSI), U+2028/U+2029 (a layout
// breaks a line at them), an invisible character, or a space character
// other than the blank at either end of the text or beside another space
// character (the blank included).
bool hiddenCharacter(std::string_view text, std::size_t at, std::size_t length, char32_t cp, char32_t previous) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029) return true;
  if (within(kInvisible, cp)) return true;
  if (!within(kSpaces, cp)) return false;
  if (at == 0 || at + length == text.size()) return true;
  return spaceCharacter(previous) || spaceCharacter(codePointAt(text, at + length));
}

// Calls onEscaped(at, length) for each sequence printableText escapes and
// onKept(at, length) for each it copies: the one table of what a reader of
// printed names is never shown raw.
template <typename Escaped, typename Kept>
void walkText(std::string_view text, Escaped onEscaped, Kept onKept) {
  char32_t previous = kNoCodePoint;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8SequenceLength(text, at);
    if (length == 0) {
      onEscaped(at, 1);
      previous = kNoCodePoint;
      ++at;
      continue;
    }
    const char32_t cp = utf8CodePoint(text, at, length);
    if (hiddenCharacter(text, at, length, cp, previous)) {
      onEscaped(at, length);
    } else {
      onKept(at, length);
    }
    previous = cp;
    at += length;
  }
}

std::string escaped(std::string_view text, bool percentToo) {
  std::string out;
  out.reserve(text.size());
  walkText(
      text,
      [&](std::size_t at, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) escapeByte(static_cast<unsigned char>(text[at + i]), out);
      },
      [&](std::size_t at, std::size_t length) {
        if (percentToo && text[at] == '%') {
          escapeByte('%', out);
        } else {
          out.append(text, at, length);
        }
      });
  return out;
}

// One byte in bash's $'...' quoting, as `ls` writes it.
void shellEscapeByte(unsigned char byte, std::string& out) {
  switch (byte) {
    case '\n':
      out += "\\n";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      out += '\\';
      out += static_cast<char>('0' + (byte >> 6));
      out += static_cast<char>('0' + ((byte >> 3) & 7));
      out += static_cast<char>('0' + (byte & 7));
  }
}

}  // namespace

std::string printableText(std::string_view text) { return escaped(text, false); }

std::string printableName(std::string_view text) { return escaped(text, true); }

std::string printablePath(std::string_view path) {
  bool quote = path.substr(0, 2) == "$'";
  walkText(
      path, [&](std::size_t, std::size_t) { quote = true; }, [](std::size_t, std::size_t) {});
  if (!quote) return std::string(path);
  std::string out = "$'";
  walkText(
      path,
      [&](std::size_t at, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) shellEscapeByte(static_cast<unsigned char>(path[at + i]), out);
      },
      [&](std::size_t at, std::size_t length) {
        if (path[at] == '\\' || path[at] == '\'') out += '\\';
        out.append(path, at, length);
      });
  return out + "'";
}

std::string printableAddress(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) {
      escapeByte(byte, out);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace halvio
