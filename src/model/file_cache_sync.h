#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Internals of the file cache: how a copy's bytes reach the disk after the
// copy is already in place, and how the next start tells such a copy from
// one whose bytes are known to be there.
namespace file_cache_detail {

// The mark of a cache file whose bytes may not be on the disk yet: the
// sticky bit, which means nothing for a regular file on Linux. A file gets
// it when it is created (the mode of its creation, so no crash can leave the
// file without it) and loses it only after fsync has returned for it, so a
// file without the mark has its bytes on the disk, whatever was cut short.
// Files written before the mark existed carry none: they were flushed
// before they took their name.
constexpr mode_t kUnsyncedMark = S_ISVTX;

inline bool carriesUnsyncedMark(mode_t mode) { return (mode & kUnsyncedMark) != 0; }

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

inline FileIdentity identityOf(const struct stat& st) {
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  return id;
}

// A new empty file (0600 and the mark) with a fresh name "part-XXXXXX" in
// folder. marked is false when the file system dropped the mark (one that
// keeps no such bits): such a file must be flushed before it takes its name.
// Throws boost::filesystem::filesystem_error.
struct NewFile {
  std::string path;
  bool marked = false;
};
NewFile createMarkedFile(const std::string& folder);

enum class SyncOutcome {
  Synced,  // on the disk, mark taken off
  Gone,    // the name holds another file now, or none: nothing to do
  Failed,  // the bytes could not be flushed (error says why): not to be trusted
};

// Flushes the file at path to the disk and then takes its mark off, if the
// name still holds the file identity names.
SyncOutcome syncAndUnmark(const std::string& path, const FileIdentity& identity, int& error);

// One thread that runs syncAndUnmark for the files handed to it, in turn,
// and reports each batch done. It starts with the first file and lives
// until destroyed; at most `capacity` files wait (waitForRoom).
class SyncWorker {
 public:
  struct Job {
    std::string path;
    FileIdentity identity;
    std::uint64_t copy = 0;  // the caller's own number for the copy, reported back
  };
  struct Done {
    Job job;
    SyncOutcome outcome = SyncOutcome::Gone;
    int error = 0;
  };
  // Called on the worker's thread, with none of its locks held, after each
  // batch; it may take the caller's locks.
  typedef std::function<void(const std::vector<Done>&)> Report;

  SyncWorker(std::size_t capacity, Report report);
  // finish(); never throws.
  ~SyncWorker();
  SyncWorker(const SyncWorker&) = delete;
  SyncWorker& operator=(const SyncWorker&) = delete;

  // Waits while `capacity` files are waiting or being flushed. Must not be
  // called while holding a lock the report takes.
  void waitForRoom();
  // Queues a file (also when there is no room: a caller that could not
  // wait goes over the bound by its one file). After finish() the file is
  // flushed and reported on the caller's thread.
  void add(Job job);
  // Starts writing the bytes [from, to) of the file at path to the disk, on
  // the worker's thread, so that its flush later has little left to do and
  // the caller never waits for the disk. Only a head start: what fails here
  // is left to the flush, which reports it. Dropped after finish().
  void startWriteback(const std::string& path, std::uint64_t from, std::uint64_t to);
  // Returns once every file added before the call has been reported.
  void waitUntilDone();
  // Does every queued file, reports it and ends the thread for good.
  void finish();
  // For tests: runs on the worker's thread before each file is flushed.
  void setBeforeSync(std::function<void(const std::string& path)> hook);

 private:
  void run();
  void startThreadLocked();

  const std::size_t m_capacity;
  const Report m_report;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Job> m_queue;
  struct Writeback {
    std::string path;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
  };
  std::deque<Writeback> m_writebacks;
  std::uint64_t m_added = 0;     // files ever added
  std::uint64_t m_reported = 0;  // files ever reported
  bool m_finished = false;
  std::function<void(const std::string&)> m_beforeSync;
  std::thread m_thread;
};

}  // namespace file_cache_detail
