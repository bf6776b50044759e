#include "media/streaming/byte_range.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <limits>
#include <string>
#include <vector>

namespace http {
namespace server {
namespace {

// A decimal number of digits only; one too large for 64 bits gives the
// largest 64-bit value.
bool parse_position(const std::string& text, uint64_t& value) {
  if (text.empty()) return false;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    v = v > (kMax - digit) / 10 ? kMax : v * 10 + digit;
  }
  value = v;
  return true;
}

const header* find_range_header(const request& req) {
  for (const header& h : req.headers) {
    if (boost::algorithm::iequals(h.name, "Range")) return &h;
  }
  return nullptr;
}

}  // namespace

range_request parse_range(const request& req) {
  range_request range;
  const header* h = find_range_header(req);
  static const std::string kUnit = "bytes=";
  if (!h || h->value.compare(0, kUnit.size(), kUnit) != 0) return range;
  range.present = true;

  std::vector<std::string> pieces;
  const std::string spec = h->value.substr(kUnit.size());
  boost::algorithm::split(pieces, spec, boost::algorithm::is_any_of(", "), boost::algorithm::token_compress_on);
  std::vector<std::string> parts;
  boost::algorithm::split(parts, pieces.front(), boost::algorithm::is_any_of("- "),
                          boost::algorithm::token_compress_on);
  uint64_t value = 0;
  if (!parts[0].empty()) {
    if (!parse_position(parts[0], value)) return range_request();
    range.first = value;
  }
  if (parts.size() > 1 && !parts[1].empty()) {
    if (!parse_position(parts[1], value)) return range_request();
    range.last = value;
  }
  return range;
}

byte_range resolve_range(const range_request& range, uint64_t size) {
  byte_range r;
  if (!range.present) {
    r.kind = byte_range::whole;
    r.length = size;
    return r;
  }
  r.kind = byte_range::unsatisfiable;
  if (size == 0) return r;
  uint64_t first = 0;
  uint64_t last = size - 1;
  if (!range.first && range.last) {  // "-n": the last n bytes
    const uint64_t n = *range.last;
    if (n == 0) return r;
    first = n >= size ? 0 : size - n;
  } else {
    first = range.first.value_or(0);
    last = range.last.value_or(size - 1);
    if (first >= size || first > last) return r;
    if (last >= size) last = size - 1;
  }
  r.kind = byte_range::partial;
  r.first = first;
  r.length = last - first + 1;
  return r;
}

}  // namespace server
}  // namespace http
