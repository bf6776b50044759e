#include "platform/http_field.h"

namespace halvio {

bool isHttpTokenByte(unsigned char c) noexcept {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '(': case ')': case ',': case '/': case ':': case ';': case '<': case '=': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '{': case '}': case '"':
      return false;
    default:
      return true;
  }
}

std::string_view trimHttpWhitespace(std::string_view text) noexcept {
  std::size_t begin = 0, end = text.size();
  while (begin < end && isHttpWhitespace(text[begin])) ++begin;
  while (end > begin && isHttpWhitespace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool splitFieldLine(std::string_view line, std::string& name, std::string& value) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name.assign(line.substr(0, colon));
  value.assign(trimHttpWhitespace(line.substr(colon + 1)));
  return true;
}

}  // namespace halvio
