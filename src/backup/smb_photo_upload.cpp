// Uploading one photo over SMB: hidden temporary name, all bytes written,
// rename to a free final name.

#include "backup/smb_photo_upload.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>

#include "backup/asset_helper.h"
#include "backup/leftover_list.h"
#include "backup/photo_names.h"
#include "backup/stream_file.h"
#include "backup/temporary_files.h"
#include "model/device.h"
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
using halvio::backup::LeftoverEntry;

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

unsigned firstFreeNumber(SMBFile& folder, const std::string& folderUrl, const std::string& name) {
  for (unsigned n = 0; n < kMaxFinalNames; ++n) {
    SMBFile candidate = fileInFolder(folder, folderUrl, numberedName(name, n));
    if (!candidate.exists()) return n;
  }
  throw SMBError(com_tobrant::status::kObjectNameCollision,
                 "Every name tried for " + name + " is taken in the backup folder");
}

// Whether the photo in the library is no longer the version that was read:
// another size, modification or change time, or file. The helper's stream is closed
// first (a new reader sees the photo as it is now).
bool photoChanged(const AssetPtr& photo, const halvio::PhotoVersion& read) {
  photo->helper().close();
  return photo->helper().version() != read;
}

// A byte count as a user reads it: "900 bytes", "12 KB", "5 MB", "1.5 GB"
// (units of 1,024, one decimal below ten).
std::string bytesText(std::uint64_t bytes) {
  static const char* const units[] = {"KB", "MB", "GB", "TB"};
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, units[unit]);
  return text;
}

// The device as the user knows it.
std::string deviceWords(const BackupManager& manager) {
  const boost::shared_ptr<Device> device = manager.backupDevice();
  return device && !device->name().empty() ? device->name() : std::string("the device");
}

// The backup folder's own name, from its URL.
std::string folderName(const std::string& backupUrl) {
  std::string scheme, user, password, host, port, path;
  Url::parse(backupUrl, scheme, user, password, host, port, path);
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::string decoded = Url::decode(path.substr(path.rfind('/') + 1));
  return decoded.empty() ? backupUrl : decoded;
}

Error noFolderError(const BackupManager& manager, const std::string& backupUrl) {
  return Error(2, 2, "The folder " + folderName(backupUrl) + " is not on " + deviceWords(manager));
}

Error fullError(const BackupManager& manager, std::uint64_t free, std::uint64_t needed) {
  return Error(2, 1, deviceWords(manager) + " is full: " + bytesText(free) + " free, the photo needs " +
                         bytesText(needed));
}

// The device's disk filled while the photo was written (the share reported
// room for it: the backup folder may be a smaller file system of its own).
Error diskFilledError(const BackupManager& manager, const AssetPtr& photo, std::uint64_t size) {
  return Error(2, 1, deviceWords(manager) + " is full: the disk of the backup folder filled up while " +
                         photo->name() + " (" + bytesText(size) + ") was written");
}

bool isDiskFull(const SMBError& e) { return static_cast<std::uint32_t>(e.code()) == com_tobrant::status::kDiskFull; }

Error changedError(const AssetPtr& photo) {
  return Error(1, -1, "The photo " + photo->name() + " changed while it was uploaded; it will be uploaded again");
}

bool isCancellation(const boost::system::system_error& e) {
  return e.code() == boost::system::errc::operation_canceled;
}

// Renames the temporary file to the first free numbered name from n on; a name
// taken meanwhile (OBJECT_NAME_COLLISION) moves on to the next number. Each
// final name is named in the list of uploads under way (beside entry's
// temporary file) before the rename to it is asked for: should the process
// die then, the next start finds out from the device whether it was taken.
SMBFile renameToFreeName(BackupManager& manager, SMBFile& temporary, LeftoverEntry entry,
                         const std::string& folderUrl, const std::string& name, unsigned n) {
  for (; n < kMaxFinalNames; ++n) {
    entry.finalUrl = urlInFolder(folderUrl, numberedName(name, n));
    if (const std::string why = manager.listLeftover(entry); !why.empty())
      throw std::runtime_error("The backup cannot keep its list of uploads under way (" + why +
                               "), so it does not rename " + numberedName(name, n));
    manager.reached(BackupManager::UploadPoint::RenameListed);
    try {
      return temporary.rename(numberedName(name, n), true);
    } catch (const SMBError& e) {
      if (!com_tobrant::isNameTaken(e)) throw;
      HALVIO_LOG("Backup: " << numberedName(name, n) << " was taken meanwhile; trying the next number");
    }
  }
  throw SMBError(com_tobrant::status::kObjectNameCollision,
                 "Every name tried for " + name + " is taken in the backup folder");
}

// Makes the final file visible (the rename kept the temporary file's hidden
// attribute).
void unhide(SMBFile& final) {
  final.setAttributes(final.attributes() & ~kHiddenAttribute);
  final.setInformation();
}

// The listing entry of exactly this name in the folder, if the folder
// lists one (the server matches names in any letter case; another case is
// not this name).
std::shared_ptr<SMBFile> listed(SMBFile& folder, const std::string& name) {
  std::vector<std::shared_ptr<SMBFile>> matches;
  try {
    folder.findFiles(matches, com_tobrant::joinPath(folder.path(), name));
  } catch (const SMBError& e) {
    if (com_tobrant::isNotFound(e)) return nullptr;
    throw;
  }
  for (const auto& match : matches) {
    if (!match->isDirectory() && com_tobrant::fileNameFromPath(match->path()) == name) return match;
  }
  return nullptr;
}

Error upload(BackupManager& manager, const AssetPtr& photo, const std::string& backupUrl,
             const BackupManager::ProgressReporter& progress, const LocalClock& localClock) {
  // Photos of sub-folders sit side by side in the backup folder; a name the
  // device cannot hold is stored under one it can.
  const std::string name = deviceName(photo->name());

  SMBFile folder(backupUrl.c_str(), true);
  if (!folder.exists()) return noFolderError(manager, backupUrl);
  // The device answers: what earlier uploads left under way goes first (so
  // that a retry of one of them takes its own name again), and a rename a
  // kill cut short is finished, which may have recorded this very photo.
  manager.removeLeftovers();
  if (manager.isUploaded(photo->name())) return Error();
  const unsigned number = firstFreeNumber(folder, backupUrl, name);
  // The device dates the file it creates for the photo by its own clock,
  // against which the leftovers' ages are taken.
  DeviceClock deviceClock(localClock);
  AssetHelper& helper = photo->helper();
  LeftoverEntry entry;
  entry.photo = photo->name();
  entry.date = photo->date();
  // Each temporary name is in the list before anything is made under it, so
  // that the next start removes what a kill left, however far it got.
  const auto list = [&](const std::string& temporaryName) {
    entry.temporaryUrl = urlInFolder(backupUrl, temporaryName);
    const std::string why = manager.listLeftover(entry);
    if (!why.empty())
      return "The backup cannot keep its list of uploads under way (" + why + "), so it does not upload " +
             photo->name();
    manager.reached(BackupManager::UploadPoint::TemporaryListed);
    return std::string();
  };
  const auto unlist = [&](const std::string& temporaryName) {
    manager.forgetLeftover(urlInFolder(backupUrl, temporaryName));
  };
  SMBFile temporary = claimTemporaryFile(folder, backupUrl, name, number, deviceClock, list, unlist);
  const std::string temporaryUrl = entry.temporaryUrl;
  // Removes the temporary file, or leaves it in the list for when the device
  // answers again (the connection broke, or another of its sessions holds it).
  const auto drop = [&] {
    if (removeTemporaryFile(temporary)) manager.forgetLeftover(temporaryUrl);
  };

  halvio::PhotoVersion read;
  std::uint64_t size = 0;
  StreamFile stream;
  try {
    removeStaleLeftovers(folder, manager, deviceClock);
    std::istream& in = helper.open();
    read = helper.version();
    size = helper.size();
    if (const std::uint64_t free = freeSpace(temporary); free < size) {
      drop();
      return fullError(manager, free, size);
    }
    stream = openStreamFile(in);
  } catch (...) {
    drop();
    throw;
  }
  try {
    temporary.write(stream.get(), size, true, progress);
  } catch (const boost::system::system_error& e) {
    // While the connection lasts the write has removed its partial file; a
    // connection that broke left it, to go once the device answers again
    // (the list names it). A stream that ran dry while the manager still
    // wanted the photo: the photo shrank, or can no longer be read (the
    // cancellation the caller turns into BackupDisabled).
    stream.reset();
    if (isCancellation(e) && manager.state() == BackupManager::State::Uploading && photoChanged(photo, read))
      return changedError(photo);
    throw;
  } catch (const SMBError& e) {
    // The write removed its partial file while the connection lasted (the
    // list names it for the next answer otherwise).
    stream.reset();
    if (isDiskFull(e)) return diskFilledError(manager, photo, size);
    throw;
  }
  stream.reset();
  if (photoChanged(photo, read)) {
    drop();
    return changedError(photo);
  }
  manager.reached(BackupManager::UploadPoint::Whole);

  // The entry carries what the photo is as written (the next start compares
  // the final file's size with it).
  entry.size = size;
  SMBFile final = [&] {
    try {
      return renameToFreeName(manager, temporary, entry, backupUrl, name, number);
    } catch (...) {
      // Where the connection broke the rename may have been taken: the
      // entry (with its final name) stays for the next answer to settle.
      drop();
      throw;
    }
  }();
  manager.reached(BackupManager::UploadPoint::Renamed);
  unhide(final);
  // Recorded before the entry goes: a kill in between leaves an entry the
  // next start finds whole under its final name, and records again.
  if (!manager.recordUpload(PhotoRecord{photo->name(), photo->date()}))
    return Error();  // the entry stays: the next start records it
  manager.reached(BackupManager::UploadPoint::Recorded);
  manager.forgetLeftover(temporaryUrl);
  return Error();
}

// The n whose numberedName(name, n) is finalName (0 when none is).
unsigned numberOf(const std::string& finalName, const std::string& name) {
  for (unsigned n = 0; n < kMaxFinalNames; ++n) {
    if (numberedName(name, n) == finalName) return n;
  }
  return 0;
}

}  // namespace

bool finishLeftover(BackupManager& manager, const LeftoverEntry& entry) {
  const std::string temporaryName = fileNameOfUrl(entry.temporaryUrl);
  const std::string finalName = fileNameOfUrl(entry.finalUrl);
  try {
    const std::string folderUrl = manager.backupUrl();
    SMBFile folder(folderUrl.c_str(), true);
    if (!folder.exists()) return false;  // the folder may come back: the entry waits for it
    const std::shared_ptr<SMBFile> temporary = listed(folder, temporaryName);
    const std::shared_ptr<SMBFile> final = listed(folder, finalName);
    const auto record = [&] { return manager.recordUpload(PhotoRecord{entry.photo, entry.date}); };
    if (!temporary) {
      if (!final || final->size() != entry.size) {
        // The temporary file is gone and its photo is not there under the
        // final name: nothing of it is on the device; it goes up again.
        HALVIO_LOG("Backup: the rename of " << temporaryName << " to " << finalName
                                            << " was not taken; the photo goes up again");
        return true;
      }
      // The rename was taken before the process ended: the photo is there,
      // whole, and is recorded; it is never sent again.
      if (final->attributes() & kHiddenAttribute) {
        SMBFile file = fileInFolder(folder, folderUrl, finalName);
        file.setAttributes(final->attributes());
        unhide(file);
      }
      if (!record()) return false;
      HALVIO_LOG("Backup: " << entry.photo << " was on " << deviceWords(manager) << " as " << finalName
                            << " already; recorded as backed up");
      return true;
    }
    SMBFile file = fileInFolder(folder, folderUrl, temporaryName);
    if (temporary->size() != entry.size) {
      file.remove();
      HALVIO_LOG("Backup: removed the temporary file " << temporaryName << " of an upload that did not end");
      return true;
    }
    // Whole, and not renamed: the rename is taken now (under the next free
    // number when the final name is someone else's by now).
    const std::string name = deviceName(entry.photo);
    file.setAttributes(temporary->attributes());
    SMBFile renamed = renameToFreeName(manager, file, entry, folderUrl, name, numberOf(finalName, name));
    unhide(renamed);
    if (!record()) return false;
    HALVIO_LOG("Backup: finished the upload of " << entry.photo << " that a stop cut short, as "
                                                 << com_tobrant::fileNameFromPath(renamed.path()));
    return true;
  } catch (const std::exception& e) {
    HALVIO_LOG("Backup: cannot finish the upload of " << entry.photo << " yet: " << halvio::redact(e.what()));
    return false;
  }
}

namespace {

// The upload, with a disk that fills at any step of it (making the
// temporary file, renaming it) named as the device's full disk.
Error uploadNamingAFullDisk(BackupManager& manager, const AssetPtr& photo, const std::string& backupUrl,
                            const BackupManager::ProgressReporter& progress, const LocalClock& localClock) {
  try {
    return upload(manager, photo, backupUrl, progress, localClock);
  } catch (const SMBError& e) {
    if (!isDiskFull(e)) throw;
    return Error(2, 1, deviceWords(manager) + " is full: " + e.what());
  }
}

}  // namespace

Error uploadPhotoOverSmb(BackupManager& manager, const AssetPtr& photo, const std::string& backupUrl,
                         const BackupManager::ProgressReporter& progress) {
  return uploadNamingAFullDisk(manager, photo, backupUrl, progress,
                               &boost::posix_time::microsec_clock::universal_time);
}

BackupManager::UploadStep smbUploadStep(LocalClock localClock) {
  return [localClock](BackupManager& manager, const AssetPtr& photo, const std::string& backupUrl,
                      const BackupManager::ProgressReporter& progress) {
    return uploadNamingAFullDisk(manager, photo, backupUrl, progress, localClock);
  };
}

}  // namespace halvio::backup
