#include "media/streaming/request_rules.h"

#include <boost/algorithm/string/predicate.hpp>
#include <cctype>
#include <cstring>

namespace http {
namespace server {
namespace {

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// A byte of a reg-name (RFC 3986): unreserved, sub-delims, or '%' of a
// percent-encoded byte.
bool is_name_byte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         (c != '\0' && std::strchr("-._~!$&'()*+,;=%", c));
}

// A byte inside "[...]": hexadecimal digits, ':' and '.' of an IPv6 address,
// or the unreserved and sub-delims bytes of the IPvFuture form.
bool is_literal_byte(char c) { return c == ':' || (is_name_byte(c) && c != '%'); }

bool only_decimal_digits(const std::string& text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (!is_decimal_digit(text[i])) return false;
  }
  return true;
}

}  // namespace

bool valid_host(const std::string& text) {
  std::size_t end = 0;
  if (!text.empty() && text[0] == '[') {
    end = text.find(']');
    if (end == std::string::npos || end == 1) return false;
    for (std::size_t i = 1; i < end; ++i) {
      if (!is_literal_byte(text[i])) return false;
    }
    ++end;
  } else {
    while (end < text.size() && is_name_byte(text[end])) ++end;
  }
  if (end == text.size()) return true;
  return text[end] == ':' && only_decimal_digits(text, end + 1);
}

int head_status(const request& req) {
  if (req.http_version_major != 1) return 505;
  int hosts = 0;
  int lengths = 0;
  bool transferCoded = false;
  for (const header& h : req.headers) {
    if (boost::algorithm::iequals(h.name, "Host")) {
      ++hosts;
      if (!valid_host(h.value)) return 400;
    } else if (boost::algorithm::iequals(h.name, "Content-Length")) {
      ++lengths;
      if (h.value.empty() || !only_decimal_digits(h.value, 0)) return 400;
    } else if (boost::algorithm::iequals(h.name, "Transfer-Encoding")) {
      transferCoded = true;
    }
  }
  if (hosts > 1 || (hosts == 0 && req.http_version_minor >= 1)) return 400;
  if (lengths > 1 || (lengths == 1 && transferCoded)) return 400;
  return 0;
}

}  // namespace server
}  // namespace http
