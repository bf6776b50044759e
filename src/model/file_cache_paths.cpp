// Keys and local paths of the file cache. Every path handed to the file system
// is the cache folder followed by checked segments only.
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "media/browse_request.h"
#include "model/file_cache.h"
#include "model/file_cache_paths.h"
#include "platform/url.h"

namespace fs = boost::filesystem;

namespace file_cache_detail {

const char kIndexName[] = ".meta.cache";
const char kPartialFolderName[] = ".partial";

namespace {

const char kSchemeEnd[] = "://";
const char kFileScheme[] = "smb";

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// RFC 3986: a letter, then letters, digits, '+', '-' and '.'.
bool isSchemeName(const std::string& text) {
  if (text.empty() || !isAsciiLetter(text[0])) return false;
  for (char c : text) {
    if (!isAsciiLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The folder or file name of one segment of a key: the segment decoded, as
// it is. False when that cannot be a name of its own.
bool nameOfSegment(const std::string& segment, std::string& name) {
  name = Url::decode(segment);
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::string stripPassword(std::string url) {
  // The user information ends at the first '@' of the authority (the text
  // after "://" up to the next '/'); its first ':' starts the password.
  const std::size_t scheme = url.find(kSchemeEnd);
  const std::size_t begin = scheme == std::string::npos ? 0 : scheme + sizeof kSchemeEnd - 1;
  const std::size_t authorityEnd = std::min(url.find('/', begin), url.size());
  const std::size_t at = url.find('@', begin);
  if (at == std::string::npos || at >= authorityEnd) return url;
  const std::size_t colon = url.find(':', begin);
  if (colon < at) url.erase(colon, at - colon);
  return url;
}

// Splitting before decoding keeps an encoded '/' ("%2F") inside its segment,
// where it has no place, instead of making it a folder level; and the
// scheme's own level keeps what one device serves over one scheme apart from
// all else: "smb://dev1/S/x" and "http://dev1/S/x" are two places.
bool relativePathForKey(const std::string& key, std::string& relative) {
  const std::size_t schemeEnd = key.find(kSchemeEnd);
  if (schemeEnd == std::string::npos) return false;
  std::string out = key.substr(0, schemeEnd);
  if (!isSchemeName(out)) return false;
  std::size_t start = schemeEnd + sizeof kSchemeEnd - 1;
  int levels = 0;
  for (;;) {
    std::size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    std::string name;
    if (!nameOfSegment(key.substr(start, end - start), name)) return false;
    out += '/';
    out += name;
    ++levels;
    if (end == key.size()) break;
    start = end + 1;
  }
  // The authority alone would be a file where the device's folder goes.
  if (levels < 2) return false;
  relative = out;
  return true;
}

bool keyForRelativePath(const std::string& relative, std::string& key) {
  // Only the kinds this program keeps: downloads of the devices' files and
  // thumbnails. The earlier layout kept its files right below the folder by
  // device, and a device's key can look like a scheme: such a file is no
  // entry of now.
  const std::size_t first = relative.find('/');
  if (first == std::string::npos) return false;
  const std::string scheme = relative.substr(0, first);
  if (scheme != kFileScheme && scheme != FileCache::kThumbnailScheme) return false;
  std::string out = relative.substr(0, first) + kSchemeEnd;
  for (std::size_t i = first + 1; i < relative.size(); ++i) {
    if (relative[i] == '%') {
      out += "%25";
    } else {
      out += relative[i];
    }
  }
  key = out;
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

const char FileCache::kThumbnailScheme[] = "thumbnail";

std::string FileCache::cacheKey(const char* url) { return stripPassword(url ? url : ""); }

std::string FileCache::thumbnailUrl(const std::string& device, const std::string& resourceUrl) {
  if (device.empty()) return std::string();
  // What the media client asks the device for: the resource URL from behind
  // its host (port, path, query) as the request carries it.
  static const char kScheme[] = "http://";
  static const char kMark[] = "h";
  std::string sent;
  try {
    sent = UPnP::replaceHostAddress(resourceUrl, kMark);
  } catch (const std::runtime_error&) {
    return std::string();  // never fetched either
  }
  const std::string request = sent.substr(sizeof kScheme - 1 + sizeof kMark - 1);
  if (request.empty()) return std::string();
  // One file name: the request percent-encoded (no '/' left, '%' itself
  // encoded), which the URL carries encoded once more.
  return std::string(kThumbnailScheme) + "://" + Url::encode(device) + "/" + Url::encode(Url::encode(request));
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
