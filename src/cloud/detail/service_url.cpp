/*
 * Joins a base address and a path by trimming the slashes where they meet; an empty path leaves
 * the base with one trailing slash.
 */
#include "cloud/detail/service_url.h"

namespace halvio::cloud_detail {

std::string serviceUrl(const std::string& base, const std::string& path) {
  const std::size_t scheme = base.find("://");
  // Lower bound for the trimming; without "://" it is 0, so a base of "//" shrinks to nothing.
  const std::size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
  std::size_t baseEnd = base.size();
  while (baseEnd > authority && base[baseEnd - 1] == '/') --baseEnd;
  std::size_t pathBegin = 0;
  while (pathBegin < path.size() && path[pathBegin] == '/') ++pathBegin;
  return base.substr(0, baseEnd) + "/" + path.substr(pathBegin);
}

}  // namespace halvio::cloud_detail
