#pragma once

#include <memory>
#include <stdexcept>
#include <string>

// One process at a time per data folder (database and file cache): an
// exclusive flock on the file "halvio.lock" inside it, held for the life of
// the object and released by the kernel when the process ends, however it
// ends. The file holds the holder's process id, for the message of the next.
// halvio-core and the application take the same lock, each before it opens
// the database or the file cache, and hold it for their whole run.
class DataFolderLock {
 public:
  // Makes the folder (private to this user) when missing and takes its lock;
  // null, with error saying why (the folder cannot be made or written, it is
  // in use: what() of Busy), when either fails. Nothing else in the folder is
  // touched.
  static std::unique_ptr<DataFolderLock> take(const std::string& folder, std::string& error);

  // Takes the lock without waiting. Throws DataFolderLock::Busy when another
  // open of the lock file holds it (another process, or another lock object),
  // std::runtime_error when the file cannot be opened or locked. Every
  // message names its folder or file as a path a shell takes back
  // (printablePath), for the terminal it is printed on as it stands.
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
