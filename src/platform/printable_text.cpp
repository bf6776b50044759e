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

// The sequence of length bytes at text[at] is shown as %XX per byte: a C1
// control (U+0080 to U+009F; 0x9B opens a terminal's CSI), or U+2028/U+2029.
bool hiddenSequence(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  if (length == 2) return byte(0) == 0xC2 && byte(1) < 0xA0;
  if (length == 3) return byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9);
  return false;
}

// Calls onEscaped(at, length) for each sequence printableText escapes and
// onKept(at, length) for each it copies.
template <typename Escaped, typename Kept>
void walkText(std::string_view text, Escaped onEscaped, Kept onKept) {
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) {
        onEscaped(at, 1);
      } else {
        onKept(at, 1);
      }
      ++at;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text, at);
    if (length == 0) {
      onEscaped(at, 1);
      ++at;
      continue;
    }
    if (hiddenSequence(text, at, length)) {
      onEscaped(at, length);
    } else {
      onKept(at, length);
    }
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
