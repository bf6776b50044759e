/*
 * Splits and checks request targets by string work alone, without touching the file system. The
 * steps build on each other: pathPart must cut the query before urlDecode runs, or an encoded
 * "%3F" would cut the path, and acceptablePath must see the decoded path, or "%2e%2e" would pass
 * as an ordinary segment.
 */
#include "media/streaming/request_path.h"

#include <boost/algorithm/string/predicate.hpp>

#include "media/streaming/request_rules.h"
#include "platform/percent_coding.h"

namespace http {
namespace server {

bool originForm(const std::string& target, std::string& out) {
  // Zero stands for no scheme, as a match gives 7 or 8.
  std::size_t authority = 0;
  for (const char* scheme : {"http://", "https://"}) {
    if (boost::algorithm::istarts_with(target, scheme)) authority = std::char_traits<char>::length(scheme);
  }
  if (authority == 0) {
    out = target;
    return true;
  }
  std::size_t end = target.find_first_of("/?", authority);
  if (end == std::string::npos) end = target.size();
  // An http URI with an empty host is invalid (RFC 9110 4.2.1).
  if (end == authority || !valid_host(target.substr(authority, end - authority))) return false;
  out = target.substr(end);
  if (out.empty() || out[0] != '/') out.insert(0, "/");
  return true;
}

std::string pathPart(const std::string& target) { return target.substr(0, target.find('?')); }

bool urlDecode(const std::string& in, std::string& out) {
  return halvio::percentDecode(in, out, {halvio::PlusSign::space, halvio::BadEscape::rejected});
}

bool acceptablePath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // Whole segments are compared, so "/a/.." is refused and "/a/..b" passes.
    if (path.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

std::string pathExtension(const std::string& path) {
  const std::size_t lastSlash = path.find_last_of('/');
  const std::size_t lastDot = path.find_last_of('.');
  if (lastDot == std::string::npos || (lastSlash != std::string::npos && lastDot < lastSlash)) return {};
  return path.substr(lastDot + 1);
}

}  // namespace server
}  // namespace http
