#include "model/file_cache.h"

#include "platform/byte_size.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <boost/system/system_error.hpp>

#include <boost/filesystem.hpp>

#include "model/file_cache_paths.h"
#include "model/file_removal.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace fs = boost::filesystem;
using namespace file_cache_detail;

namespace {

typedef boost::lock_guard<boost::recursive_mutex> Lock;

std::string absoluteDirectory(const std::string& directory) {
  if (directory.empty()) {
    throw fs::filesystem_error("no file cache folder given",
                               boost::system::errc::make_error_code(boost::system::errc::invalid_argument));
  }
  std::string text = fs::absolute(directory).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Files that may wait for the sync thread at once; beyond, a store or a
// download's end waits for room.
constexpr std::size_t kSyncQueue = 64;

// Writes all bytes to a new private file at path (replacing a file there, never
// following a link), flushed to the disk when flush is set. On failure the
// partial file is removed and the error thrown.
void writeFile(const fs::path& path, const char* begin, const char* end, bool flush) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) failToMake("cannot create a cache file", path, errno);
  int error = 0;
  while (begin < end) {
    ssize_t n = ::write(fd, begin, static_cast<std::size_t>(end - begin));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    begin += n;
  }
  if (error == 0 && flush && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    failToMake("cannot write a cache file", path, error);
  }
}

// What pathconf says of the folder, or fallback when it says nothing (no
// limit, or it cannot be asked).
std::size_t systemLimit(const std::string& folder, int name, std::size_t fallback) {
  errno = 0;
  const long value = ::pathconf(folder.c_str(), name);
  return value > 0 ? static_cast<std::size_t>(value) : fallback;
}

// A size as every message writes it (decimal units).
std::string sizeText(std::uint64_t bytes) { return halvio::formatByteSize(bytes); }

}  // namespace

namespace {

std::mutex g_instanceMutex;
std::unique_ptr<FileCache> g_instance;  // destroyed (and saved) at process exit

}  // namespace

FileCache& FileCache::instance(const char* directory, unsigned long megabytes) {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  if (!g_instance) {
    if (!directory) throw std::logic_error("the file cache is used before it was set up");
    g_instance.reset(new FileCache(directory, megabytes));
  }
  return *g_instance;
}

FileCache* FileCache::existingInstance() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  return g_instance.get();
}

FileCache::FileCache(const std::string& directory, unsigned long megabytes)
    : limit(static_cast<std::uint64_t>(megabytes) << 20),
      m_directory(absoluteDirectory(directory)),
      m_sync(kSyncQueue, [this](const std::vector<SyncWorker::Done>& done) { recordSynced(done); }) {
  // The limits are the folder's own file system's: made first when missing.
  makeCacheFolder(m_directory);
  m_nameMax = systemLimit(m_directory, _PC_NAME_MAX, kDefaultNameMax);
  m_pathMax = systemLimit(m_directory, _PC_PATH_MAX, PATH_MAX);
  load();
}

FileCache::~FileCache() {
  try {
    // The copies of this run are kept: flushed, then listed.
    m_sync.finish();
    save();
  } catch (const std::exception& e) {
    HALVIO_LOG("File cache: saving the index at exit failed: " << halvio::quotedForLog(e.what()));
  }
}

std::uint64_t FileCache::total() const {
  Lock lock(m_mutex);
  return m_total + m_thumbnailTotal;
}

std::uint64_t FileCache::thumbnailTotal() const {
  Lock lock(m_mutex);
  return m_thumbnailTotal;
}

bool FileCache::isThumbnail(const std::string& url) {
  static const std::string kPrefix = std::string(kThumbnailScheme) + "://";
  return url.compare(0, kPrefix.size(), kPrefix) == 0;
}

std::uint64_t& FileCache::totalOf(const std::string& key) {
  return isThumbnail(key) ? m_thumbnailTotal : m_total;
}

FileCache::Entries::iterator FileCache::find(const std::string& key) {
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    if (it->key == key) return it;
  }
  return m_entries.end();
}

FileCache::Entries::iterator FileCache::findPath(const fs::path& path) {
  if (m_index.count(path) == 0) return m_entries.end();
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    if (it->path == path) return it;
  }
  return m_entries.end();
}

FileCache::Entries::iterator FileCache::findUrl(const std::string& key) {
  auto it = find(key);
  if (it != m_entries.end()) return it;
  fs::path path;
  if (!placeOfKey(key, path)) return it;
  return findPath(path);
}

bool FileCache::inUse(const std::string& key) const { return m_inUse.count(key) != 0; }

// Drops the entry from the list and the total; its file stays.
void FileCache::forget(Entries::iterator it) {
  if (it == m_entries.end()) return;
  m_unsynced.erase(it->path);  // a flush still to come finds no entry to record
  m_index.erase(it->path);
  std::uint64_t& total = totalOf(it->key);
  total -= std::min(total, it->size);
  m_entries.erase(it);
}

bool FileCache::evict(Entries::iterator it) {
  if (it == m_entries.end()) return false;
  const fs::path path = it->path;
  forget(it);
  boost::system::error_code ec;
  fs::remove(path, ec);
  // The entry is gone either way; a file left behind is deleted by the next
  // load, which removes every file the index does not list.
  if (ec)
    HALVIO_LOG("File cache: deleting a cached file failed: " << ec.message() << ": "
                                                             << halvio::quotedForLog(path.string()));
  return true;
}

std::string FileCache::lookup(const char* url, bool create) {
  Lock lock(m_mutex);
  auto it = findUrl(cacheKey(url));
  if (it != m_entries.end()) {
    it->reserved = 0;
    m_entries.splice(m_entries.end(), m_entries, it);
    return it->path.string();
  }
  if (!create) return std::string();
  return storeLocked(url, nullptr, nullptr);
}

std::string FileCache::store(const char* url, const char* begin, const char* end) {
  m_sync.waitForRoom();
  Lock lock(m_mutex);
  return storeLocked(url, begin, end);
}

// The whole store runs under the lock, the file write included: two stores of
// one URL can then never interleave their writes and registrations, so each
// file is counted once and with the size it has.
std::string FileCache::storeLocked(const char* url, const char* begin, const char* end) {
  const std::string key = cacheKey(url);
  const std::uint64_t size = (begin && end > begin) ? static_cast<std::uint64_t>(end - begin) : 0;
  // A thumbnail that could never be one is not written at all.
  if (isThumbnail(key)) checkRoomFor(url, size);
  const fs::path path = pathFor(url, true);
  NewFile partial = newPartialFile();
  writeFile(partial.path, begin, begin + size, !partial.marked);
  // An empty file has no bytes that could be missing after a crash.
  if (size == 0 && partial.marked && ::chmod(partial.path.c_str(), S_IRUSR | S_IWUSR) == 0) partial.marked = false;
  return adopt(key, partial.path, path, partial.marked);
}

// Puts the whole file partial in place as key's copy at path, registers it
// and hands it to the sync thread when it carries the mark (else it was
// flushed already); see commitPartial. Deletes partial and throws when it
// cannot.
std::string FileCache::adopt(const std::string& key, const fs::path& partial, const fs::path& path,
                             bool marked, EvictedCopies* evicted) {
  // Another spelling of the same URL ("%20" or a blank) maps to the same file.
  auto sameFile = findPath(path);
  if (sameFile != m_entries.end() && sameFile->key != key && inUse(sameFile->key)) {
    ::unlink(partial.c_str());
    throw fs::filesystem_error("cache file is in use", path,
                               boost::system::errc::make_error_code(boost::system::errc::device_or_resource_busy));
  }
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(partial.c_str());
    failToMake("cannot put a cache file in place", path, error);
  }
  // The entries of the old copy name the file just replaced: they go, the
  // file stays.
  auto old = find(key);
  const bool evictedOld = old != m_entries.end() && old->path != path;
  if (evictedOld) {
    evict(old);
  } else {
    forget(old);
  }
  forget(findPath(path));
  struct stat st {};
  const bool there = ::lstat(path.c_str(), &st) == 0;
  const std::uint64_t size = there ? static_cast<std::uint64_t>(st.st_size) : 0;
  totalOf(key) += size;
  m_index.insert(path);
  CachedData entry;
  entry.path = path;
  entry.key = key;
  entry.size = size;
  m_entries.push_back(entry);
  const bool waits = marked && there && carriesUnsyncedMark(st.st_mode);
  if (waits) {
    Unsynced& waiting = m_unsynced[path];
    waiting.key = key;
    waiting.identity = identityOf(st);
    waiting.copy = ++m_copies;
    SyncWorker::Job job;
    job.path = path.string();
    job.identity = waiting.identity;
    job.copy = waiting.copy;
    m_sync.add(std::move(job));
  }
  // The index is written now when this changed what it must list; else the
  // sync thread writes it once the new copy is on the disk.
  if (evictOverLimit(key, evicted) || !waits || evictedOld) save();
  return path.string();
}

void FileCache::checkRoomFor(std::uint64_t size) const {
  const std::uint64_t max = limit.load();
  if (size <= max) return;
  throw boost::system::system_error(
      boost::system::errc::make_error_code(boost::system::errc::file_too_large),
      "the file (" + sizeText(size) + ") is larger than the file cache can hold (" + sizeText(max) + ")");
}

void FileCache::checkRoomFor(const char* url, std::uint64_t size) const {
  if (!isThumbnail(cacheKey(url))) {
    checkRoomFor(size);
    return;
  }
  if (size <= kThumbnailCap) return;
  throw boost::system::system_error(boost::system::errc::make_error_code(boost::system::errc::file_too_large),
                                    "the thumbnail (" + sizeText(size) +
                                        ") is larger than a thumbnail may be (" + sizeText(kThumbnailCap) +
                                        ")");
}

void FileCache::waitUntilSynced() { m_sync.waitUntilDone(); }

void FileCache::setBeforeSync(std::function<void(const std::string&)> hook) { m_sync.setBeforeSync(std::move(hook)); }

// The sync thread's report: copies flushed are listed in the index from now
// on; one whose flush failed may hold bytes the disk does not have, so it
// leaves the cache. A report about a file that is no longer the entry's
// (evicted, replaced, removed meanwhile) changes nothing.
void FileCache::recordSynced(const std::vector<SyncWorker::Done>& done) {
  Lock lock(m_mutex);
  bool changed = false;
  for (const SyncWorker::Done& d : done) {
    const fs::path path(d.job.path);
    auto waiting = m_unsynced.find(path);
    if (waiting == m_unsynced.end() || waiting->second.copy != d.job.copy) continue;
    m_unsynced.erase(waiting);
    changed = true;
    if (d.outcome == SyncOutcome::Synced) continue;
    if (d.outcome == SyncOutcome::Failed) {
      HALVIO_LOG("File cache: a cached file could not be flushed to the disk and is dropped: "
                 << std::strerror(d.error) << ": " << halvio::quotedForLog(path.string()));
      evict(findPath(path));
    } else {
      forget(findPath(path));  // somebody else's file has the name now
    }
  }
  if (changed) save();
}

bool FileCache::remove(const char* url) {
  Lock lock(m_mutex);
  const std::string key = cacheKey(url);
  for (auto& partial : m_partials) {
    if (partial.second.key == key) partial.second.dropped = true;
  }
  if (!evict(findUrl(key))) return false;
  save();
  return true;
}

// Records the current size of the URL's file in its entry and the total;
// false when the URL has no entry. Throws when the file's size cannot be read;
// nothing changes then.
bool FileCache::resize(const char* url) {
  auto it = findUrl(cacheKey(url));
  if (it == m_entries.end()) return false;
  const std::uint64_t size = fs::file_size(it->path);
  std::uint64_t& total = totalOf(it->key);
  total = total - std::min(total, it->size) + size;
  it->size = size;
  return true;
}

void FileCache::touch(const char* url) {
  try {
    Lock lock(m_mutex);
    if (resize(url)) trim();
  } catch (const std::exception& e) {
    HALVIO_LOG("File cache: touching an entry failed: " << halvio::quotedForLog(e.what()));
  }
}

// The index is what a restart gets back: it must never list an evicted file
// or miss a finished one, but the size of an entry that is still being
// written is stale the moment it is saved anyway. Saving it after every chunk
// would rewrite the whole index hundreds of times per large download.
void FileCache::touchGrowing(const char* url) {
  try {
    Lock lock(m_mutex);
    if (resize(url) && evictOverLimit(std::string())) save();
  } catch (const std::exception& e) {
    HALVIO_LOG("File cache: touching an entry failed: " << halvio::quotedForLog(e.what()));
  }
}

void FileCache::retain(const char* url) {
  Lock lock(m_mutex);
  ++m_inUse[cacheKey(url)];
}

void FileCache::release(const char* url) {
  Lock lock(m_mutex);
  auto it = m_inUse.find(cacheKey(url));
  if (it != m_inUse.end() && --it->second <= 0) m_inUse.erase(it);
}

void FileCache::trim() {
  Lock lock(m_mutex);
  trimKeeping(std::string());
}

void FileCache::trimKeeping(const std::string& keptKey) {
  evictOverLimit(keptKey);
  save();
}

// Evicts least recently used entries, other than keptKey's and those in use,
// while the downloads exceed the limit (downloads only) or the thumbnails
// their room (thumbnails only); true when it evicted any. Room made for a
// thumbnail (keptKey one) is made among the thumbnails alone, whatever the
// downloads take. Appends what it evicted to evicted, when given. Saves
// nothing.
bool FileCache::evictOverLimit(const std::string& keptKey, EvictedCopies* evicted) {
  const std::uint64_t max = limit.load();
  const bool downloadsToo = keptKey.empty() || !isThumbnail(keptKey);
  const auto over = [&](const std::string& key) {
    return isThumbnail(key) ? m_thumbnailTotal > kThumbnailRoom : downloadsToo && m_total > max;
  };
  bool any = false;
  for (auto it = m_entries.begin();
       ((downloadsToo && m_total > max) || m_thumbnailTotal > kThumbnailRoom) && it != m_entries.end();) {
    auto next = std::next(it);
    if (over(it->key) && (keptKey.empty() || it->key != keptKey) && !inUse(it->key)) {
      if (evicted) evicted->push_back(EvictedCopy{it->key, it->path.string(), it->size});
      any = evict(it) || any;
    }
    it = next;
  }
  return any;
}

// What an earlier run may have kept before thumbnails had a cap and a room
// of their own: those over the cap go, then the least recently used while
// they exceed the room. Downloads stay as they are. True when it evicted
// any; saves nothing.
bool FileCache::trimThumbnails() {
  bool evicted = false;
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    auto next = std::next(it);
    if (isThumbnail(it->key) && it->size > kThumbnailCap && !inUse(it->key)) evicted = evict(it) || evicted;
    it = next;
  }
  for (auto it = m_entries.begin(); m_thumbnailTotal > kThumbnailRoom && it != m_entries.end();) {
    auto next = std::next(it);
    if (isThumbnail(it->key) && !inUse(it->key)) evicted = evict(it) || evicted;
    it = next;
  }
  return evicted;
}

void FileCache::clear() {
  Lock lock(m_mutex);
  ensureOwnDirectory();
  if (m_inUse.empty() && m_partials.empty()) {
    // The cache's own folders go at once; what someone else put in the
    // folder stays.
    const std::size_t copies = m_entries.size();
    for (const std::string& own : ownFolders()) removeFile((fs::path(m_directory) / own).string());
    m_unsynced.clear();
    m_entries.clear();
    m_index.clear();
    m_total = 0;
    m_thumbnailTotal = 0;
    HALVIO_LOG("File cache: cleared (" << copies << (copies == 1 ? " copy" : " copies") << " removed)");
    scanForUnlisted();
  } else {
    // Running downloads keep their files (the old copy and the one being
    // written); everything else goes.
    for (auto it = m_entries.begin(); it != m_entries.end();) {
      auto next = std::next(it);
      if (!inUse(it->key)) evict(it);
      it = next;
    }
    scanForUnlisted();
  }
  save();
}
