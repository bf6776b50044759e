// Keys and local paths of the file cache. Every path handed to the file system
// is the cache folder followed by checked segments only.
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <openssl/evp.h>

#include "media/browse_request.h"
#include "model/file_cache.h"
#include "model/file_cache_paths.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/url.h"
#include "platform/utf8_sequence.h"

namespace fs = boost::filesystem;

namespace file_cache_detail {

const char kIndexName[] = ".meta.cache";
const char kPartialFolderName[] = ".partial";
const char kFileScheme[] = "smb";

namespace {

const char kSchemeEnd[] = "://";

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

const char kBoundMark = '~';
constexpr std::size_t kDigestDigits = 64;      // SHA-256
constexpr std::size_t kLongestExtension = 16;  // the '.' and 15 bytes

// The extension a bounded name keeps: the last '.' and what follows, when
// that is short and the '.' does not begin the name; else empty.
std::string extensionOf(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.size() - dot > kLongestExtension) return std::string();
  return name.substr(dot);
}

std::string digestDigits(const std::string& name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(name.data(), name.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length * 2 != kDigestDigits) {
    throw std::runtime_error("SHA-256 is not available");
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0x0F];
  }
  return text;
}

// The first bytes of text, at most limit of them, ending where a character
// ends (a byte that is no UTF-8 sequence counts as one character).
std::string leadingCharacters(const std::string& text, std::size_t limit) {
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t length = std::max<std::size_t>(1, halvio::utf8SequenceLength(text, end));
    if (end + length > limit) break;
    end += length;
  }
  return text.substr(0, end);
}

}  // namespace

bool hasBoundedForm(const std::string& name) {
  const std::string extension = extensionOf(name);
  const std::size_t stem = name.size() - extension.size();
  if (stem < kDigestDigits + 1 || name[stem - kDigestDigits - 1] != kBoundMark) return false;
  for (std::size_t i = stem - kDigestDigits; i < stem; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A bounded name keeps the extension of the name it stands for, and the
// extension that hasBoundedForm finds in it is that one: the digits and the
// mark after the cut stem leave any earlier '.' too far from the end to
// begin an extension. So every bounded name has the bounded form, and a name
// kept as it is never has it.
std::string nameInFolder(const std::string& name, std::size_t nameMax) {
  if (name.size() <= nameMax && !hasBoundedForm(name)) return name;
  if (nameMax < kLeastNameMaxForBounding) return std::string();
  const std::string extension = extensionOf(name);
  const std::size_t room = nameMax - 1 - kDigestDigits - extension.size();
  return leadingCharacters(name.substr(0, name.size() - extension.size()), room) + kBoundMark +
         digestDigits(name) + extension;
}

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
bool relativePathForKey(const std::string& key, std::size_t nameMax, std::string& relative) {
  const std::size_t schemeEnd = key.find(kSchemeEnd);
  if (schemeEnd == std::string::npos) return false;
  const std::string scheme = key.substr(0, schemeEnd);
  if (!isSchemeName(scheme)) return false;
  std::string out = nameInFolder(scheme, nameMax);
  if (out.empty()) return false;
  std::size_t start = schemeEnd + sizeof kSchemeEnd - 1;
  int levels = 0;
  for (;;) {
    std::size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    std::string name;
    if (!nameOfSegment(key.substr(start, end - start), name)) return false;
    const std::string kept = nameInFolder(name, nameMax);
    if (kept.empty()) return false;
    out += '/';
    out += kept;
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

bool indexPathNamesPlace(const std::string& indexed, const std::string& relative) {
  if (relative.empty() || relative[0] == '/') return false;
  if (indexed.empty() || indexed[0] != '/') return indexed == relative;
  return indexed.size() > relative.size() && indexed[indexed.size() - relative.size() - 1] == '/' &&
         indexed.compare(indexed.size() - relative.size(), relative.size(), relative) == 0;
}

[[noreturn]] void throwNoPlace() {
  throw fs::filesystem_error("URL has no place in the file cache",
                             boost::system::errc::make_error_code(boost::system::errc::invalid_argument));
}

[[noreturn]] void failToMake(const char* what, const fs::path& path, int error) {
  const fs::filesystem_error failure(what, path,
                                     boost::system::error_code(error, boost::system::generic_category()));
  HALVIO_LOG("File cache: " << halvio::quotedForLog(failure.what()));
  throw failure;
}

void makeCacheFolder(const fs::path& folder) {
  boost::system::error_code ec;
  if (fs::is_directory(folder, ec)) return;
  if (const int error = halvio::makePrivateFolders(folder.string()))
    failToMake("cannot create the file cache's folder", folder, error);
}

void makePrivateDirectories(const fs::path& base, const fs::path& relative) {
  fs::path current = base;
  for (const fs::path& part : relative) {
    current /= part;
    // 0700 whatever the umask: a umask can only narrow the mode mkdir gets.
    if (::mkdir(current.c_str(), 0700) == 0 && ::chmod(current.c_str(), 0700) == 0) continue;
    const int error = errno;
    struct stat st {};
    // A folder already there is fine; a link or a file in the way is not
    // followed or replaced.
    if (error == EEXIST && ::lstat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    failToMake("cannot create a cache folder", current, error == EEXIST ? ENOTDIR : error);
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
  return thumbnailsOf(device) + Url::encode(Url::encode(request));
}

std::string FileCache::thumbnailsOf(const std::string& device) {
  return std::string(kThumbnailScheme) + "://" + Url::encode(device) + "/";
}

bool FileCache::isThumbnailOf(const std::string& device, const std::string& key) {
  if (device.empty()) return false;
  const std::string prefix = thumbnailsOf(device);
  return key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}

bool FileCache::placeOfKey(const std::string& key, fs::path& path) const {
  std::string relative;
  return relativePathForKey(key, m_nameMax, relative) && placeOfRelative(relative, path);
}

bool FileCache::placeOfRelative(const std::string& relative, fs::path& path) const {
  fs::path place = fs::path(m_directory) / relative;
  // The system takes no longer path (its NUL included) in one call.
  if (place.native().size() >= m_pathMax) return false;
  path = std::move(place);
  return true;
}

fs::path FileCache::pathForKey(const std::string& key) const {
  std::string relative;
  if (!relativePathForKey(key, m_nameMax, relative)) throwNoPlace();
  fs::path path;
  if (!placeOfKey(key, path)) {
    throw fs::filesystem_error(
        "the file's path in the file cache would be longer than the local file system takes",
        boost::system::errc::make_error_code(boost::system::errc::filename_too_long));
  }
  return path;
}

std::string FileCache::pathFor(const char* url, bool createParents) const {
  const fs::path path = pathForKey(cacheKey(url));
  if (createParents) makePrivateDirectories(m_directory, path.lexically_relative(m_directory).parent_path());
  return path.string();
}

bool FileCache::contains(const char* url) const {
  fs::path path;
  if (!placeOfKey(cacheKey(url), path)) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}
