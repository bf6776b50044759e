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

}  // namespace

std::string printableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) {
        escapeByte(byte, out);
      } else {
        out += static_cast<char>(byte);
      }
      ++at;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text, at);
    // U+0080 to U+009F: the C1 controls (0x9B opens a terminal's CSI).
    const bool c1 = length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
    if (length == 0 || c1) {
      for (std::size_t i = 0; i < (c1 ? 2 : 1); ++i)
        escapeByte(static_cast<unsigned char>(text[at + i]), out);
      at += c1 ? 2 : 1;
      continue;
    }
    out.append(text, at, length);
    at += length;
  }
  return out;
}

}  // namespace halvio
