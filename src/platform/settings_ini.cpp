#include "platform/settings_ini.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/hex_digits.h"
#include "platform/utf8_sequence.h"

namespace halvio {
namespace {

constexpr std::size_t kNone = std::string_view::npos;
constexpr char16_t kReplacement = 0xFFFD;

// White space that the line reader skips before a line.
bool lineSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The bytes the line reader stops at.
bool lineSpecial(char c) { return c == '\n' || c == '\r' || c == '"' || c == ';' || c == '=' || c == '\\'; }
// White space as a section name and a key are trimmed of.
bool asciiSpace(char c) { return lineSpace(c) || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && asciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && asciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct Line {
  std::size_t start = 0;
  std::size_t length = 0;
  std::size_t equals = kNone;  // in data
};

// The next line from pos on (pos moves past it); false at the end.
bool readLine(std::string_view data, std::size_t& pos, Line& line) {
  const std::size_t size = data.size();
  bool inQuotes = false;
  line.equals = kNone;
  std::size_t start = pos;
  while (start < size && lineSpace(data[start])) ++start;
  std::size_t i = start;
  while (i < size) {
    char ch = data[i];
    while (!lineSpecial(ch)) {
      if (++i == size) goto lineEnds;
      ch = data[i];
    }
    ++i;
    if (ch == '=') {
      if (!inQuotes && line.equals == kNone) line.equals = i - 1;
    } else if (ch == '\n' || ch == '\r') {
      if (i == start + 1) {
        ++start;
      } else if (!inQuotes) {
        --i;
        goto lineEnds;
      }
    } else if (ch == '\\') {
      if (i < size) {
        const char escaped = data[i++];
        if (i < size) {
          const char next = data[i];
          if ((escaped == '\n' && next == '\r') || (escaped == '\r' && next == '\n')) ++i;
        }
      }
    } else if (ch == '"') {
      inQuotes = !inQuotes;
    } else if (i == start + 1) {  // ';' first: a comment line
      while (i < size && data[i] != '\n' && data[i] != '\r') ++i;
      while (i < size && lineSpace(data[i])) ++i;
      start = i;
    } else if (!inQuotes) {  // ';' later: the rest is a comment
      --i;
      goto lineEnds;
    }
  }
lineEnds:
  pos = i;
  line.start = start;
  line.length = i - start;
  return line.length > 0;
}

// A number field of a key's "%XX" or "%UXXXX": hexadecimal digits with
// optional white space around them, a '+' and a "0x" before them.
std::optional<unsigned> hexField(std::string_view field) {
  field = trimmed(field);
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.size() > 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X')) field.remove_prefix(2);
  if (field.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : field) {
    const int digit = hexDigitValue(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

// Whether a key as written in the file (trimmed) is the ASCII key wanted.
bool isKey(std::string_view written, std::string_view wanted) {
  // Decoded as UTF-8, which drops a byte order mark first.
  if (written.substr(0, 3) == "\xEF\xBB\xBF") written.remove_prefix(3);
  std::string key;
  std::size_t i = 0;
  while (i < written.size()) {
    const char c = written[i];
    // A byte outside ASCII stays a character outside ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    if (c == '\\') {
      key += '/';
      ++i;
      continue;
    }
    if (c != '%' || i == written.size() - 1) {
      key += c;
      ++i;
      continue;
    }
    std::size_t first = i + 1, digits = 2;
    if (written[first] == 'U') {
      ++first;
      digits = 4;
    }
    const std::optional<unsigned> value =
        first + digits > written.size() ? std::nullopt : hexField(written.substr(first, digits));
    if (!value) {
      key += '%';
      ++i;
      continue;
    }
    if (*value >= 0x80) return false;
    key += static_cast<char>(*value);
    i = first + digits;
  }
  return key == wanted;
}

void appendCodePoint(std::u16string& out, std::uint32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

constexpr int kInvalid = -1;
constexpr int kCutShort = -2;

// One UTF-8 sequence whose lead byte was taken; src points past it. Appends
// the character and returns the sequence's length (src past it), or
// kInvalid, or kCutShort when the bytes up to end may still be completed.
int decodeSequence(unsigned char lead, const unsigned char*& src, const unsigned char* end,
                   std::u16string& out) {
  if (lead < 0x80) {
    out += static_cast<char16_t>(lead);
    return 1;
  }
  int length;
  std::uint32_t smallest, cp;
  if (lead <= 0xC1) {
    return kInvalid;
  } else if (lead < 0xE0) {
    length = 2;
    smallest = 0x80;
    cp = lead & 0x1Fu;
  } else if (lead < 0xF0) {
    length = 3;
    smallest = 0x800;
    cp = lead & 0x0Fu;
  } else if (lead < 0xF5) {
    length = 4;
    smallest = 0x10000;
    cp = lead & 0x07u;
  } else {
    return kInvalid;
  }
  const std::ptrdiff_t available = end - src;
  if (available < length - 1) {
    if (available > 0 && !isContinuation(src[0])) return kInvalid;
    if (available > 1 && !isContinuation(src[1])) return kInvalid;
    return kCutShort;
  }
  for (int k = 0; k < length - 1; ++k) {
    if (!isContinuation(src[k])) return kInvalid;
    cp = (cp << 6) | (src[k] & 0x3Fu);
  }
  if (cp < smallest || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return kInvalid;
  appendCodePoint(out, cp);
  src += length - 1;
  return length;
}

// UTF-8 decoded in pieces as one stream, as the settings library decodes a
// value's runs between escapes and quotes: a sequence cut at the end of a
// piece is completed by the next one, and when the next piece breaks it, one
// U+FFFD stands for the sequence and that piece's first byte.
class Utf8Stream {
 public:
  void append(std::string_view piece, std::u16string& out) {
    if (piece.empty()) return;
    const auto* const begin = reinterpret_cast<const unsigned char*>(piece.data());
    const unsigned char* src = begin;
    const unsigned char* const end = begin + piece.size();
    bool started = m_started;
    if (m_pending > 0) {
      unsigned char joined[4] = {0, 0, 0, 0};
      const std::size_t pending = m_pending;
      const std::size_t taken = std::min<std::size_t>(4 - pending, piece.size());
      std::memcpy(joined, m_pendingBytes, pending);
      std::memcpy(joined + pending, src, taken);
      const unsigned char* next = joined + 1;
      const int result = decodeSequence(joined[0], next, joined + pending + taken, out);
      if (result == kInvalid) {
        out += kReplacement;
        ++src;
      } else if (result == kCutShort) {
        m_pending = pending + taken;
        std::memcpy(m_pendingBytes, joined, m_pending);
        return;
      } else if (!started && out.back() == 0xFEFF) {
        out.pop_back();  // a byte order mark first
      }
      started = true;
      if (result >= 0) src += static_cast<std::size_t>(result) - pending;
    }
    int result = 0;
    while (result >= 0 && src < end) {
      const unsigned char lead = *src++;
      result = decodeSequence(lead, src, end, out);
      if (result == kInvalid) {
        result = 0;
        out += kReplacement;
      }
      if (!started && result >= 0) {
        started = true;
        if (src == begin + 3 && out.back() == 0xFEFF) out.pop_back();
      }
    }
    if (result == kCutShort) {
      --src;
      m_pending = static_cast<std::size_t>(end - src);
      std::memcpy(m_pendingBytes, src, m_pending);
    } else {
      m_pending = 0;
    }
    m_started = started;
  }

 private:
  unsigned char m_pendingBytes[4] = {0, 0, 0, 0};
  std::size_t m_pending = 0;
  bool m_started = false;
};

// Drops blanks and tabs at the end, back to limit at most.
void chopBlanks(std::u16string& text, std::size_t limit) {
  while (text.size() > limit && (text.back() == u' ' || text.back() == u'\t')) text.pop_back();
}

char16_t namedEscape(char c) {
  switch (c) {
    case 'a':
      return u'\a';
    case 'b':
      return u'\b';
    case 'f':
      return u'\f';
    case 'n':
      return u'\n';
    case 'r':
      return u'\r';
    case 't':
      return u'\t';
    case 'v':
      return u'\v';
    case '"':
    case '?':
    case '\'':
    case '\\':
      return static_cast<char16_t>(c);
    default:
      return 0;
  }
}

// A value's text after '=' as the library's string, or string list: its
// items (one when it is no list).
std::vector<std::u16string> unescapedValue(std::string_view text) {
  std::vector<std::u16string> items;
  std::u16string current;
  Utf8Stream utf8;
  bool inQuotes = false;
  bool quoted = false;  // a part of the current item was quoted
  char16_t escaped = 0;
  std::size_t i = 0;
  std::size_t chopLimit = 0;  // blanks before it were escaped or quoted
  const std::size_t size = text.size();
  enum class At { SkipBlanks, Normal, Hex, Octal, End } at = At::SkipBlanks;
  while (at != At::End) {
    switch (at) {
      case At::SkipBlanks:
        while (i < size && (text[i] == ' ' || text[i] == '\t')) ++i;
        at = At::Normal;
        break;
      case At::Normal: {
        chopLimit = current.size();
        at = At::End;
        bool chop = true;  // at the value's end
        while (i < size && at == At::End) {
          const char c = text[i];
          if (c == '\\') {
            if (++i >= size) {
              chop = false;
              break;
            }
            const char e = text[i++];
            if (const char16_t named = namedEscape(e)) {
              current += named;
              at = At::Normal;
              break;
            }
            if (e == 'x') {
              escaped = 0;
              if (i >= size) {
                chop = false;
                break;
              }
              if (hexDigitValue(text[i]) >= 0) {
                at = At::Hex;
                break;
              }
            } else if (e >= '0' && e <= '7') {
              escaped = static_cast<char16_t>(e - '0');
              at = At::Octal;
              break;
            } else if ((e == '\n' || e == '\r') && i < size && (text[i] == '\n' || text[i] == '\r') &&
                       text[i] != e) {
              ++i;  // a backslash before a line break: the lines are joined
            }
            chopLimit = current.size();  // any other escaped byte is dropped
          } else if (c == '"') {
            ++i;
            quoted = true;
            inQuotes = !inQuotes;
            if (!inQuotes) at = At::SkipBlanks;
          } else if (c == ',' && !inQuotes) {
            if (!quoted) chopBlanks(current, chopLimit);
            items.push_back(std::move(current));
            current.clear();
            quoted = false;
            ++i;
            at = At::SkipBlanks;
          } else {
            std::size_t j = i + 1;
            while (j < size && text[j] != '\\' && text[j] != '"' && text[j] != ',') ++j;
            utf8.append(text.substr(i, j - i), current);
            i = j;
          }
        }
        if (at == At::End && chop && !quoted) chopBlanks(current, chopLimit);
        break;
      }
      case At::Hex:
      case At::Octal: {
        const bool hex = at == At::Hex;
        while (i < size) {
          const int digit =
              hex ? hexDigitValue(text[i]) : (text[i] >= '0' && text[i] <= '7' ? text[i] - '0' : -1);
          if (digit < 0) break;
          escaped = static_cast<char16_t>((escaped << (hex ? 4 : 3)) + digit);
          ++i;
        }
        current += escaped;
        at = i < size ? At::Normal : At::End;
        break;
      }
      case At::End:
        break;
    }
  }
  items.push_back(std::move(current));
  return items;
}

// Bytes decoded at once (as text made of a byte array): a byte order mark
// first is dropped, each byte that starts no valid sequence gives U+FFFD.
std::u16string decodedBytes(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  std::u16string out;
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = src + bytes.size();
  while (src < end) {
    const unsigned char lead = *src++;
    if (decodeSequence(lead, src, end, out) < 0) out += kReplacement;
  }
  return out;
}

bool startsWith(const std::u16string& text, std::u16string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The number of arguments a geometry's text gives ("@Rect(1 2 3 4)": 4):
// one at each blank and each ')' after the '(' at open.
std::size_t geometryArguments(const std::u16string& text, std::size_t open) {
  std::size_t count = 0;
  for (std::size_t i = open + 1; i < text.size(); ++i)
    if (text[i] == u' ' || text[i] == u')') ++count;
  return count;
}

// A string value's text once its type prefix, if any, is read.
std::u16string typedValueText(const std::u16string& value) {
  if (value.empty() || value[0] != u'@') return value;
  if (value.back() == u')') {
    if (startsWith(value, u"@ByteArray(")) {
      std::string bytes;
      for (std::size_t i = 11; i + 1 < value.size(); ++i)
        bytes += value[i] <= 0xFF ? static_cast<char>(value[i]) : '?';
      return decodedBytes(bytes);
    }
    if (startsWith(value, u"@String(")) return value.substr(8, value.size() - 9);
    if (startsWith(value, u"@Variant(") || startsWith(value, u"@DateTime(")) return {};
    if (startsWith(value, u"@Rect(")) {
      if (geometryArguments(value, 5) == 4) return {};
    } else if (startsWith(value, u"@Size(")) {
      if (geometryArguments(value, 5) == 2) return {};
    } else if (startsWith(value, u"@Point(")) {
      if (geometryArguments(value, 6) == 2) return {};
    } else if (value == u"@Invalid()") {
      return {};
    }
  }
  if (startsWith(value, u"@@")) return value.substr(1);
  return value;
}

// UTF-16 as UTF-8, a lone surrogate as '?'.
std::string utf8Text(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
      } else {
        out += '?';
        continue;
      }
    }
    halvio::appendUtf8(cp, out);
  }
  return out;
}

// The text of a value as written after '='.
std::string valueText(std::string_view written) {
  std::u16string text;
  bool first = true;
  for (const std::u16string& item : unescapedValue(written)) {
    if (!first) text += u',';
    first = false;
    text += typedValueText(item);
  }
  return utf8Text(text);
}

}  // namespace

std::optional<std::string> iniGeneralValue(std::string_view data, std::string_view key) {
  // The file is read as the library reads it: first cut into sections (a
  // byte order mark first is skipped there), then the general ones are read
  // line by line, each from its own start (the first from the file's start,
  // the mark included: its key's own bytes then begin with it).
  std::vector<std::string_view> general;
  std::size_t pos = data.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  std::size_t sectionStart = 0;
  bool inGeneral = true;  // keys before any section are general too
  Line line;
  while (readLine(data, pos, line)) {
    if (data[line.start] != '[') continue;
    if (inGeneral) general.push_back(data.substr(sectionStart, line.start - sectionStart));
    const std::string_view header = data.substr(line.start, line.length);
    std::size_t close = header.find(']');
    if (close == kNone) close = header.size();
    inGeneral = equalsIgnoringAsciiCase(trimmed(header.substr(1, close - 1)), "general");
    sectionStart = pos;
  }
  if (inGeneral) general.push_back(data.substr(sectionStart));
  std::optional<std::string_view> written;  // the last one counts
  for (const std::string_view section : general) {
    std::size_t at = 0;
    while (readLine(section, at, line)) {
      if (line.equals == kNone) continue;
      if (!isKey(trimmed(section.substr(line.start, line.equals - line.start)), key)) continue;
      written = section.substr(line.equals + 1, line.start + line.length - line.equals - 1);
    }
  }
  if (!written) return std::nullopt;
  return valueText(*written);
}

}  // namespace halvio
