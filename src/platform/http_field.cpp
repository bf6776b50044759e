/*
 * Reads HTTP field lines in two ways. splitFieldLine() only cuts at the colon and judges no bytes,
 * while HttpFieldBlock::add() takes a head's lines in order, checks name and value, and joins a
 * fold to the field before it. The first bad line makes the block invalid for good; fields stored
 * earlier remain readable.
 */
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
  // For text of blanks only, begin has reached end and the result is empty.
  return text.substr(begin, end - begin);
}

bool splitFieldLine(std::string_view line, std::string& name, std::string& value) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name.assign(line.substr(0, colon));
  value.assign(trimHttpWhitespace(line.substr(colon + 1)));
  return true;
}

namespace {

bool isFieldValue(std::string_view value) {
  for (const char c : value)
    if (!isFieldValueByte(static_cast<unsigned char>(c))) return false;
  return true;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (!isHttpTokenByte(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

bool HttpFieldBlock::add(std::string_view line) {
  if (!valid_) return false;
  // Must come before the value check: trimming leaves a CR in place, and isFieldValue() would
  // refuse it.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.empty() && isHttpWhitespace(line.front())) {
    // A fold: nothing to continue before the first field.
    const std::string_view more = trimHttpWhitespace(line);
    valid_ = !fields_.empty() && isFieldValue(more);
    if (valid_ && !more.empty()) {
      std::string& value = fields_.back().value;
      // "a" folded with "b" gives "a b"; an empty value takes "b" without a leading blank.
      if (!value.empty()) value.push_back(' ');
      value.append(more);
    }
    return valid_;
  }
  const std::size_t colon = line.find(':');
  // The name is not trimmed, so "Host : x" fails on its blank.
  if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return valid_ = false;
  const std::string_view value = trimHttpWhitespace(line.substr(colon + 1));
  if (!isFieldValue(value)) return valid_ = false;
  fields_.push_back(HttpField{std::string(line.substr(0, colon)), std::string(value)});
  return true;
}

}  // namespace halvio
