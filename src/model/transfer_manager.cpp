#include "model/transfer_manager.h"

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/lock_guard.hpp>

#include "model/file_cache.h"
#include "smb/smb_connection.h"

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
  cancelAll();
  std::unique_lock<std::mutex> live(m_liveMutex);
  m_liveChanged.wait(live, [this] { return m_live == 0; });
}

bool TransferManager::download(const std::string& url, std::uint64_t listedSize) {
  // Said before anything starts: the cache could never keep it.
  m_cache.checkRoomFor(listedSize);
  Lock lock(m_mutex);
  // Two URLs may name one cache file (other password, other spelling): one
  // download per file, or two threads would put their copies in place at
  // once.
  const std::string path = m_cache.pathFor(url.c_str(), false);
  if (findRunning(url, path) != m_downloads.end()) return false;
  m_cache.retain(url.c_str());
  std::string partial;
  try {
    partial = m_cache.beginPartial(url.c_str());
    start(url, path, partial);
  } catch (...) {
    m_downloads.erase(url);
    m_cache.release(url.c_str());
    if (!partial.empty()) m_cache.discardPartial(partial);
    throw;
  }
  return true;
}

void TransferManager::start(const std::string& url, const std::string& path, const std::string& partial) {
  const std::string old = m_cache.lookup(url.c_str(), false);
  TransferTask& task = m_downloads[url];
  task.localPath = path;
  task.url = url;
  task.partialPath = partial;
  boost::system::error_code ec;
  task.done = old.empty() ? 0 : boost::filesystem::file_size(old, ec);
  if (ec) task.done = 0;
  {
    std::lock_guard<std::mutex> live(m_liveMutex);
    ++m_live;
  }
  try {
    // The thread removes the record under m_mutex, which is held here until
    // its handle is stored.
    task.thread = boost::thread(&TransferManager::run, this, url, partial);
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

void TransferManager::stopTask(TransferTask& task) {
  task.thread.interrupt();
  if (task.connection) task.connection->abort();
}

void TransferManager::keepConnection(const std::string& url,
                                     const std::shared_ptr<com_tobrant::SMBConnection>& connection) {
  Lock lock(m_mutex);
  auto it = m_downloads.find(url);
  if (it == m_downloads.end()) return;
  it->second.connection = connection;
  // A cancel that came before the connection was known.
  if (connection && boost::this_thread::interruption_requested()) connection->abort();
}

void TransferManager::cancelDownload(const std::string& url) {
  Lock lock(m_mutex);
  auto it = m_downloads.find(url);
  if (it != m_downloads.end()) stopTask(it->second);
}

void TransferManager::cancelAll() {
  Lock lock(m_mutex);
  for (auto& running : m_downloads) stopTask(running.second);
}

void TransferManager::setIdleLimit(std::chrono::milliseconds limit) { m_idleLimitMs.store(limit.count()); }

bool TransferManager::waitUntilIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> live(m_liveMutex);
  return m_liveChanged.wait_for(live, limit, [this] { return m_live == 0; });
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
