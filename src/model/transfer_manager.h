#pragma once

#include <boost/signals2/signal.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "model/file_cache_eviction.h"

class FileCache;
namespace com_tobrant {
class SMBConnection;
}

// Copies remote files of the devices (smb URLs) into the file cache, one thread
// per download, and announces each download's start, progress and end.
//
// Contract of one download (download() returned true):
// - downloadStarted, then downloadProgress any number of times, then
//   downloadMadeRoom at most once (a success only), then downloadFinished
//   exactly once, all on the download's own thread. Every
//   signal is emitted with no lock of the manager held, so slots may call the
//   manager from any thread.
// - The bytes go to a partial file of the cache (FileCache::beginPartial),
//   which becomes the URL's copy only when all of them are there. Until then
//   the URL's old copy, if the cache holds one, stays whole and in place, and
//   the partial file never counts as cached.
// - While it runs, download() of the same URL (or of any URL kept in the same
//   cache file) returns false, isDownloaded() is false and the URL's entry is
//   marked in use, so trimming the cache never evicts the old copy.
// - Room: a running download takes none from the cache's entries. It makes
//   room for its copy when it puts it in place (least recently used entries
//   first), so a download that fails or is cancelled evicts nothing. A file
//   larger than the cache's limit fails before any of its bytes are fetched,
//   with errc::file_too_large and a text giving both sizes. The copies it
//   evicted are named by downloadMadeRoom (least recently used first, each
//   with its URL's key, the path it had and its size) and in the log.
// - Success (error null): the new copy is whole, under its name (localPath)
//   and stays in the cache; the user may open it at once. Its bytes reach
//   the disk afterwards, on the cache's sync thread (FileCache): the
//   download does not wait for the disk. A copy the cache could not keep
//   (the URL removed from the cache meanwhile, as the database does for a
//   file that changed or vanished) is a failure, never a success.
// - Failure or cancellation (error non-null, its what() is the text to show):
//   only the partial file is deleted; an old copy stays as it was. A
//   cancellation carries boost::system::errc::operation_canceled, also when
//   it arrived while the download waited for its device to connect. A URL
//   naming a folder fails with errc::is_a_directory. A full file system (or
//   a spent disk quota) fails with errc::no_space_on_device (EDQUOT) and a
//   text naming the cache folder.
// The error pointer passed to downloadFinished is valid only during the call.
//
// A download has no limit on its whole length: it runs as long as bytes keep
// coming, and fails with a timed-out system error naming the device's
// address when nothing has come for the idle limit (setIdleLimit), a connect
// to it included.
//
// Cancellation interrupts the download's thread (boost::thread::interrupt)
// and gives up its SMB connection (SMBConnection::abort): a reply it waits
// for ends at once, its socket closed, even from a device that has stopped
// answering; an interruptible wait of the thread library (a device connect)
// is woken by the interruption.
//
// Threads: every operation may be called from any thread, also from a slot.
// m_mutex guards m_downloads and is taken before the file cache's own lock,
// never after it. m_liveMutex guards m_live only.
class TransferManager {
 public:
  // One running download.
  struct TransferTask {
    std::string localPath;    // the file-cache path of the URL
    std::string url;          // the smb URL
    std::string partialPath;  // where the bytes are written until all are there
    std::string extra;        // always empty
    std::uint64_t done = 0;   // size of the old copy when the download started (0: none)
    std::uint64_t total = 0;  // always 0
    std::int32_t state = 1;   // always 1
    boost::thread thread;     // the download's thread (never joined)
    // The download's SMB connection once made: a cancel gives it up.
    std::shared_ptr<com_tobrant::SMBConnection> connection;
  };

  // Bytes done and the total: the answer of the last slot called; false stops
  // the download. When no slot answers (none connected, or all blocked) the
  // download goes on.
  typedef boost::signals2::signal<bool(const std::string& url, std::uint64_t done, std::uint64_t total)>
      ProgressSignal;

  boost::signals2::signal<void(const std::string& url)> downloadStarted;
  ProgressSignal downloadProgress;
  // The other copies the cache evicted to keep the new one within its limit;
  // emitted only when there were any, right before downloadFinished.
  boost::signals2::signal<void(const std::string& url, const EvictedCopies& evicted)> downloadMadeRoom;
  boost::signals2::signal<void(const std::string& url, std::exception* error)> downloadFinished;
  // Declared for subscribers; never emitted.
  boost::signals2::signal<void(const TransferTask&)> taskStarted;
  boost::signals2::signal<bool(const TransferTask&)> taskProgress;
  boost::signals2::signal<void(const TransferTask&, std::exception*)> taskFinished;

  // The process-wide manager on the process-wide file cache, made on the
  // first call (thread-safe); FileCache::instance must be set up before.
  static TransferManager& instance();

  // A manager downloading into cache, which must outlive it.
  explicit TransferManager(FileCache& cache);
  // Cancels every running download and waits until each has emitted
  // downloadFinished. Must not be called from a download's thread.
  ~TransferManager();
  TransferManager(const TransferManager&) = delete;
  TransferManager& operator=(const TransferManager&) = delete;

  // Starts downloading url on a new thread and returns true; false when a
  // download of it (or into the same cache file) runs. listedSize is the
  // file's size as its folder's listing gives it (0: not known). Throws,
  // having started nothing and kept no cache entry of url, when the URL has
  // no place in the cache (boost::filesystem::filesystem_error), when the
  // listed size is larger than the cache's limit (boost::system::system_error,
  // errc::file_too_large: FileCache::checkRoomFor) or when no thread can be
  // started.
  bool download(const std::string& url, std::uint64_t listedSize = 0);
  // Asks the running download of url, if any, to stop; returns at once.
  void cancelDownload(const std::string& url);
  // How long a download may receive nothing from its device before it fails
  // (every reply and connect step of its SMB connection), for downloads
  // started from now on; zero (the default) keeps the SMB connection's own
  // limit. However long the whole download takes does not count.
  void setIdleLimit(std::chrono::milliseconds limit);
  // Asks every running download to stop and returns at once; each ends as a
  // cancellation (downloadFinished with operation_canceled, partial file
  // deleted, old copy kept). For a program that is asked to end (SIGINT,
  // SIGTERM): call it from an ordinary thread, never from a signal handler.
  void cancelAll();
  // Waits until no download runs, for at most limit; true when none does.
  // Must not be called from a download's thread.
  bool waitUntilIdle(std::chrono::milliseconds limit);
  // No download of url runs and the cache holds its file.
  bool isDownloaded(const std::string& url) const;
  // The cache path of url, whether or not the file is there; throws
  // boost::filesystem::filesystem_error when the URL has no place in the cache.
  std::string localPath(const std::string& url) const;
  // Removes url's cache entry and file (FileCache::remove). A download of url
  // that is running then fails: its copy could not be kept.
  void removeDownload(const std::string& url);

 private:
  typedef std::map<std::string, TransferTask> Downloads;

  Downloads::const_iterator findRunning(const std::string& url, const std::string& path) const;
  void start(const std::string& url, const std::string& path, const std::string& partial);
  // Records the download's connection (null: forgets it), giving it up at
  // once when the download was cancelled meanwhile. Takes m_mutex.
  void keepConnection(const std::string& url, const std::shared_ptr<com_tobrant::SMBConnection>& connection);
  // Interrupts the download's thread and gives up its connection; under m_mutex.
  static void stopTask(TransferTask& task);

  // The download's thread (download.cpp).
  void run(const std::string& url, const std::string& partial);
  void fetch(const std::string& url, const std::string& partial);
  bool progress(const std::string& url, const std::string& partial, std::uint64_t done, std::uint64_t total);
  std::exception_ptr finish(const std::string& url, const std::string& partial, std::exception_ptr error,
                            EvictedCopies& evicted);
  void announceMadeRoom(const std::string& url, const EvictedCopies& evicted);
  void announceFinished(const std::string& url, std::exception_ptr error);
  void leave();

  FileCache& m_cache;
  mutable boost::recursive_mutex m_mutex;
  Downloads m_downloads;
  std::atomic<std::int64_t> m_idleLimitMs{0};

  std::mutex m_liveMutex;
  std::condition_variable m_liveChanged;
  int m_live = 0;  // download threads that have not finished yet
};
