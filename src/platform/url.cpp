#include "platform/url.h"

#include <cstddef>

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Value of a hexadecimal digit, or -1.
int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Splits "first:second" at the first ':'; second is assigned only when there is one.
void splitAtColon(const std::string& text, std::string& first, std::string& second, bool decode) {
  std::size_t colon = text.find(':');
  std::string head = colon == std::string::npos ? text : text.substr(0, colon);
  first = decode ? Url::decode(head) : head;
  if (colon != std::string::npos) {
    std::string tail = text.substr(colon + 1);
    second = decode ? Url::decode(tail) : tail;
  }
}

}  // namespace

bool Url::parse(const std::string& url, std::string& scheme, std::string& user, std::string& password,
                std::string& host, std::string& port, std::string& path) {
  std::size_t rest = 0;
  std::size_t schemeEnd = url.find("://");
  if (schemeEnd != std::string::npos) {
    scheme = url.substr(0, schemeEnd);
    rest = schemeEnd + 3;
  }

  // The authority runs up to the first '/' after the scheme; an '@' further on
  // belongs to the path ("http://h/a@b" has host "h").
  std::size_t slash = url.find('/', rest);
  std::size_t authorityEnd = slash == std::string::npos ? url.size() : slash;

  std::size_t at = url.find('@', rest);
  if (at != std::string::npos && at < authorityEnd) {
    splitAtColon(url.substr(rest, at - rest), user, password, true);
    rest = at + 1;
  }

  splitAtColon(url.substr(rest, authorityEnd - rest), host, port, false);

  if (slash == std::string::npos) return false;
  path = decode(url.substr(slash + 1));
  return true;
}

std::string Url::compose(const std::string& scheme, const std::string& user, const std::string& password,
                         const std::string& host, const std::string& port, const std::string& path) {
  std::string url = scheme;
  if (!scheme.empty()) url += "://";
  if (!user.empty()) {
    url += encode(user);
    if (!password.empty()) url += ':' + encode(password);
    url += '@';
  }
  url += host;
  if (!port.empty()) url += ':' + port;
  if (!path.empty()) {
    if (path.front() != '/') url += '/';
    url += encodePath(path);
  }
  return url;
}

std::string Url::encode(const std::string& text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0x0F];
    }
  }
  return out;
}

std::string Url::encodePath(const std::string& path) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::size_t end = slash == std::string::npos ? path.size() : slash;
    if (!out.empty()) out += '/';
    out += encode(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!path.empty() && path.front() == '/') out.insert(out.begin(), '/');
  return out;
}

std::string Url::decode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hexValue(static_cast<unsigned char>(text[i + 1]));
      int low = hexValue(static_cast<unsigned char>(text[i + 2]));
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 3;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

std::string& Url::appendSegment(std::string& url, const std::string& name) {
  if (url.empty() || url.back() != '/') url += '/';
  url += encode(name);
  return url;
}
