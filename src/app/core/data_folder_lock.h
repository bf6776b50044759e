#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/trusted_folder.h"

// One process at a time per data folder (database and file cache): an
// exclusive flock on the file "halvio.lock" inside it, held for the life of
// the object and released by the kernel when the process ends, however it
// ends. The file holds the holder's process id, for the message of the next.
// halvio-core and the application take the same lock, each before it opens
// the database or the file cache, and hold it for their whole run.
class DataFolderLock {
 public:
  // Takes the lock of folder, the data folder the caller resolved and
  // checked (halvio::openDataFolder); null, with error saying why (the lock
  // file cannot be opened, the folder is in use: what() of Busy). Nothing
  // else in the folder is touched. shown is the folder as the user named it,
  // for the messages.
  static std::unique_ptr<DataFolderLock> take(const halvio::TrustedFolder& folder, const std::string& shown,
                                              std::string& error);

  // Takes the lock without waiting. Throws DataFolderLock::Busy when another
  // open of the lock file holds it (another process, or another lock object),
  // std::runtime_error when the file cannot be opened (a link or a folder in
  // its place among the causes: the lock file is opened from the folder's
  // descriptor, never through a link) or locked. Every message names its
  // folder or file as a path a shell takes back (printablePath), for the
  // terminal it is printed on as it stands.
  DataFolderLock(const halvio::TrustedFolder& folder, const std::string& shown);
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
