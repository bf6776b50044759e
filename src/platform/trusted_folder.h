#pragma once

#include <sys/types.h>

#include <string>

namespace halvio {

// A folder the programs keep their own files in (the data folder, the
// Documents, Caches and settings folders, the log's folder), resolved to its
// real path and trusted by the rule OpenSSH keeps for its own files: every
// component from the root down is owned by root or by this user and may be
// written to by no one else, where a folder others may write to that has its
// sticky bit (/tmp) counts only for an entry this user owns. A link in the
// path is followed like any other component when root or this user made it
// (its target's components are then checked the same way); a link of
// another user is refused. The folder is reached one component at a time
// from the root, each step from the descriptor of the one before, so that
// what is checked is what is used; the files in it are then opened relative
// to its descriptor, never by path, and a swap of a component after the
// check cannot redirect them (only root or this user could make one).
//
// A folder the check refuses is never changed: nothing is created, written
// or chmodded in it or above it. Only the folders a TrustedFolder makes
// (missing ones, Missing::kMake) get a mode from it: 0700 whatever the
// umask.
//
// Movable, not copyable; the descriptor is closed with the object. Any
// thread, one object at a time.
class TrustedFolder {
 public:
  enum class Missing { kRefuse, kMake };

  TrustedFolder() = default;
  ~TrustedFolder();
  TrustedFolder(TrustedFolder&& other) noexcept;
  TrustedFolder& operator=(TrustedFolder&& other) noexcept;
  TrustedFolder(const TrustedFolder&) = delete;
  TrustedFolder& operator=(const TrustedFolder&) = delete;

  // Resolves folder (relative to the working folder when not absolute) and
  // checks each component; with Missing::kMake the components that do not
  // exist are made, each 0700, once every one above them passed. False, with
  // error, when a component fails the rule: "the WHAT DIR cannot be used:
  // COMPONENT (mode 0777, owner uid 1001) may be written to by others; ..."
  // (each component named with its mode, owner and why, and what mends it
  // where a chmod would), when it cannot be made or looked at, or when the
  // folder cannot be written ("the WHAT DIR cannot be written: Read-only file
  // system"). what names the folder ("data folder"); DIR is folder as given,
  // written as a path a shell takes back (printablePath), as is each
  // component.
  static bool open(const std::string& folder, const std::string& what, Missing missing, TrustedFolder& out,
                   std::string& error);

  // Resolves the file path: its folder as open() does (never made), and a
  // last component that is a link followed as any other component is. out
  // is the folder the file is in, name its name there (the file itself may
  // not exist yet). An existing file must be this user's, or lie in a folder
  // no one else may write to; a folder in its place is refused.
  static bool openFileFolder(const std::string& file, const std::string& what, TrustedFolder& out,
                             std::string& name, std::string& error);

  bool isOpen() const { return m_fd >= 0; }
  // The real path: no link, no "." or ".." in it.
  const std::string& path() const { return m_path; }
  // The folder's descriptor (read-only, close-on-exec), for openat and the
  // like; -1 when none.
  int fd() const { return m_fd; }

  // Opens the file name of this folder (O_NOFOLLOW and O_CLOEXEC added: a
  // link in its place is refused with ELOOP). With O_CREAT a file it makes
  // is 0600 whatever the umask (made reports whether it made one); an
  // existing file that is not a regular file of this user's is refused
  // (EPERM). The descriptor, or -1 with errno set.
  int openFile(const std::string& name, int flags, bool* made = nullptr) const;

 private:
  void reset(int fd, std::string path);

  int m_fd = -1;
  std::string m_path;
};

}  // namespace halvio
