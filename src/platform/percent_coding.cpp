/*
 * Converts between raw bytes and percent-encoded text in one pass each, byte by byte and without
 * regard to character boundaries. The caller's rules settle what a plus sign and a malformed
 * escape mean.
 */
#include "platform/percent_coding.h"

#include <algorithm>
#include <cstddef>

#include "platform/hex_digits.h"

namespace halvio {

bool percentDecode(std::string_view text, std::string& out, PercentDecoding rules) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && rules.plus == PlusSign::space) {
      out.push_back(' ');
      continue;
    }
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Characters behind the '%'. A digit that would lie past the end counts as -1, like a
    // character that is no digit, so a cut-off escape is handled as malformed.
    const std::size_t left = text.size() - i - 1;
    const int high = left >= 1 ? hexDigitValue(text[i + 1]) : -1;
    const int low = left >= 2 ? hexDigitValue(text[i + 2]) : -1;
    if (high >= 0 && low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
      continue;
    }
    switch (rules.badEscape) {
      case BadEscape::copied:
        out.push_back('%');
        break;
      case BadEscape::rejected:
        return false;
      case BadEscape::readAsFarAsDigits:
        // Here at most the first character is a digit.
        out.push_back(static_cast<char>(high < 0 ? 0 : high));
        // "%4G" gives byte 4 and "%G1" gives byte 0, both skipping two characters; a '%' at the
        // very end gives byte 0 and skips none.
        i += std::min<std::size_t>(2, left);
        break;
    }
  }
  return true;
}

std::string percentEncode(std::string_view text, std::string_view keptPunctuation, PlusSign plus) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, so that the shift below yields an index from 0 to 15 for bytes from 0x80 up: 0xE9
    // becomes "%E9".
    const auto c = static_cast<unsigned char>(ch);
    const bool alphanumeric = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alphanumeric || keptPunctuation.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else if (c == ' ' && plus == PlusSign::space) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace halvio
