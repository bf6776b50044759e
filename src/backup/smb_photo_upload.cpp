// Uploading one photo over SMB: hidden temporary name, all bytes written,
// rename to a free final name.

#include "backup/smb_photo_upload.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>

#include "backup/asset_helper.h"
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

Error upload(BackupManager& manager, const AssetPtr& photo, const std::string& backupUrl,
             const BackupManager::ProgressReporter& progress, const LocalClock& localClock) {
  // Photos of sub-folders sit side by side in the backup folder; a name the
  // device cannot hold is stored under one it can.
  const std::string name = deviceName(photo->name());

  SMBFile folder(backupUrl.c_str(), true);
  if (!folder.exists()) return noFolderError(manager, backupUrl);
  // The device answers: the temporary files of uploads that broke off go
  // first, so that a retry of one of them takes its own name again.
  manager.removeLeftovers();
  const unsigned number = firstFreeNumber(folder, backupUrl, name);
  // The device dates the file it creates for the photo by its own clock,
  // against which the leftovers' ages are taken.
  DeviceClock deviceClock(localClock);
  SMBFile temporary = claimTemporaryFile(folder, backupUrl, name, number, deviceClock);
  const std::string temporaryUrl = urlInFolder(backupUrl, com_tobrant::fileNameFromPath(temporary.path()));
  // Removes the temporary file, or remembers it for when the device answers
  // again (the connection broke, or another of its sessions holds it).
  const auto drop = [&] {
    if (!removeTemporaryFile(temporary)) manager.rememberLeftover(temporaryUrl);
  };

  AssetHelper& helper = photo->helper();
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
    // connection that broke left it, to go once the device answers again.
    // A stream that ran dry while the manager still wanted the photo: the
    // photo shrank, or can no longer be read (the cancellation the caller
    // turns into BackupDisabled).
    manager.rememberLeftover(temporaryUrl);
    stream.reset();
    if (isCancellation(e) && manager.state() == BackupManager::State::Uploading && photoChanged(photo, read))
      return changedError(photo);
    throw;
  } catch (...) {
    manager.rememberLeftover(temporaryUrl);
    throw;
  }
  stream.reset();
  if (photoChanged(photo, read)) {
    drop();
    return changedError(photo);
  }

  SMBFile final = [&] {
    try {
      return renameToFreeName(temporary, name, number);
    } catch (...) {
      drop();
      throw;
    }
  }();
  final.setAttributes(final.attributes() & ~kHiddenAttribute);
  final.setInformation();
  return Error();
}

}  // namespace

Error uploadPhotoOverSmb(BackupManager& manager, const AssetPtr& photo, const std::string& backupUrl,
                         const BackupManager::ProgressReporter& progress) {
  return upload(manager, photo, backupUrl, progress, &boost::posix_time::microsec_clock::universal_time);
}

BackupManager::UploadStep smbUploadStep(LocalClock localClock) {
  return [localClock](BackupManager& manager, const AssetPtr& photo, const std::string& backupUrl,
                      const BackupManager::ProgressReporter& progress) {
    return upload(manager, photo, backupUrl, progress, localClock);
  };
}

}  // namespace halvio::backup
