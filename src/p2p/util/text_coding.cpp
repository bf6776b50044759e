/*
 * Converts bytes to and from text forms. Percent and base64 coding are handed to the platform
 * helpers with fixed options, while the hex loops are written out here.
 */
#include "p2p/util/text_coding.h"

#include "platform/base64.h"
#include "platform/hex_digits.h"
#include "platform/percent_coding.h"

std::string url_encode(std::string_view text) {
  // The plus-sign option must stay the same as in url_decode, or texts no longer survive the round
  // trip.
  return halvio::percentEncode(text, "*-._", halvio::PlusSign::space);
}

std::string url_decode(std::string_view text) {
  std::string out;
  halvio::percentDecode(text, out, {halvio::PlusSign::space, halvio::BadEscape::readAsFarAsDigits});
  return out;
}

std::string base64_encode(std::string_view bytes) { return halvio::encodeBase64(bytes); }

std::string hex_encode(const void* bytes, std::size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* data = static_cast<const unsigned char*>(bytes);
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

// Bad input is not reported: a character that is no hex digit counts as 0, so "4g" gives 0x40, and
// an odd last character is dropped.
std::string hex_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = halvio::hexDigitValue(text[i]);
    const int low = halvio::hexDigitValue(text[i + 1]);
    out.push_back(static_cast<char>((high < 0 ? 0 : high) << 4 | (low < 0 ? 0 : low)));
  }
  return out;
}
