/*
 * Does the text side of an HTTP exchange without touching a socket. splitUrl yields the host, port
 * and escaped path that encodeRequest writes out, and headers must pass checkRequestHeader first
 * because encodeRequest copies them unchanged. Nothing is kept between calls. Unusable URLs and
 * headers throw std::system_error, while the number parsers report overlong input through their
 * return value.
 */
#include "cloud/http_client.h"

#include <cctype>
#include <climits>
#include <strings.h>
#include <system_error>

#include "platform/hex_digits.h"
#include "platform/http_field.h"

namespace halvio::http_detail {
namespace {

[[noreturn]] void invalid(const char* what) {
  throw std::system_error(std::make_error_code(std::errc::invalid_argument), what);
}

// Visible ASCII only: space, control bytes, DEL and bytes from 0x80 up fail. '%' passes, so
// escapes already in a URL are not escaped twice.
bool requestLineByte(unsigned char c) { return c > 0x20 && c < 0x7F; }

// The URL's own encoding is kept; only bytes a request line cannot carry are
// escaped, so nothing a peer puts into a URL can end the line.
std::string requestTarget(const std::string& raw) {
  static const char hex[] = "0123456789ABCDEF";
  std::string target;
  if (raw.empty() || raw[0] != '/') target = "/";
  for (unsigned char c : raw) {
    if (requestLineByte(c)) {
      target.push_back(static_cast<char>(c));
    } else {
      target.push_back('%');
      target.push_back(hex[c >> 4]);
      target.push_back(hex[c & 15]);
    }
  }
  return target;
}

}  // namespace

// Ignores ASCII case, so a map ordered by it holds "Content-Type" and "content-type" as one key;
// bytes from 0x80 up compare by value.
bool ci_less::operator()(const std::string& a, const std::string& b) const {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x < 0x80) x = static_cast<unsigned char>(std::tolower(x));
    if (y < 0x80) y = static_cast<unsigned char>(std::tolower(y));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

void splitUrl(const std::string& url, std::string& host, unsigned& port, std::string& path, bool& tls) {
  std::size_t schemeEnd = url.find("://");
  std::string scheme = schemeEnd == std::string::npos ? "" : url.substr(0, schemeEnd);
  std::size_t authority = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  // The authority ends at the first '/', '?' or '#'; the fragment is never sent.
  std::size_t authorityEnd = url.find_first_of("/?#", authority);
  std::string hostPort =
      url.substr(authority, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - authority);
  // User info is refused: a URL that names a host after an '@' must not be
  // reached by guessing which of its parts is the host.
  if (hostPort.find('@') != std::string::npos) invalid("url");
  // An IPv6 address is written in brackets (RFC 3986 3.2.2); host keeps it
  // without them.
  std::size_t colon = hostPort.find(':');
  if (!hostPort.empty() && hostPort[0] == '[') {
    const std::size_t close = hostPort.find(']');
    // The shortest address is "::", which puts the closing bracket at index 3; "[]" and "[:]" are
    // refused.
    if (close == std::string::npos || close < 3) invalid("url");
    host = hostPort.substr(1, close - 1);
    if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) invalid("url");
    // The first colon found above lies inside the brackets; from here on colon can only mean the
    // port's.
    colon = close + 1;
    if (colon < hostPort.size() && hostPort[colon] != ':') invalid("url");
    if (colon >= hostPort.size()) colon = std::string::npos;
  } else {
    host = hostPort.substr(0, colon);
    // Brackets belong around an IPv6 address only.
    if (host.find_first_of("[]") != std::string::npos) invalid("url");
  }
  // Any other scheme, or none, counts as plain HTTP on port 80.
  tls = strcasecmp(scheme.c_str(), "https") == 0;
  port = tls ? 443 : 80;
  if (colon != std::string::npos && colon + 1 < hostPort.size()) {
    std::string digits = hostPort.substr(colon + 1);
    // At most five digits keeps std::stoul within range; 65536 to 99999 fall to the check below.
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) invalid("url");
    port = static_cast<unsigned>(std::stoul(digits));
    if (port == 0 || port > 65535) invalid("url");
  }
  // encodeRequest writes the host into a header line unescaped, so a space or line break must stop
  // here.
  for (unsigned char c : host)
    if (!requestLineByte(c)) invalid("url");
  std::string target;
  if (authorityEnd != std::string::npos) {
    const std::size_t fragment = url.find('#', authorityEnd);
    target = url.substr(authorityEnd, fragment == std::string::npos ? std::string::npos : fragment - authorityEnd);
  }
  path = requestTarget(target);
}

std::string hostPortText(const std::string& host, unsigned port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// "connect: Connection refused" becomes "connect" when the code's message is "Connection refused".
// Text that does not end in the message, or has nothing before it, is returned whole.
std::string contextOf(const std::system_error& error) {
  const std::string what = error.what();
  const std::string cause = ": " + error.code().message();
  if (what.size() > cause.size() && what.compare(what.size() - cause.size(), cause.size(), cause) == 0)
    return what.substr(0, what.size() - cause.size());
  return what;
}

bool splitHeader(const std::string& line, std::string& name, std::string& value) {
  std::string_view field(line);
  if (!field.empty() && field.back() == '\r') field.remove_suffix(1);  // the line end's CR
  return halvio::splitFieldLine(field, name, value);
}

void checkRequestHeader(const std::string& name, const std::string& value) {
  if (name.empty()) invalid("request header");
  for (unsigned char c : name)
    if (!requestLineByte(c) || c == ':') invalid("request header");
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') invalid("request header");
}

// path must already be escaped, as splitUrl leaves it. A body is sent for method 0 only and
// ignored otherwise.
std::string encodeRequest(int method, const std::string& host, unsigned port, const std::string& path,
                          const header_map& headers, const std::vector<char>& body) {
  std::string out = method == 1 ? "GET " : "POST ";
  out += path + " HTTP/1.1\r\n";
  out += "HOST: " + hostPortText(host, port) + "\r\n";
  for (const auto& header : headers) out += header.first + ": " + header.second + "\r\n";
  bool withBody = method == 0 && !body.empty();
  if (withBody) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (headers.find("Content-Type") == headers.end()) out += "Content-Type: text/xml; charset=\"utf-8\"\r\n";
  }
  out += "\r\n";
  if (method == 0) out.append(body.begin(), body.end());
  return out;
}

long long parseDecimal(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // Tested before multiplying, since signed overflow is undefined; an overlong number saturates
    // by its sign.
    if (value > (LLONG_MAX - 9) / 10) return negative ? LLONG_MIN : LLONG_MAX;
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

// Reading stops at the first character that is not hex, so "1A;x" gives 26. A size too large gives
// -1.
long long parseChunkSize(const std::string& line) {
  std::size_t i = 0;
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  long long value = 0;
  for (int digit; i < line.size() && (digit = halvio::hexDigitValue(line[i])) >= 0; ++i) {
    // From 2^58 itself the next step reaches at most 2^62 + 15, which still fits.
    if (value > (1LL << 58)) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The header declares both extern, so files that include it need these definitions to link.
template class basic_response<http::http_error>;
template class basic_client<OsSocket, http::http_error>;

}  // namespace halvio::http_detail
