// Keys and local paths of the file cache. Every path handed to the file system
// is the cache folder followed by checked segments only.
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>

#include <boost/filesystem.hpp>

#include "model/file_cache.h"
#include "model/file_cache_paths.h"
#include "platform/url.h"

namespace fs = boost::filesystem;

namespace file_cache_detail {

const char kIndexName[] = ".meta.cache";
const char kPartialFolderName[] = ".partial";

std::string stripPassword(std::string rest) {
  // The user information ends at the first '@' of the authority (the text up
  // to the first '/'); its first ':' starts the password.
  const std::size_t authorityEnd = std::min(rest.find('/'), rest.size());
  const std::size_t at = rest.find('@');
  if (at == std::string::npos || at >= authorityEnd) return rest;
  const std::size_t colon = rest.find(':');
  if (colon < at) rest.erase(colon, at - colon);
  return rest;
}

bool relativePathForKey(const std::string& key, std::string& relative) {
  std::string decoded = Url::decode(key);
  for (char& c : decoded) {
    if (c == ':') c = '_';
  }
  if (decoded.empty()) return false;
  std::size_t start = 0;
  bool first = true;
  while (start <= decoded.size()) {
    std::size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    const std::string segment = decoded.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\0') != std::string::npos) return false;
    // The index file, its temporary neighbour and the folder of the files
    // being written belong to the cache itself.
    if (first && segment.compare(0, sizeof kIndexName - 1, kIndexName) == 0) return false;
    if (first && segment == kPartialFolderName) return false;
    first = false;
    start = end + 1;
  }
  relative = decoded;
  return true;
}

[[noreturn]] void throwNoPlace() {
  throw fs::filesystem_error("URL has no place in the file cache",
                             boost::system::errc::make_error_code(boost::system::errc::invalid_argument));
}

void makePrivateDirectories(const fs::path& base, const fs::path& relative) {
  fs::path current = base;
  for (const fs::path& part : relative) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    const int error = errno;
    struct stat st {};
    // A folder already there is fine; a link or a file in the way is not
    // followed or replaced.
    if (error == EEXIST && ::lstat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    throw fs::filesystem_error("cannot create a cache folder", current,
                               boost::system::error_code(error == EEXIST ? ENOTDIR : error,
                                                         boost::system::generic_category()));
  }
}

}  // namespace file_cache_detail

using namespace file_cache_detail;

std::string FileCache::cacheKey(const char* url) {
  const std::string text = url ? url : "";
  const std::size_t scheme = text.find("://");
  return stripPassword(scheme == std::string::npos ? text : text.substr(scheme + 3));
}

fs::path FileCache::pathForKey(const std::string& key) const {
  std::string relative;
  if (!relativePathForKey(key, relative)) throwNoPlace();
  return fs::path(m_directory) / relative;
}

std::string FileCache::pathFor(const char* url, bool createParents) const {
  const std::string key = cacheKey(url);
  std::string relative;
  if (!relativePathForKey(key, relative)) throwNoPlace();
  if (createParents) makePrivateDirectories(m_directory, fs::path(relative).parent_path());
  return (fs::path(m_directory) / relative).string();
}

bool FileCache::contains(const char* url) const {
  std::string relative;
  if (!relativePathForKey(cacheKey(url), relative)) return false;
  struct stat st {};
  return ::lstat((fs::path(m_directory) / relative).c_str(), &st) == 0;
}
