/*
 * Takes and holds an flock on a file in the data folder, so that a second holder is turned away at
 * once instead of waiting. The constructor opens the file, tries the lock and then writes its own
 * pid, which a later process reads back through holderOf to name the holder in its message. The
 * lock lives as long as the open descriptor: closing it in the destructor gives the lock up.
 */
#include "app/core/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/printable_text.h"

using halvio::printablePath;

namespace {

// The pid written by the holder, or empty.
std::string holderOf(int fd) {
  char text[32] = {};
  // Reads at most 31 bytes from the start of the file; "4711\n" gives "4711", and anything other
  // than digits counts as no pid.
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  std::string pid = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return pid.find_first_not_of("0123456789") == std::string::npos ? pid : std::string();
}

}  // namespace

DataFolderLock::DataFolderLock(const halvio::TrustedFolder& folder, const std::string& shown) {
  const std::string path = shown + "/" + fileName();
  m_fd = folder.openFile(fileName(), O_RDWR | O_CREAT);
  if (m_fd < 0)
    throw std::runtime_error("cannot open the lock file " + printablePath(path) + ": " +
                             (errno == ELOOP ? std::string("a link stands in its place; the data folder's own files "
                                                           "are never reached through one")
                                             : std::string(std::strerror(errno))));
  int rc;
  // Only a signal's interruption is retried; a lock held elsewhere ends the loop with EWOULDBLOCK.
  while ((rc = ::flock(m_fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    // Saved first, because the pread and close below may overwrite errno.
    const int error = errno;
    const std::string holder = error == EWOULDBLOCK ? holderOf(m_fd) : std::string();
    ::close(m_fd);
    // The destructor does not run when a constructor throws, hence the close here.
    m_fd = -1;
    if (error == EWOULDBLOCK)
      throw Busy("the data folder " + printablePath(shown) + " is in use by another process" +
                 (holder.empty() ? std::string() : " (pid " + holder + ")") +
                 "; one process at a time may use it");
    throw std::runtime_error("cannot lock " + printablePath(path) + ": " + std::strerror(error));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied before writing: "99\n" over "123456\n" would otherwise leave "99\n456\n", which
  // holderOf rejects.
  if (::ftruncate(m_fd, 0) == 0) {
    const ssize_t written = ::pwrite(m_fd, pid.data(), pid.size(), 0);
    (void)written;  // the pid is only for the message of the next process
  }
}

std::unique_ptr<DataFolderLock> DataFolderLock::take(const halvio::TrustedFolder& folder, const std::string& shown,
                                                     std::string& error) {
  try {
    return std::make_unique<DataFolderLock>(folder, shown);
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
}

DataFolderLock::~DataFolderLock() {
  if (m_fd < 0) return;
  // The file stays: removing it would let a third process lock a new file
  // while a second still waits on the old one.
  ::close(m_fd);
}
