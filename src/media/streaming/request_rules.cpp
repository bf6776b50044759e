#include "media/streaming/request_rules.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace http {
namespace server {
namespace {

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// A byte of a reg-name (RFC 3986) that stands for itself: unreserved or
// sub-delims.
bool is_name_byte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || (c != '\0' && std::strchr("-._~!$&'()*+,;=", c));
}

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A byte inside "[...]": hexadecimal digits, ':' and '.' of an IPv6 address,
// or the unreserved and sub-delims bytes of the IPvFuture form.
bool is_literal_byte(char c) { return c == ':' || is_name_byte(c); }

// The end of the reg-name that starts text: its bytes, and '%' followed by
// two hexadecimal digits; a '%' without them ends it (and so fails the host).
std::size_t reg_name_end(const std::string& text) {
  std::size_t end = 0;
  while (end < text.size()) {
    if (is_name_byte(text[end])) {
      ++end;
    } else if (text[end] == '%' && end + 2 < text.size() && is_hex_digit(text[end + 1]) &&
               is_hex_digit(text[end + 2])) {
      end += 3;
    } else {
      break;
    }
  }
  return end;
}

// A Content-Length: digits only, and a length a file can have (at most
// 2^63 - 1 bytes, as nginx takes it); a longer number is refused rather than
// wrapped or clamped.
bool valid_content_length(const std::string& value) {
  if (value.empty()) return false;
  std::size_t first = value.find_first_not_of('0');
  if (first == std::string::npos) first = value.size();
  const std::string digits = value.substr(first);
  for (const char c : value) {
    if (!is_decimal_digit(c)) return false;
  }
  static const std::string kLargest = "9223372036854775807";
  return digits.size() < kLargest.size() || (digits.size() == kLargest.size() && digits <= kLargest);
}

// What a Transfer-Encoding list asks of the server: 0 when it is "chunked"
// alone (the only coding this server knows: a body it then reads and drops);
// 501 when a coding is not chunked (gzip, compress, an unknown name, a coding
// with parameters); 400 when every coding is chunked but the list is not the
// single chunked (empty, or chunked twice: the body's length is in doubt).
int transfer_coding_status(const std::vector<std::string>& values) {
  std::size_t codings = 0;
  for (const std::string& value : values) {
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t end = value.find(',', start);
      if (end == std::string::npos) end = value.size();
      std::string coding = value.substr(start, end - start);
      boost::algorithm::trim_if(coding, [](char c) { return c == ' ' || c == '\t'; });
      start = end + 1;
      if (coding.empty()) continue;  // empty list elements do not count (RFC 9110 5.6.1)
      if (!boost::algorithm::iequals(coding, "chunked")) return 501;
      ++codings;
    }
  }
  return codings == 1 ? 0 : 400;
}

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
    end = reg_name_end(text);
  }
  if (end == text.size()) return true;
  return text[end] == ':' && only_decimal_digits(text, end + 1);
}

int head_status(const request& req) {
  if (req.http_version_major != 1) return 505;
  int hosts = 0;
  int lengths = 0;
  std::vector<std::string> codings;
  for (const header& h : req.headers) {
    if (boost::algorithm::iequals(h.name, "Host")) {
      ++hosts;
      if (!valid_host(h.value)) return 400;
    } else if (boost::algorithm::iequals(h.name, "Content-Length")) {
      ++lengths;
      if (!valid_content_length(h.value)) return 400;
    } else if (boost::algorithm::iequals(h.name, "Transfer-Encoding")) {
      codings.push_back(h.value);
    }
  }
  if (hosts > 1 || (hosts == 0 && req.http_version_minor >= 1)) return 400;
  if (lengths > 1) return 400;
  if (codings.empty()) return 0;
  // RFC 9112 6.1: in HTTP/1.0 a Transfer-Encoding makes the framing faulty,
  // and beside a Content-Length it leaves the body's length in doubt.
  if (req.http_version_minor == 0 || lengths == 1) return 400;
  return transfer_coding_status(codings);
}

}  // namespace server
}  // namespace http
