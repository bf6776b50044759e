#pragma once

// The hidden temporary files of the SMB upload: claiming a free one, the
// device's clock read from it, and removing what earlier uploads left.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "backup/backup_manager.h"
#include "backup/leftover_list.h"
#include "smb/smb_file.h"

namespace halvio::backup {

// How many temporary names (k = 0 .. 99) one upload tries before it gives up
// with an SMBError.
constexpr unsigned kMaxTemporaryNames = 100;

// The attribute bit that hides a file (the temporary files carry it).
constexpr std::uint16_t kHiddenAttribute = 0x02;

// This machine's clock, UTC.
typedef std::function<boost::posix_time::ptime()> LocalClock;

// The device's clock, which may be far from ours: the device dates the files
// it is given by its own time, so the age of a file on it is only known
// against that time. Read from a file this client has just created, then
// carried on by the local clock (for the moments since).
class DeviceClock {
 public:
  explicit DeviceClock(LocalClock local) : m_local(std::move(local)) {}

  // The device dated a file just created by this client `stamp`. A stamp the
  // device did not give (not a date) leaves the clock unknown.
  void set(boost::posix_time::ptime stamp);
  // Whether the device's clock has dated a file `written` more than `age`
  // back. False while the clock is unknown and for a file without a time:
  // in doubt, a file is young.
  bool isOlderThan(boost::posix_time::ptime written, boost::posix_time::time_duration age) const;

 private:
  LocalClock m_local;
  boost::posix_time::ptime m_stamp;      // the device's time at m_stampedAt
  boost::posix_time::ptime m_stampedAt;  // our time then
};

// The file name in the folder, its URL joined with the URL helper so that the
// name travels percent-encoded; it shares the folder's connection.
com_tobrant::SMBFile fileInFolder(com_tobrant::SMBFile& folder, const std::string& folderUrl,
                                  const std::string& name);

// Whether the folder holds a file or folder under name in any letter case
// (as the device matches names). Every name an upload means to write (a
// temporary name, the name a replaced file is moved aside to) is checked
// here first: a name the folder holds is never written, named in a list,
// or taken for the upload's own.
bool folderHolds(com_tobrant::SMBFile& folder, const std::string& folderUrl, const std::string& name);

// The names of the folder's entries (files and folders) that are name in
// some letter case, as the folder lists them (the device takes each of them
// for name), read from a listing of the whole folder. Throws the device's
// errors.
std::vector<std::shared_ptr<com_tobrant::SMBFile>> entriesNamedLike(com_tobrant::SMBFile& folder,
                                                                  const std::string& name);

// Names a temporary file in the list of uploads under way before it is
// created (BackupManager::listLeftover); returns why it could not, or empty.
typedef std::function<std::string(const std::string& temporaryName)> ListTemporary;
// Takes a temporary name that turned out not to be this upload's out of
// that list again.
typedef std::function<void(const std::string& temporaryName)> UnlistTemporary;

// Creates the first temporary name k = 0, 1, ... of the photo's final name
// for number that is free in the folder, empty and hidden, and sets the
// device's clock from the time the device gives it. A name the folder holds
// in any letter case is never touched: the next one is tried. Each name is
// given to list before it is created (a name list cannot take throws
// std::runtime_error with its reason, and nothing is created), and to unlist
// when the create is refused. Throws the SMBError of a create refused for
// another reason than a taken name, and SMBError(OBJECT_NAME_COLLISION) when
// every name tried was taken. The file returned has the times the device
// gives it (created(): its identity in the list). device: the device as the log
// names it. mayBeTaken (when given) answers from what the caller knows of
// the folder (its listing): a name it says is not there is not asked about
// before the create.
// handle: whether the file comes back open for its write
// (SMBFile::writeOpened), sparing the device a close and an open. who
// begins the log's lines ("Backup", "upload").
typedef std::function<bool(const std::string& name)> MayBeTaken;
enum class TemporaryHandle { Closed, KeptOpen };
com_tobrant::SMBFile claimTemporaryFile(com_tobrant::SMBFile& folder, const std::string& folderUrl,
                                        const std::string& photoName, unsigned number, DeviceClock& clock,
                                        const ListTemporary& list, const UnlistTemporary& unlist,
                                        const std::string& device = "the device",
                                        const MayBeTaken& mayBeTaken = MayBeTaken(),
                                        TemporaryHandle handle = TemporaryHandle::Closed,
                                        const std::string& who = "Backup");

// Removes this upload's temporary file while the connection lasts; failures
// are logged, naming the file and the device, and ignored (the first error
// is the one to report). True when it is gone (removed now, or not there
// any more: a failed write removes its partial file); false when it may still be
// there (the list of uploads under way keeps naming it:
// BackupManager::listLeftover). who begins the log's line.
bool removeTemporaryFile(com_tobrant::SMBFile& file, const std::string& device = "the device",
                         const std::string& who = "Backup");

// Removes the file only when its folder lists it under exactly its name (the
// server matches names in any letter case: "A.TMP" is not ".a.tmp") and,
// when created is a date, with that creation time (another client may have
// made a file of the name since). True when it was removed. Throws the
// device's errors.
bool removeExactly(com_tobrant::SMBFile& file, boost::posix_time::ptime created = boost::posix_time::ptime());

// The smb URL of the file name in the folder.
std::string urlInFolder(const std::string& folderUrl, const std::string& name);

// The file of its folder listed under exactly the name of file (the server
// matches names without regard to case: "A.TMP" is not ".a.tmp"); none when
// neither it nor its folder is there. Throws the device's other errors.
std::shared_ptr<com_tobrant::SMBFile> listedExactly(com_tobrant::SMBFile& file);

// The file the upload screen's list of uploads under way is kept in
// (DOCUMENTS/upload-leftovers).
std::string uploadListFile();

// The names of the folder folderUrl that a line of either list of work
// under way names (the backup's entries given, the upload screen's list read
// from its file without changing it): a file still in the hands of a list's
// settle, never a leftover of anyone's.
std::set<std::string> namesListed(const std::string& folderUrl, const std::vector<LeftoverEntry>& backupEntries);

// Deletes the temporary files that earlier uploads of this backup left in the
// folder: entries whose listed name is exactly one temporaryName gives a
// photo the backup uploads or has recorded (manager.photoNames()), that no
// line of either list names (listed: namesListed) and that the device's
// clock dates more than an hour back. Anything else stays: another letter
// case (a name the user chose), a temporary of another program or of a
// photo this library does not hold, a file a list names (a replace's file
// moved aside, an upload of the upload screen), and every younger file
// (another client's upload in progress). Failures are logged and ignored.
void removeStaleLeftovers(com_tobrant::SMBFile& folder, const BackupManager& manager, const DeviceClock& clock,
                          const std::set<std::string>& listed, const std::string& device = "the device");

}  // namespace halvio::backup
