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

std::string escaped(std::string_view text, bool percentToo) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F || (percentToo && byte == '%')) {
        escapeByte(byte, out);
      } else {
        out += static_cast<char>(byte);
      }
      ++at;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text, at);
    if (length == 0) {
      escapeByte(byte, out);
      ++at;
      continue;
    }
    if (hiddenSequence(text, at, length)) {
      for (std::size_t i = 0; i < length; ++i) escapeByte(static_cast<unsigned char>(text[at + i]), out);
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  return out;
}

}  // namespace

std::string printableText(std::string_view text) { return escaped(text, false); }

std::string printableName(std::string_view text) { return escaped(text, true); }

}  // namespace halvio
