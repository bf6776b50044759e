// The file cache's index ".meta.cache" and the start-up scan of its folder.
//
// The index is a serialization text archive of the entry list, library
// version 11, on one line without a final line break; the standard text
// archive reads it. It is written here token by token so that its bytes stay
// the same whatever the installed library writes by default. Each entry's
// path is written relative to the folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include <boost/archive/text_iarchive.hpp>
#include <boost/filesystem.hpp>
#include <boost/serialization/list.hpp>

#include "model/file_cache.h"
#include "model/file_cache_index_check.h"
#include "model/file_cache_paths.h"
#include "platform/log.h"
#include "platform/write_all.h"

namespace fs = boost::filesystem;
using namespace file_cache_detail;

namespace {

typedef boost::lock_guard<boost::recursive_mutex> Lock;

const char kTemporaryIndexName[] = ".meta.cache.tmp";

void appendString(std::ostringstream& out, const std::string& text) { out << ' ' << text.size() << ' ' << text; }

// The archive of the entries whose path is not in left out, each path
// relative to folder.
template <class Skipped>
std::string indexText(const FileCache::Entries& entries, const Skipped& leftOut, const fs::path& folder) {
  std::size_t count = 0;
  for (const FileCache::CachedData& entry : entries) count += leftOut.count(entry.path) == 0 ? 1 : 0;
  std::ostringstream out;
  // Header (signature length, signature, library version), the list's class
  // information (not tracked, version 0), its size and item version.
  out << "22 serialization::archive 11 0 0 " << count << " 0";
  bool first = true;
  for (const FileCache::CachedData& entry : entries) {
    if (leftOut.count(entry.path) != 0) continue;
    // Class information of CachedData and of the path, before the first entry.
    if (first) out << " 0 0 0 0";
    first = false;
    appendString(out, entry.path.lexically_relative(folder).string());
    appendString(out, entry.key);
    out << ' ' << entry.reserved << ' ' << entry.size;
  }
  return out.str();
}

bool isRegularFile(const fs::path& path, std::uint64_t& size) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

// A regular file whose bytes are known to be on the disk: it carries no
// mark of bytes still on their way (see file_cache_sync.h).
bool isWholeFile(const fs::path& path, std::uint64_t& size) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || carriesUnsyncedMark(st.st_mode)) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool isEmptyDirectory(const fs::path& path) {
  boost::system::error_code ec;
  return fs::directory_iterator(path, ec) == fs::directory_iterator();
}

}  // namespace

void FileCache::save() {
  Lock lock(m_mutex);
  const std::string text = indexText(m_entries, m_unsynced, fs::path(m_directory));
  const fs::path temporary = fs::path(m_directory) / kTemporaryIndexName;
  const fs::path index = fs::path(m_directory) / kIndexName;
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    HALVIO_LOG("File cache: cannot write the index: " << std::strerror(errno) << ": "
                                                      << halvio::quotedForLog(temporary.string()));
    return;
  }
  bool ok = halvio::writeAll(fd, text);
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(temporary.c_str(), index.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    HALVIO_LOG("File cache: cannot write the index: " << std::strerror(error) << ": " << index);
  }
}

// The folder is the cache's own when it is empty or carries the index file.
// Anything else may be somebody's data: loading would delete it file by file
// and clear() all at once.
void FileCache::ensureOwnDirectory() const {
  const fs::path directory(m_directory);
  struct stat st {};
  if (::lstat((directory / kIndexName).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return;
  // A first save cut short leaves only the temporary index.
  if (::lstat((directory / kTemporaryIndexName).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return;
  if (isEmptyDirectory(directory)) return;
  throw fs::filesystem_error("folder is not a file cache", directory,
                             boost::system::errc::make_error_code(boost::system::errc::operation_not_permitted));
}

void FileCache::load() {
  Lock lock(m_mutex);
  m_entries.clear();
  m_index.clear();
  m_total = 0;
  m_thumbnailTotal = 0;
  const fs::path directory(m_directory);
  makeCacheFolder(directory);
  if (isEmptyDirectory(directory)) {
    // Mark the folder as the cache's before any file is stored in it.
    save();
    return;
  }
  Entries stored;
  std::string why;
  if (readIndex(stored, why)) {
    const std::set<fs::path> listed = placesListed(stored);
    keepListed(stored);
    keepUnsynced();
    scanForUnlisted(listed);
    if (trimThumbnails()) save();
    return;
  }
  // The copies are still there and intact: losing the list must not lose
  // them.
  HALVIO_LOG("File cache: " << halvio::quotedForLog(why) << "; re-indexing the cached files");
  reindex();
  keepUnsynced();
  scanForUnlisted();
  trimThumbnails();
  save();
  HALVIO_LOG("File cache: re-indexed " << m_entries.size() << " files (" << m_total << " bytes)");
}

// Reads the index into stored; false (why says what was wrong) when there is
// none or it cannot be used.
bool FileCache::readIndex(Entries& stored, std::string& why) {
  const fs::path indexPath = fs::path(m_directory) / kIndexName;
  try {
    std::uint64_t size = 0;
    if (!isRegularFile(indexPath, size)) {
      why = "no index";
      return false;
    }
    std::ifstream in(indexPath.string(), std::ios::binary);
    if (!in) {
      why = std::string("index unreadable: ") + std::strerror(errno);
      return false;
    }
    if (!indexFitsItsSize(in, size, why)) {
      // The archive reader would allocate what the index announces before
      // finding out that the bytes are missing.
      why = "index refused: " + why;
      return false;
    }
    in.clear();
    in.seekg(0);
    boost::archive::text_iarchive archive(in);
    archive >> stored;
    return true;
  } catch (const std::exception& e) {
    why = std::string("index unreadable: ") + e.what();
    stored.clear();
    return false;
  }
}

// Takes the entries of a read index whose path names the place their key
// puts them in (relative to the folder, or absolute with the folder of its
// time: indexPathNamesPlace), carry no password and still have their file
// there, with its bytes on the disk (a file with the mark may be a newer copy
// put in place over the listed one, whose flush a crash cut short).
void FileCache::keepListed(Entries& stored) {
  for (CachedData& entry : stored) {
    std::string relative;
    fs::path place;
    if (stripPassword(entry.key) != entry.key || !relativePathForKey(entry.key, m_nameMax, relative) ||
        !indexPathNamesPlace(entry.path.string(), relative) || !placeOfRelative(relative, place) ||
        m_index.count(place) != 0) {
      continue;
    }
    entry.path = place;
    std::uint64_t size = 0;
    if (!isWholeFile(entry.path, size)) continue;
    entry.size = size;
    entry.reserved = 0;
    totalOf(entry.key) += size;
    m_index.insert(entry.path);
    m_entries.push_back(entry);
  }
}

// Makes an entry of every regular file without the mark that sits where a
// key puts it (the key made from its path below the folder decodes to that
// path), least recently modified first. Everything else is left for the scan.
void FileCache::reindex() {
  const fs::path directory(m_directory);
  struct Found {
    std::int64_t modified;  // nanoseconds
    CachedData entry;
  };
  std::vector<Found> found;
  try {
    for (fs::recursive_directory_iterator it(directory), end; it != end; ++it) {
      const fs::path& path = it->path();
      const std::string relative = path.lexically_relative(directory).string();
      if (it->symlink_status().type() == fs::directory_file) {
        // Files being written by a crashed run are never entries.
        if (relative == kPartialFolderName) it.disable_recursion_pending();
        continue;
      }
      if (path.filename() == kIndexName) continue;  // never an entry, wherever it is
      std::string key;
      std::string checked;
      if (!keyForRelativePath(relative, key) || !relativePathForKey(key, m_nameMax, checked) ||
          checked != relative || stripPassword(key) != key) {
        continue;
      }
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || carriesUnsyncedMark(st.st_mode) ||
          m_partials.count(path) != 0) {
        continue;
      }
      Found f;
      f.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      f.entry.path = path;
      f.entry.key = key;
      f.entry.size = static_cast<std::uint64_t>(st.st_size);
      found.push_back(std::move(f));
    }
  } catch (const std::exception& e) {
    HALVIO_LOG("File cache: re-indexing stopped: " << halvio::quotedForLog(e.what()));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.modified < b.modified; });
  for (Found& f : found) {
    totalOf(f.entry.key) += f.entry.size;
    m_index.insert(f.entry.path);
    m_entries.push_back(std::move(f.entry));
  }
}

// A load while copies of this run wait for the sync thread (the index on
// disk leaves them out): they stay entries, the most recently used, as long
// as their name still holds their file.
void FileCache::keepUnsynced() {
  for (auto it = m_unsynced.begin(); it != m_unsynced.end();) {
    struct stat st {};
    const fs::path& path = it->first;
    if (m_index.count(path) != 0 || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        identityOf(st) != it->second.identity) {
      it = m_unsynced.erase(it);
      continue;
    }
    CachedData entry;
    entry.path = path;
    entry.key = it->second.key;
    entry.size = static_cast<std::uint64_t>(st.st_size);
    totalOf(entry.key) += entry.size;
    m_index.insert(path);
    m_entries.push_back(entry);
    ++it;
  }
}

// The files of the folder the index names (its entries' paths that lie in
// the folder, those it drops included): the cache made them.
std::set<fs::path> FileCache::placesListed(const Entries& stored) const {
  std::set<fs::path> places;
  const fs::path directory(m_directory);
  for (const CachedData& entry : stored) {
    const fs::path indexed = entry.path;
    const fs::path place = indexed.is_absolute() ? indexed : directory / indexed;
    const fs::path relative = place.lexically_normal().lexically_relative(directory);
    if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") continue;
    places.insert(directory / relative);
  }
  return places;
}

// The folders right below the cache's folder that are its own: the
// downloads' ("smb"), the thumbnails', the files being written
// (".partial"), and the folder of each scheme an entry is kept under.
std::set<std::string> FileCache::ownFolders() const {
  std::set<std::string> own{kFileScheme, kThumbnailScheme, kPartialFolderName};
  const fs::path directory(m_directory);
  for (const CachedData& entry : m_entries) {
    const fs::path relative = entry.path.lexically_relative(directory);
    if (!relative.empty()) own.insert(relative.begin()->string());
  }
  return own;
}

// Why the cache takes the file at relative (below its folder) for one it
// made: null when it did not (a file a user or another program put there).
// The cache makes files only in its own folders and its index.
const char* FileCache::madeByTheCache(const fs::path& relative, bool listed, const std::set<std::string>& own) {
  if (listed) return "its index names it, but no entry of now";
  const std::string top = relative.begin()->string();
  if (top == kPartialFolderName) return "a partial file of a run that ended";
  if (top == kTemporaryIndexName) return "an index left half written";
  if (own.count(top) != 0) return "a copy the index does not list";
  return nullptr;
}

void FileCache::scanForUnlisted(const std::set<fs::path>& listed) {
  const fs::path directory(m_directory);
  const std::set<std::string> own = ownFolders();
  std::vector<std::pair<fs::path, const char*>> unlisted;
  std::vector<std::string> kept;
  try {
    for (fs::recursive_directory_iterator it(directory), end; it != end; ++it) {
      const fs::path& path = it->path();
      if (path.filename() == kIndexName) continue;
      if (it->symlink_status().type() == fs::directory_file) continue;
      // Partial files not registered (left by a crash) are unlisted too.
      if (m_index.count(path) != 0 || m_partials.count(path) != 0) continue;
      const fs::path relative = path.lexically_relative(directory);
      if (const char* why = madeByTheCache(relative, listed.count(path) != 0, own))
        unlisted.emplace_back(path, why);
      else
        kept.push_back(relative.string());
    }
  } catch (const std::exception& e) {
    HALVIO_LOG("File cache: scanning the folder stopped: " << halvio::quotedForLog(e.what()));
  }
  // Deleted after the walk, so that the walk never sees its own removals.
  for (const auto& [path, why] : unlisted) {
    boost::system::error_code ec;
    fs::remove(path, ec);
    HALVIO_LOG("File cache: " << (ec ? "cannot remove " : "removed ")
                              << halvio::quotedForLog(path.lexically_relative(directory).string()) << " (" << why
                              << ")" << (ec ? ": " + ec.message() : std::string()));
  }
  // What someone else put in the folder stays, never served and counted
  // nowhere; named once a load.
  if (!kept.empty())
    HALVIO_LOG("File cache: kept " << kept.size() << (kept.size() == 1 ? " file" : " files")
                                   << " it did not make, in " << halvio::quotedForLog(m_directory) << ": "
                                   << halvio::quotedForLog(kept.front())
                                   << (kept.size() > 1 ? " and others" : ""));
}
