// URLs as peers and users hand them in (smb URLs of listings and devices,
// media resource URLs, cloud addresses): taken apart, put together again and
// taken apart once more; percent-encoding both ways; their places in the file
// cache. Input: the URL text.
#include <string>
#include <system_error>
#include <vector>

#include "cloud/http_client.h"
#include "model/file_cache.h"
#include "model/file_cache_paths.h"
#include "platform/url.h"
#include "fuzz/support/fuzz_target.h"

namespace {

std::string withoutLeadingSlashes(const std::string& path) {
  return path.substr(std::min(path.find_first_not_of('/'), path.size()));
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('/', start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// A name as the cache folder keeps it: itself when it fits and has not the
// bounded form, else a bounded name that fits, ends with its extension and
// has the bounded form (so no name kept as it is can stand for it).
void checkNameInFolder(const std::string& name, const std::string& kept, std::size_t nameMax) {
  HALVIO_FUZZ_CHECK(kept.size() <= nameMax);
  if (kept == name) {
    HALVIO_FUZZ_CHECK(!file_cache_detail::hasBoundedForm(name));
    return;
  }
  HALVIO_FUZZ_CHECK(name.size() > nameMax || file_cache_detail::hasBoundedForm(name));
  HALVIO_FUZZ_CHECK(file_cache_detail::hasBoundedForm(kept));
  HALVIO_FUZZ_CHECK(file_cache_detail::nameInFolder(kept, nameMax) != kept);
}

// The cache's place of a URL lies inside its folder, one level per segment,
// and names that segment and nothing else: two URLs share a place only when
// their scheme and each decoded segment are the same. Checked with the usual
// name limit and a short one, which makes bounded names of most inputs.
void checkCachePlace(const std::string& url, std::size_t nameMax) {
  const std::string key = FileCache::cacheKey(url.c_str());
  std::string relative;
  if (!file_cache_detail::relativePathForKey(key, nameMax, relative)) return;
  const std::vector<std::string> levels = split(relative);
  HALVIO_FUZZ_CHECK(levels.size() >= 3);
  for (const std::string& level : levels) {
    HALVIO_FUZZ_CHECK(!level.empty() && level != "." && level != "..");
    HALVIO_FUZZ_CHECK(level.find('\0') == std::string::npos);
  }
  HALVIO_FUZZ_CHECK(levels[0][0] != '.');  // never the cache's own files
  const std::size_t schemeEnd = key.find("://");
  const std::vector<std::string> segments = split(key.substr(schemeEnd + 3));
  HALVIO_FUZZ_CHECK(levels.size() == segments.size() + 1);
  checkNameInFolder(key.substr(0, schemeEnd), levels[0], nameMax);
  bool bounded = levels[0] != key.substr(0, schemeEnd);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string name = Url::decode(segments[i]);
    HALVIO_FUZZ_CHECK(levels[i + 1] == file_cache_detail::nameInFolder(name, nameMax));
    checkNameInFolder(name, levels[i + 1], nameMax);
    bounded = bounded || levels[i + 1] != name;
  }
  // A file found there is indexed again under a key of the same place; one
  // under a bounded name (whose key is not in it) under none.
  std::string again;
  std::string placeAgain;
  if (file_cache_detail::keyForRelativePath(relative, again)) {
    const bool same =
        file_cache_detail::relativePathForKey(again, nameMax, placeAgain) && placeAgain == relative;
    HALVIO_FUZZ_CHECK(same == !bounded);
  }
}

// What a media server names as a resource becomes one file among the
// device's thumbnails, naming what is requested of the device.
void checkThumbnailPlace(const std::string& resource) {
  const std::string url = FileCache::thumbnailUrl("halvio-home", resource);
  if (url.empty()) return;
  // A stored key is taken as this device's thumbnail, never another's.
  HALVIO_FUZZ_CHECK(FileCache::isThumbnailOf("halvio-home", url) &&
                    !FileCache::isThumbnailOf("halvio", url) &&
                    !FileCache::isThumbnailOf("halvio-home2", url));
  std::string relative;
  HALVIO_FUZZ_CHECK(file_cache_detail::relativePathForKey(url, file_cache_detail::kDefaultNameMax, relative));
  const std::vector<std::string> levels = split(relative);
  HALVIO_FUZZ_CHECK(levels.size() == 3 && levels[0] == "thumbnail" && levels[1] == "halvio-home");
  // A long request has a bounded name of its own; what it names is the rest.
  const std::string name = Url::decode(url.substr(url.rfind('/') + 1));
  HALVIO_FUZZ_CHECK(levels[2] == file_cache_detail::nameInFolder(name, file_cache_detail::kDefaultNameMax));
  if (levels[2] != name) return;
  const std::string requested = Url::decode(levels[2]);
  HALVIO_FUZZ_CHECK(Url::encode(requested) == levels[2]);
  HALVIO_FUZZ_CHECK(resource.size() > requested.size() &&
                    resource.compare(resource.size() - requested.size(), requested.size(), requested) == 0);
}

// The HTTP client's split of a URL it is to request (a cloud address, a
// media server's control or resource URL): a port from 1 to 65535, and a
// Host field and request target that carry no byte ending or splitting the
// line; an IPv6 host comes out of its brackets and goes back into them.
void checkRequestPlace(const std::string& text) {
  std::string host, path;
  unsigned port = 0;
  bool tls = false;
  try {
    halvio::http_detail::splitUrl(text, host, port, path, tls);
  } catch (const std::system_error&) {
    return;
  }
  HALVIO_FUZZ_CHECK(port >= 1 && port <= 65535);
  HALVIO_FUZZ_CHECK(!path.empty() && path[0] == '/');
  const std::string field = halvio::http_detail::hostPortText(host, port);
  HALVIO_FUZZ_CHECK((field + path).find_first_of(std::string("\r\n \t\0", 5)) == std::string::npos);
  HALVIO_FUZZ_CHECK(host.find_first_of("[]") == std::string::npos);
  if (host.find(':') != std::string::npos) HALVIO_FUZZ_CHECK(field.front() == '[');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  HALVIO_FUZZ_CHECK(Url::decode(Url::encode(text)) == text);
  const std::string encoded = Url::encodePath(text);
  HALVIO_FUZZ_CHECK(Url::decode(encoded) == (text.empty() || text[0] != '/' ? text : "/" + withoutLeadingSlashes(text)));
  std::string appended = "smb://h/s";
  Url::appendSegment(appended, text);
  HALVIO_FUZZ_CHECK(appended.find('/', 10) == std::string::npos);

  checkCachePlace(text, file_cache_detail::kDefaultNameMax);
  checkCachePlace(text, file_cache_detail::kLeastNameMaxForBounding);
  checkThumbnailPlace(text);
  checkRequestPlace(text);

  std::string scheme, user, password, host, port, path;
  Url::parse(text, scheme, user, password, host, port, path);
  // The parts go back together into a URL with the same parts (a password
  // without a user is dropped, a path loses its leading slashes, and an
  // '@' in host or port behind an empty user is beyond the format).
  if (host.find('@') != std::string::npos || port.find('@') != std::string::npos) return 0;
  const std::string again = Url::compose(scheme, user, password, host, port, path);
  std::string scheme2, user2, password2, host2, port2, path2;
  Url::parse(again, scheme2, user2, password2, host2, port2, path2);
  HALVIO_FUZZ_CHECK(scheme2 == scheme);
  HALVIO_FUZZ_CHECK(user2 == user);
  HALVIO_FUZZ_CHECK(user.empty() || password2 == password);
  HALVIO_FUZZ_CHECK(host2 == host);
  HALVIO_FUZZ_CHECK(port2 == port);
  HALVIO_FUZZ_CHECK(path2 == withoutLeadingSlashes(path));
  return 0;
}
