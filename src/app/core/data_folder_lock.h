#pragma once

#include <stdexcept>
#include <string>

// One process at a time per data folder (database and file cache): an
// exclusive flock on the file "halvio.lock" inside it, held for the life of
// the object and released by the kernel when the process ends, however it
// ends. The file holds the holder's process id, for the message of the next.
class DataFolderLock {
 public:
  // Takes the lock without waiting. Throws DataFolderLock::Busy when another
  // open of the lock file holds it (another process, or another lock object),
  // std::runtime_error when the file cannot be opened or locked.
  explicit DataFolderLock(const std::string& folder);
  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

  // The folder is in use; what() names it and the holder's pid when known.
  class Busy : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  static const char* fileName() { return "halvio.lock"; }

 private:
  int m_fd = -1;
};
