// The file cache's copies reach the disk after they are in place: marked
// files, the flush that takes the mark off, and the thread that does it.
#include "model/file_cache_sync.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include <boost/filesystem/exception.hpp>

#include "model/file_cache_paths.h"
#include "platform/log.h"

namespace file_cache_detail {

namespace {

// Six characters of a fresh name, as mkstemp makes them.
std::string randomSuffix() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw boost::filesystem::filesystem_error(
          "cannot make a file name", boost::system::error_code(errno, boost::system::generic_category()));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string suffix;
  for (unsigned char b : bytes) suffix += kLetters[b % (sizeof kLetters - 1)];
  return suffix;
}

}  // namespace

NewFile createMarkedFile(const std::string& folder) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    NewFile made;
    made.path = folder + "/part-" + randomSuffix();
    const int fd = ::open(made.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          S_IRUSR | S_IWUSR | kUnsyncedMark);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      // Named by its folder: the file's random name means nothing to a user.
      failToMake("cannot create a partial cache file in its folder", folder, errno);
    }
    struct stat st {};
    made.marked = ::fstat(fd, &st) == 0 && carriesUnsyncedMark(st.st_mode);
    ::close(fd);
    return made;
  }
  failToMake("cannot create a partial cache file in its folder", folder, EEXIST);
}

SyncOutcome syncAndUnmark(const std::string& path, const FileIdentity& identity, int& error) {
  error = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return SyncOutcome::Gone;
    error = errno;
    return SyncOutcome::Failed;
  }
  SyncOutcome outcome = SyncOutcome::Synced;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = errno;
    outcome = SyncOutcome::Failed;
  } else if (!S_ISREG(st.st_mode) || identityOf(st) != identity) {
    outcome = SyncOutcome::Gone;
  } else if (::fsync(fd) != 0) {
    error = errno;
    outcome = SyncOutcome::Failed;
  } else if (carriesUnsyncedMark(st.st_mode) && ::fchmod(fd, (st.st_mode & 07777) & ~kUnsyncedMark) != 0) {
    // Taken off only now: had it gone before the flush returned, a crash
    // could leave a file that claims bytes the disk does not hold.
    error = errno;
    outcome = SyncOutcome::Failed;
  }
  ::close(fd);
  return outcome;
}

SyncWorker::SyncWorker(std::size_t capacity, Report report)
    : m_capacity(capacity == 0 ? 1 : capacity), m_report(std::move(report)) {}

SyncWorker::~SyncWorker() {
  try {
    finish();
  } catch (...) {
    // A thread that cannot be joined here ends with the process.
  }
}

void SyncWorker::waitForRoom() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_changed.wait(lock, [this] { return m_added - m_reported < m_capacity; });
}

void SyncWorker::add(Job job) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_finished) {
      m_queue.push_back(std::move(job));
      ++m_added;
      startThreadLocked();
      m_changed.notify_all();
      return;
    }
  }
  // After finish(): flushed here, on the caller's thread.
  std::vector<Done> done(1);
  done[0].outcome = syncAndUnmark(job.path, job.identity, done[0].error);
  done[0].job = std::move(job);
  if (m_report) m_report(done);
}

void SyncWorker::startThreadLocked() {
  if (!m_thread.joinable()) m_thread = std::thread(&SyncWorker::run, this);
}

void SyncWorker::startWriteback(const std::string& path, std::uint64_t from, std::uint64_t to) {
  if (to <= from) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_finished) return;
  m_writebacks.push_back(Writeback{path, from, to});
  startThreadLocked();
  m_changed.notify_all();
}

void SyncWorker::waitUntilDone() {
  std::unique_lock<std::mutex> lock(m_mutex);
  const std::uint64_t target = m_added;
  m_changed.wait(lock, [&] { return m_reported >= target; });
}

void SyncWorker::finish() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_finished = true;
    m_changed.notify_all();
  }
  // add() starts no thread once finished is set: m_thread stays as it is.
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

void SyncWorker::setBeforeSync(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_beforeSync = std::move(hook);
}

void SyncWorker::run() {
  for (;;) {
    std::vector<Job> batch;
    std::deque<Writeback> writebacks;
    std::function<void(const std::string&)> hook;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_changed.wait(lock, [this] { return !m_queue.empty() || !m_writebacks.empty() || m_finished; });
      if (m_finished) m_writebacks.clear();  // only a head start: not worth a wait at the end
      if (m_queue.empty() && m_writebacks.empty()) return;  // finished, and nothing left
      writebacks.swap(m_writebacks);
      batch.assign(std::make_move_iterator(m_queue.begin()), std::make_move_iterator(m_queue.end()));
      m_queue.clear();
      hook = m_beforeSync;
    }
    for (const Writeback& range : writebacks) {
      const int fd = ::open(range.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) continue;  // gone already: nothing to start
      ::sync_file_range(fd, static_cast<off_t>(range.from), static_cast<off_t>(range.to - range.from),
                        SYNC_FILE_RANGE_WRITE);
      ::close(fd);
    }
    if (batch.empty()) continue;
    std::vector<Done> done;
    done.reserve(batch.size());
    for (Job& job : batch) {
      Done d;
      try {
        if (hook) hook(job.path);
        d.outcome = syncAndUnmark(job.path, job.identity, d.error);
      } catch (const std::exception& e) {
        HALVIO_LOG("File cache: flushing a file failed: " << halvio::quotedForLog(e.what()));
        d.outcome = SyncOutcome::Failed;
      } catch (...) {
        d.outcome = SyncOutcome::Failed;
      }
      d.job = std::move(job);
      done.push_back(std::move(d));
    }
    try {
      if (m_report) m_report(done);
    } catch (const std::exception& e) {
      HALVIO_LOG("File cache: recording flushed files failed: " << halvio::quotedForLog(e.what()));
    } catch (...) {
      HALVIO_LOG("File cache: recording flushed files failed");
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reported += done.size();
    m_changed.notify_all();
  }
}

}  // namespace file_cache_detail
