#include "model/transfer_manager.h"

#include <boost/filesystem/operations.hpp>
#include <boost/thread/lock_guard.hpp>

#include "model/file_cache.h"

namespace {

typedef boost::lock_guard<boost::recursive_mutex> Lock;

}  // namespace

TransferManager& TransferManager::instance() {
  // Lives until process exit; its destructor stops the downloads before the
  // file cache (made earlier) goes.
  static TransferManager manager(FileCache::instance());
  return manager;
}

TransferManager::TransferManager(FileCache& cache) : m_cache(cache) {}

TransferManager::~TransferManager() {
  {
    Lock lock(m_mutex);
    for (auto& running : m_downloads) running.second.thread.interrupt();
  }
  std::unique_lock<std::mutex> live(m_liveMutex);
  m_liveChanged.wait(live, [this] { return m_live == 0; });
}

bool TransferManager::download(const std::string& url) {
  Lock lock(m_mutex);
  // Two URLs may name one cache file (other password, other spelling): one
  // download per file, or two threads would write it at once.
  const std::string path = m_cache.pathFor(url.c_str(), false);
  if (findRunning(url, path) != m_downloads.end()) return false;
  m_cache.retain(url.c_str());
  try {
    start(url, path);
  } catch (...) {
    m_downloads.erase(url);
    m_cache.release(url.c_str());
    m_cache.remove(url.c_str());
    throw;
  }
  return true;
}

void TransferManager::start(const std::string& url, const std::string& path) {
  const std::string local = m_cache.lookup(url.c_str(), true);
  TransferTask& task = m_downloads[url];
  task.localPath = local.empty() ? path : local;
  task.url = url;
  task.done = boost::filesystem::file_size(task.localPath);
  {
    std::lock_guard<std::mutex> live(m_liveMutex);
    ++m_live;
  }
  try {
    // The thread removes the record under m_mutex, which is held here until
    // its handle is stored.
    task.thread = boost::thread(&TransferManager::run, this, url);
  } catch (...) {
    std::lock_guard<std::mutex> live(m_liveMutex);
    --m_live;
    throw;
  }
}

TransferManager::Downloads::const_iterator TransferManager::findRunning(const std::string& url,
                                                                        const std::string& path) const {
  auto it = m_downloads.find(url);
  if (it != m_downloads.end() || path.empty()) return it;
  for (it = m_downloads.begin(); it != m_downloads.end(); ++it) {
    if (it->second.localPath == path) return it;
  }
  return it;
}

void TransferManager::cancelDownload(const std::string& url) {
  Lock lock(m_mutex);
  auto it = m_downloads.find(url);
  if (it != m_downloads.end()) it->second.thread.interrupt();
}

bool TransferManager::isDownloaded(const std::string& url) const {
  std::string path;
  try {
    path = m_cache.pathFor(url.c_str(), false);
  } catch (const std::exception&) {
    return false;  // no place in the cache: never downloaded
  }
  {
    Lock lock(m_mutex);
    if (findRunning(url, path) != m_downloads.end()) return false;
  }
  return m_cache.contains(url.c_str());
}

std::string TransferManager::localPath(const std::string& url) const {
  return m_cache.pathFor(url.c_str(), false);
}

void TransferManager::removeDownload(const std::string& url) { m_cache.remove(url.c_str()); }
