#include "media/streaming/byte_range.h"

#include <boost/algorithm/string/predicate.hpp>
#include <limits>
#include <string>
#include <string_view>

#include "platform/http_field.h"

namespace http {
namespace server {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the digits at text[at...] as a decimal number; one too large for 64
// bits gives the largest 64-bit value. False when there is no digit.
bool read_position(const std::string& text, std::size_t& at, uint64_t& value) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const std::size_t begin = at;
  uint64_t v = 0;
  for (; at < text.size() && is_digit(text[at]); ++at) {
    const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
    v = v > (kMax - digit) / 10 ? kMax : v * 10 + digit;
  }
  value = v;
  return at > begin;
}

// One range at text[at...]: "a-b", "a-" or "-n", ending at the end of the
// text, a space, a tab or a comma. False when it is none of these, or when
// b < a.
bool read_range(const std::string& text, std::size_t& at, single_range& range) {
  uint64_t value = 0;
  range = single_range();
  if (read_position(text, at, value)) range.first = value;
  if (at == text.size() || text[at] != '-') return false;
  ++at;
  if (read_position(text, at, value)) range.last = value;
  if (!range.first && !range.last) return false;
  if (range.first && range.last && *range.last < *range.first) return false;
  return at == text.size() || halvio::isHttpWhitespace(text[at]) || text[at] == ',';
}

void skip_spaces(const std::string& text, std::size_t& at) {
  while (at < text.size() && halvio::isHttpWhitespace(text[at])) ++at;
}

const header* find_header(const request& req, const char* name) {
  for (const header& h : req.headers) {
    if (boost::algorithm::iequals(h.name, name)) return &h;
  }
  return nullptr;
}

// The list after "bytes=" (trailing spaces already gone): every range into
// range, in order; false when the list is not valid as a whole.
bool parse_range_set(const std::string& text, range_request& range) {
  std::size_t at = 0;
  // Commas (and spaces after them) may precede the first range.
  while (at < text.size() && text[at] == ',') {
    ++at;
    skip_spaces(text, at);
  }
  for (;;) {
    single_range one;
    if (!read_range(text, at, one)) return false;
    range.ranges.push_back(one);
    // Then: the end, or a comma (spaces around it) followed by another range,
    // by another comma or by the end.
    for (;;) {
      skip_spaces(text, at);
      if (at == text.size()) return true;
      if (text[at] != ',') return false;
      ++at;
      skip_spaces(text, at);
      if (at == text.size()) return true;
      if (text[at] != ',') break;
    }
  }
}

}  // namespace

range_request parse_range(const request& req) {
  const header* h = find_header(req, "Range");
  static const std::string kUnit = "bytes=";
  if (!h || !boost::algorithm::istarts_with(h->value, kUnit)) return range_request();
  // The server sends no validators (no ETag, no Last-Modified), so no
  // If-Range can match: the whole file.
  if (find_header(req, "If-Range")) return range_request();
  // Blanks and tabs that end a header's value are not part of it (the
  // request parser leaves none; a request made otherwise may hold some).
  std::string_view list = std::string_view(h->value).substr(kUnit.size());
  while (!list.empty() && halvio::isHttpWhitespace(list.back())) list.remove_suffix(1);
  range_request range;
  if (!parse_range_set(std::string(list), range)) return range_request();
  range.present = true;
  return range;
}

namespace {

// One range against a file of size bytes (size > 0); false when it is not
// satisfiable.
bool resolve_one(const single_range& range, uint64_t size, byte_range& r) {
  uint64_t first = 0;
  uint64_t last = size - 1;
  if (!range.first && range.last) {  // "-n": the last n bytes
    const uint64_t n = *range.last;
    if (n == 0) return false;
    first = n >= size ? 0 : size - n;
  } else {
    first = range.first.value_or(0);
    last = range.last.value_or(size - 1);
    if (first >= size || first > last) return false;
    if (last >= size) last = size - 1;
  }
  r.kind = byte_range::partial;
  r.first = first;
  r.length = last - first + 1;
  return true;
}

}  // namespace

byte_range resolve_range(const range_request& range, uint64_t size) {
  byte_range r;
  if (!range.present) {
    r.kind = byte_range::whole;
    r.length = size;
    return r;
  }
  r.kind = byte_range::unsatisfiable;
  if (size == 0) {
    // A suffix of an empty file is the whole of it: the Range is ignored.
    for (const single_range& one : range.ranges) {
      if (!one.first && one.last && *one.last > 0) r.kind = byte_range::whole;
    }
    return r;
  }
  for (const single_range& one : range.ranges) {
    if (resolve_one(one, size, r)) return r;
  }
  return r;
}

}  // namespace server
}  // namespace http
