// The thread of one download: SMB file into a partial file of the file
// cache, then the end of the download on every path (new copy put in place or
// partial file deleted, record, in-use mark, signal).
#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/lock_guard.hpp>
#include <cerrno>
#include <stdexcept>

#include "model/file_cache.h"
#include "model/transfer_manager.h"
#include "platform/log.h"
#include "smb/smb_connection.h"
#include "smb/smb_file.h"

namespace {

std::exception_ptr cancellation() {
  return std::make_exception_ptr(boost::system::system_error(
      boost::system::errc::make_error_code(boost::system::errc::operation_canceled)));
}

// A download that ran out of room says so and where: the file cache's folder
// (its file system is full, or the user's quota spent). Other errors stay as
// they are.
std::exception_ptr namingAFullDisk(std::exception_ptr error, const std::string& folder) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    const boost::system::error_code code = e.code();
    const bool quota = code.value() == EDQUOT && (code.category() == boost::system::generic_category() ||
                                                  code.category() == boost::system::system_category());
    if (code == boost::system::errc::no_space_on_device || quota) {
      return std::make_exception_ptr(
          boost::system::system_error(code, "no room for the download in the file cache folder " + folder));
    }
  } catch (...) {
  }
  return error;
}

}  // namespace

void TransferManager::run(const std::string& url, const std::string& partial) {
  std::exception_ptr error;
  try {
    fetch(url, partial);
  } catch (const boost::thread_interrupted&) {
    // Cancelled while waiting in the thread library (a device connect).
    error = cancellation();
  } catch (const boost::system::system_error& e) {
    // A cancel that gave the connection up ends the read or write it waited
    // in ("read: Operation canceled"): said as any cancellation is.
    error = e.code() == boost::system::errc::operation_canceled ? cancellation() : std::current_exception();
  } catch (const std::exception&) {
    error = std::current_exception();
  } catch (...) {
    error = std::make_exception_ptr(std::runtime_error("The download failed"));
  }
  // The end must run whole: a late cancellation may not break it, nor a slot
  // that waits in the thread library.
  boost::this_thread::disable_interruption noInterruption;
  EvictedCopies evicted;
  error = finish(url, partial, error, evicted);
  if (error) error = namingAFullDisk(error, m_cache.directory());
  try {
    if (!error && !evicted.empty()) announceMadeRoom(url, evicted);
    announceFinished(url, error);
  } catch (const std::exception& e) {
    HALVIO_LOG("Download of " << halvio::quotedForLog(halvio::redact(url)) << ": a finish slot failed: "
                              << halvio::quotedForLog(halvio::redact(e.what())));
  } catch (...) {
    HALVIO_LOG("Download of " << halvio::quotedForLog(halvio::redact(url)) << ": a finish slot failed");
  }
  leave();
}

void TransferManager::fetch(const std::string& url, const std::string& partial) {
  downloadStarted(url);
  boost::this_thread::interruption_point();  // cancelled before it began
  m_cache.lookup(url.c_str(), false);  // an old copy becomes the most recently used
  // Only the transfer may be interrupted, never the file's destruction (its
  // connection's disconnect): an interruption leaving a destructor would end
  // the process.
  boost::this_thread::disable_interruption quietEnd;
  com_tobrant::SMBFile file(url.c_str(), false);
  // Made, not connected yet: the limits hold from the connect on, and a
  // cancel can give the connection up from now on.
  const std::shared_ptr<com_tobrant::SMBConnection> connection = file.connection(false);
  connection->setIdleReplies(true);
  const std::int64_t idleLimit = m_idleLimitMs.load();
  if (idleLimit > 0) connection->setIoTimeout(std::chrono::milliseconds(idleLimit));
  keepConnection(url, connection);
  // The record lets go of it before the file does, so that the connection
  // (its disconnect) always ends here, never under the manager's lock.
  struct Forget {
    TransferManager& manager;
    const std::string& url;
    ~Forget() {
      try {
        manager.keepConnection(url, nullptr);
      } catch (...) {
        // A destructor never throws; the record goes in finish() anyway.
      }
    }
  } forget{*this, url};
  // The first call gives the file's size as the server has it, before any
  // byte is fetched: a file the cache could never keep stops there.
  std::exception_ptr tooLarge;
  try {
    boost::this_thread::restore_interruption transfer(quietEnd);
    file.download(partial, [this, &url, &partial, &tooLarge](std::uint64_t done, std::uint64_t total) {
      if (done == 0) {
        try {
          m_cache.checkRoomFor(total);
        } catch (const boost::system::system_error&) {
          tooLarge = std::current_exception();
          return false;
        }
      }
      return progress(url, partial, done, total);
    });
  } catch (const boost::system::system_error& e) {
    // Stopped by the check above: said as that, not as a cancellation.
    if (tooLarge && e.code() == boost::system::errc::operation_canceled) std::rethrow_exception(tooLarge);
    throw;
  }
  // The server lets a folder be opened and read as no bytes: that is not a
  // downloaded file (download() has just read the attributes).
  if (file.isDirectory()) {
    throw boost::system::system_error(
        boost::system::errc::make_error_code(boost::system::errc::is_a_directory));
  }
}

bool TransferManager::progress(const std::string& url, const std::string& partial, std::uint64_t done,
                               std::uint64_t total) {
  // The partial file's bytes start on their way to the disk as it grows; it
  // evicts nothing (room is made when it is put in place, in finish).
  m_cache.growPartial(partial);
  const boost::optional<bool> answer = downloadProgress(url, done, total);
  const bool keep = answer ? *answer : true;
  return keep && !boost::this_thread::interruption_requested();
}

// Puts the new copy in place (success) or deletes the partial file (failure),
// then removes the record and the in-use mark. Either way an old copy is
// whole afterwards: replaced by the new one, or left as it was. The new copy
// waits for the cache's sync thread to reach the disk (and the index); the
// download does not. Returns the download's outcome: a success whose copy
// the cache could not keep becomes a failure.
std::exception_ptr TransferManager::finish(const std::string& url, const std::string& partial,
                                           std::exception_ptr error, EvictedCopies& evicted) {
  const char* const key = url.c_str();
  // The record stays until the copy is in place, so no second download of
  // the URL can start meanwhile.
  if (!error) {
    try {
      m_cache.commitPartial(key, partial, &evicted);
    } catch (...) {
      error = std::current_exception();
    }
  } else {
    m_cache.discardPartial(partial);
  }
  boost::lock_guard<boost::recursive_mutex> lock(m_mutex);
  auto it = m_downloads.find(url);
  if (it != m_downloads.end()) {
    it->second.thread.detach();
    m_downloads.erase(it);
  }
  try {
    m_cache.release(key);
  } catch (const std::exception& e) {
    HALVIO_LOG("Download of " << halvio::quotedForLog(halvio::redact(url))
                              << ": releasing the cache entry failed: " << halvio::quotedForLog(e.what()));
  }
  return error;
}

void TransferManager::announceMadeRoom(const std::string& url, const EvictedCopies& evicted) {
  std::uint64_t bytes = 0;
  for (const EvictedCopy& copy : evicted) bytes += copy.size;
  HALVIO_LOG("Download of " << halvio::quotedForLog(halvio::redact(url)) << ": the file cache deleted "
                            << evicted.size() << (evicted.size() == 1 ? " copy" : " copies")
                            << " used less recently (" << bytes << " bytes) to keep within its size");
  for (const EvictedCopy& copy : evicted)
    HALVIO_LOG(" deleted " << halvio::quotedForLog(copy.path) << " (" << copy.size << " bytes)");
  downloadMadeRoom(url, evicted);
}

void TransferManager::announceFinished(const std::string& url, std::exception_ptr error) {
  if (!error) {
    downloadFinished(url, nullptr);
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (std::exception& e) {
    HALVIO_LOG("Download of " << halvio::quotedForLog(halvio::redact(url))
                              << " failed: " << halvio::quotedForLog(halvio::redact(e.what())));
    downloadFinished(url, &e);
  }
}

// The last touch of the manager by this thread: the destructor may free it as
// soon as the lock is released.
void TransferManager::leave() {
  std::lock_guard<std::mutex> live(m_liveMutex);
  --m_live;
  m_liveChanged.notify_all();
}
