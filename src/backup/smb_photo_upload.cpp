// Uploading one photo over SMB: hidden temporary name, all bytes written,
// rename to a free final name.

#include "backup/smb_photo_upload.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>

#include "backup/asset_helper.h"
#include "backup/photo_names.h"
#include "backup/stream_file.h"
#include "platform/log.h"
#include "platform/url.h"
#include "smb/smb_error.h"
#include "smb/smb_file.h"
#include "smb/smb_share.h"
#include "smb/smb_status.h"

namespace halvio::backup {
namespace {

using com_tobrant::SMBError;
using com_tobrant::SMBFile;

constexpr std::uint16_t kHidden = 0x02;
// A temporary file younger than this may belong to an upload still running.
const boost::posix_time::time_duration kStaleAge = boost::posix_time::hours(1);

// The file name in the folder, its URL joined with the URL helper so that the
// name travels percent-encoded; it shares the folder's connection.
SMBFile fileIn(SMBFile& folder, const std::string& folderUrl, const std::string& name) {
  std::string url = folderUrl;
  Url::appendSegment(url, name);
  SMBFile file(url.c_str(), false);
  file.setConnection(folder.connection(false));
  return file;
}

std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

std::uint64_t freeSpace(SMBFile& file) {
  com_tobrant::SMBShare share(file.connection(false));
  const com_tobrant::SMBShareSizeInfo info = share.getSizeInfo();
  return saturatingProduct(saturatingProduct(info.freeAllocationUnits, info.sectorsPerAllocationUnit),
                           info.bytesPerSector);
}

// Whether the server's listing dates the file more than the stale age back:
// no upload still writes it. A file without a time counts as fresh.
bool isStale(SMBFile& file) {
  const boost::posix_time::ptime written = file.written();
  return !written.is_special() && written < boost::posix_time::second_clock::universal_time() - kStaleAge;
}

// Deletes the temporary files that earlier uploads of this backup left in the
// folder: hidden names of exactly the form temporaryName gives a photo of the
// library, more than an hour old. Anything else stays, also when it matches
// ".*.tmp" (a user's own ".notes.tmp", a temporary of another program or of a
// photo this library does not hold), and so does every younger file (another
// client's upload in progress). The server refuses a wildcard delete, so the
// matches are listed and deleted one by one; failures are logged and ignored.
void removeStaleLeftovers(SMBFile& folder, const BackupManager& manager) {
  std::vector<std::shared_ptr<SMBFile>> matches;
  try {
    folder.findFiles(matches, com_tobrant::joinPath(folder.path(), ".*.tmp"));
  } catch (const SMBError& e) {
    HALVIO_LOG("Backup: cannot list leftover temporary files: " << e.what());
    return;
  }
  std::vector<std::shared_ptr<SMBFile>> stale;
  for (const auto& match : matches) {
    if (!match->isDirectory() && isTemporaryName(com_tobrant::fileNameFromPath(match->path())) && isStale(*match))
      stale.push_back(match);
  }
  if (stale.empty()) return;
  const std::vector<std::string> photos = manager.photoNames();
  for (const auto& match : stale) {
    const std::string name = com_tobrant::fileNameFromPath(match->path());
    const bool ours = std::any_of(photos.begin(), photos.end(),
                                  [&](const std::string& photo) { return isTemporaryNameOf(name, photo); });
    if (!ours) continue;
    try {
      match->remove();
      HALVIO_LOG("Backup: removed the leftover " << name);
    } catch (const SMBError& e) {
      HALVIO_LOG("Backup: cannot remove the leftover " << name << ": " << e.what());
    }
  }
}

unsigned firstFreeNumber(SMBFile& folder, const std::string& folderUrl, const std::string& name) {
  for (unsigned n = 0; n < kMaxFinalNames; ++n) {
    SMBFile candidate = fileIn(folder, folderUrl, numberedName(name, n));
    if (!candidate.exists()) return n;
  }
  throw SMBError(com_tobrant::status::kObjectNameCollision,
                 "Every name tried for " + name + " is taken in the backup folder");
}

// The first temporary name of the photo's final name for number that is free,
// or whose file is a stale leftover that could be removed. A younger file of
// that name may be another upload's in progress: it stays, and the next name
// is tried.
SMBFile freeTemporaryFile(SMBFile& folder, const std::string& folderUrl, const std::string& name, unsigned number) {
  std::int64_t lastCode = com_tobrant::status::kObjectNameCollision;
  std::string lastText = "every one is in use";
  for (unsigned k = 0; k < kMaxTemporaryNames; ++k) {
    const std::string temporary = temporaryName(name, number, k);
    try {
      SMBFile candidate = fileIn(folder, folderUrl, temporary);
      if (!candidate.exists()) return candidate;
      if (isStale(candidate)) {
        candidate.remove();
        HALVIO_LOG("Backup: removed the leftover " << temporary);
        return candidate;
      }
      HALVIO_LOG("Backup: " << temporary << " was written less than an hour ago; trying the next temporary name");
    } catch (const SMBError& e) {
      lastCode = e.code();
      lastText = e.what();
    }
  }
  throw SMBError(lastCode, "No temporary name for " + numberedName(name, number) + " could be used: " + lastText);
}

// Removes the temporary file while the connection lasts; failures ignored
// (the first error is the one to report).
void removeQuietly(SMBFile& file) {
  try {
    const std::shared_ptr<com_tobrant::SMBConnection>& connection = file.connection(false);
    if (connection && connection->tid() != 0) file.remove();
  } catch (const std::exception& e) {
    HALVIO_LOG("Backup: cannot remove " << com_tobrant::fileNameFromPath(file.path()) << ": " << e.what());
  }
}

// Whether the photo in the library is no longer the version that was read:
// another size, modification time or file. The helper's stream is closed
// first (a new reader sees the photo as it is now).
bool photoChanged(const AssetPtr& photo, const halvio::PhotoVersion& read) {
  photo->helper().close();
  return photo->helper().version() != read;
}

Error changedError(const AssetPtr& photo) {
  return Error(1, -1, "The photo " + photo->name() + " changed while it was uploaded; it will be uploaded again");
}

bool isCancellation(const boost::system::system_error& e) {
  return e.code() == boost::system::errc::operation_canceled;
}

// Renames the temporary file to the first free numbered name from n on; a name
// taken meanwhile (OBJECT_NAME_COLLISION) moves on to the next number.
SMBFile renameToFreeName(SMBFile& temporary, const std::string& name, unsigned n) {
  for (; n < kMaxFinalNames; ++n) {
    try {
      return temporary.rename(numberedName(name, n), true);
    } catch (const SMBError& e) {
      if (static_cast<std::uint32_t>(e.code()) != com_tobrant::status::kObjectNameCollision) throw;
      HALVIO_LOG("Backup: " << numberedName(name, n) << " was taken meanwhile; trying the next number");
    }
  }
  throw SMBError(com_tobrant::status::kObjectNameCollision,
                 "Every name tried for " + name + " is taken in the backup folder");
}

}  // namespace

Error uploadPhotoOverSmb(BackupManager& manager, const AssetPtr& photo, const std::string& backupUrl,
                         const BackupManager::ProgressReporter& progress) {
  const std::string& name = photo->name();
  const std::string refused = unstorableNameReason(name);
  if (!refused.empty()) return Error(1, -1, refused);

  SMBFile folder(backupUrl.c_str(), true);
  if (!folder.exists()) return Error(2, 2, "");
  removeStaleLeftovers(folder, manager);
  const unsigned number = firstFreeNumber(folder, backupUrl, name);
  SMBFile temporary = freeTemporaryFile(folder, backupUrl, name, number);
  temporary.setAttributes(kHidden);  // the create request carries it

  AssetHelper& helper = photo->helper();
  std::istream& in = helper.open();
  const halvio::PhotoVersion read = helper.version();
  const std::uint64_t size = helper.size();
  if (freeSpace(temporary) < size) return Error(2, 1, "");

  StreamFile stream = openStreamFile(in);
  try {
    temporary.write(stream.get(), size, true, progress);
  } catch (const boost::system::system_error& e) {
    // The write has removed its partial file. A stream that ran dry while the
    // manager still wanted the photo: the photo shrank, or can no longer be
    // read (the cancellation the caller turns into BackupDisabled).
    stream.reset();
    if (isCancellation(e) && manager.state() == BackupManager::State::Uploading && photoChanged(photo, read))
      return changedError(photo);
    throw;
  }
  stream.reset();
  if (photoChanged(photo, read)) {
    removeQuietly(temporary);
    return changedError(photo);
  }

  SMBFile final = [&] {
    try {
      return renameToFreeName(temporary, name, number);
    } catch (...) {
      removeQuietly(temporary);
      throw;
    }
  }();
  final.setAttributes(final.attributes() & ~kHidden);
  final.setInformation();
  return Error();
}

}  // namespace halvio::backup
