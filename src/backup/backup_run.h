#pragma once

// What one run of uploads keeps from photo to photo: its SMB connection to
// the backup folder's share and the names the folder holds.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "smb/smb_connection.h"
#include "smb/smb_file.h"

namespace halvio::backup {

// The names of the backup folder, listed once per run and kept up to date by
// the run's own uploads, so that a photo does not ask the device about names
// that are not there (each such question makes the server search the whole
// folder). Names are compared without regard to letter case, as the server
// compares them. What it says is a hint: a name it does not know may still
// have been taken since by another client, which is why the device's own
// exclusive create and rename stay the final word.
class FolderNames {
 public:
  // Lists the folder (every entry). A failure leaves it unlisted (every name
  // may then be taken: the device is asked) and passes up.
  void list(com_tobrant::SMBFile& folder);
  bool listed() const { return m_listed; }
  // Whether the folder may hold name: it did when listed, or this run made
  // it since; always true before a listing.
  bool mayBeTaken(const std::string& name) const;
  // This run made name, or found it taken.
  void taken(const std::string& name);
  // This run removed or renamed the file of name.
  void freed(const std::string& name);

 private:
  static std::u16string key(const std::string& name);

  std::unordered_set<std::u16string> m_names;
  bool m_listed = false;
};

// A run of uploads into one backup folder (BackupManager::backupRun): made by
// its first upload, ended with the run. Used by the task worker only, but
// for cutOff, which any thread may call.
class BackupRun {
 public:
  explicit BackupRun(std::string url) : backupUrl(std::move(url)) {}

  const std::string backupUrl;
  // The one session every photo of the run goes up over (null until the
  // first upload made it); it connects again by itself when the link failed.
  std::shared_ptr<com_tobrant::SMBConnection> connection() const;
  // Makes connection the run's session; one given after cutOff is given up
  // at once.
  void setConnection(std::shared_ptr<com_tobrant::SMBConnection> connection);
  // Gives the run's session up for good (SMBConnection::abort): the exchange
  // in flight fails at once as cancelled, and so does every later one, and
  // the run's end sends the device no logoff. For the program's end, when the
  // device did not let an upload stop in time, and for a device that stopped
  // answering within a try's limit.
  void cutOff();

  FolderNames names;
  // The backup folder was there when the run's first photo asked (a folder
  // removed since fails the create that needs it).
  bool folderFound = false;
  // The temporary files earlier runs left were looked for (once per run).
  bool staleLeftoversLookedFor = false;
  // The free space the share reported, less what the run wrote since (a
  // photo that would not fit this asks the device again); 0 before the
  // first ask.
  std::uint64_t freeBytes = 0;
  bool freeBytesAsked = false;

 private:
  mutable std::mutex m_mutex;  // guards m_connection and m_cutOff
  std::shared_ptr<com_tobrant::SMBConnection> m_connection;
  bool m_cutOff = false;
};

}  // namespace halvio::backup
