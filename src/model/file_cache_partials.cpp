// Files being written into the file cache: made in the folder ".partial",
// watched while they grow, and put in place whole or deleted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "model/file_cache.h"
#include "model/file_cache_paths.h"
#include "platform/log.h"

namespace fs = boost::filesystem;
using namespace file_cache_detail;

namespace {

typedef boost::lock_guard<boost::recursive_mutex> Lock;

fs::filesystem_error systemError(const char* what, const fs::path& path, int error) {
  return fs::filesystem_error(what, path, boost::system::error_code(error, boost::system::generic_category()));
}

// Writes the file's data to the disk, so that a crash after the rename can
// never leave a complete name on incomplete bytes: for a file without the
// mark (a file system that keeps none), before its rename.
void flushToDisk(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) failToMake("cannot open a downloaded file", path, errno);
  const int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (error != 0) failToMake("cannot flush a downloaded file", path, error);
}

}  // namespace

// A new empty file (0600 and the mark) below ".partial", made under the
// cache's lock.
NewFile FileCache::newPartialFile() {
  makePrivateDirectories(m_directory, kPartialFolderName);
  return createMarkedFile((fs::path(m_directory) / kPartialFolderName).string());
}

std::string FileCache::beginPartial(const char* url) {
  Lock lock(m_mutex);
  const NewFile made = newPartialFile();
  Partial& partial = m_partials[fs::path(made.path)];
  partial.key = cacheKey(url);
  partial.marked = made.marked;
  return made.path;
}

void FileCache::growPartial(const std::string& partial) {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  try {
    Lock lock(m_mutex);
    auto it = m_partials.find(fs::path(partial));
    if (it == m_partials.end()) return;
    struct stat st {};
    if (::lstat(partial.c_str(), &st) != 0) throw systemError("cannot read a partial file's size", partial, errno);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    it->second.size = size;
    if (size >= it->second.unwritten + kWritebackStep) {
      from = it->second.unwritten;
      to = size;
      it->second.unwritten = size;
    }
  } catch (const std::exception& e) {
    HALVIO_LOG("File cache: counting a partial file failed: " << halvio::quotedForLog(e.what()));
  }
  // Without it the whole file would wait in memory for the flush at the end.
  // On the sync thread: the kernel may make the caller wait while the disk is
  // busy, and the download goes on meanwhile.
  if (to > from) m_sync.startWriteback(partial, from, to);
}

std::string FileCache::commitPartial(const char* url, const std::string& partial, EvictedCopies* evicted) {
  const fs::path path(partial);
  bool marked = false;
  {
    Lock lock(m_mutex);
    auto it = m_partials.find(path);
    if (it != m_partials.end()) marked = it->second.marked;
  }
  // A file without the mark is flushed here, before it takes its name; this
  // may take a while for a large file: not under the lock (the partial file
  // is the caller's alone).
  std::exception_ptr flushFailure;
  if (!marked) {
    try {
      flushToDisk(path);
    } catch (...) {
      flushFailure = std::current_exception();
    }
  }
  m_sync.waitForRoom();
  Lock lock(m_mutex);
  auto it = m_partials.find(path);
  if (it == m_partials.end()) throw systemError("not a partial file of the cache", path, ENOENT);
  const Partial record = it->second;
  m_partials.erase(it);
  const std::string key = cacheKey(url);
  try {
    if (record.dropped || record.key != key) throw std::runtime_error("The downloaded file could not be kept");
    if (flushFailure) std::rethrow_exception(flushFailure);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw systemError("cannot read a downloaded file's size", path, errno);
    // The limit may have been lowered while it was written.
    checkRoomFor(url, static_cast<std::uint64_t>(st.st_size));
    const fs::path target = pathFor(url, true);
    return adopt(key, path, target, record.marked, evicted);
  } catch (...) {
    ::unlink(path.c_str());  // adopt has done so already when it threw
    throw;
  }
}

void FileCache::discardPartial(const std::string& partial) noexcept {
  try {
    Lock lock(m_mutex);
    m_partials.erase(fs::path(partial));
  } catch (const std::exception& e) {
    HALVIO_LOG("File cache: forgetting a partial file failed: " << halvio::quotedForLog(e.what()));
  }
  if (::unlink(partial.c_str()) != 0 && errno != ENOENT) {
    HALVIO_LOG("File cache: deleting a partial file failed: " << std::strerror(errno) << ": "
                                                              << halvio::quotedForLog(partial));
  }
}
