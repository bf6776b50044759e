/*
 * Takes URL strings apart into decoded parts and joins such parts back into an encoded URL,
 * keeping no state between calls. Parsing moves one offset past the scheme and then past the user
 * information, and splits what remains before the path into host and port. Composing encodes the
 * path segment by segment, so its slashes stay separators. Both directions treat '+' as an
 * ordinary character, so encoded text decodes to the same bytes.
 */
#include "platform/url.h"

#include <cstddef>

#include "platform/percent_coding.h"

namespace {

// Splits "first:second" at the first ':'; second is assigned only when there is one.
void splitAtColon(const std::string& text, std::string& first, std::string& second, bool decode) {
  // The split comes before the decoding, so an encoded colon stays inside its half: "a%3Ab:c"
  // gives "a:b" and "c".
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
    // A path that already starts with '/' gets its slash from encodePath, so it is not doubled.
    if (path.front() != '/') url += '/';
    url += encodePath(path);
  }
  return url;
}

std::string Url::encode(const std::string& text) {
  // The unreserved bytes of RFC 3986 stay; a space is encoded like any other byte.
  return halvio::percentEncode(text, "-._~", halvio::PlusSign::literal);
}

std::string Url::encodePath(const std::string& path) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::size_t end = slash == std::string::npos ? path.size() : slash;
    // out stays empty through leading empty segments, so "//a/b" leaves the loop as "a/b" and the
    // insert below makes it "/a/b".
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
  halvio::percentDecode(text, out, {halvio::PlusSign::literal, halvio::BadEscape::copied});
  return out;
}

std::string& Url::appendSegment(std::string& url, const std::string& name) {
  if (url.empty() || url.back() != '/') url += '/';
  url += encode(name);
  return url;
}
