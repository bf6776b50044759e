// Uploading one photo over SMB: hidden temporary name, all bytes written,
// rename to a free final name.

#include "backup/smb_photo_upload.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>

#include "backup/asset_helper.h"
#include "backup/backup_run.h"
#include "backup/detail/upload_steps.h"
#include "backup/device_bytes.h"
#include "backup/leftover_list.h"
#include "backup/photo_names.h"
#include "backup/replace_in_one_step.h"
#include "backup/stream_file.h"
#include "backup/temporary_files.h"
#include "model/device.h"
#include "model/model.h"
#include "platform/log.h"
#include "platform/url.h"
#include "smb/smb_error.h"
#include "smb/smb_file.h"
#include "smb/smb_share.h"
#include "smb/smb_status.h"

namespace halvio::backup {
namespace {

using halvio::backup_detail::deviceWords;
using halvio::backup_detail::FinalPlace;
using halvio::backup_detail::renameToFreeName;
using halvio::backup_detail::unhide;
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

// Where the photo goes in the folder: the first of its numbered names the
// folder does not hold (number), unless one it holds before that is the
// photo's bytes already (holding: that name). A name taken by another file
// is never written over.
struct Place {
  unsigned number = 0;
  std::string holding;
};

Place placeFor(SMBFile& folder, const std::string& folderUrl, const std::string& name, AssetHelper& photo,
               FolderNames& names) {
  for (unsigned n = 0; n < kMaxFinalNames; ++n) {
    // A name the folder's listing does not hold is not asked about (the
    // rename still refuses one taken since).
    if (!names.mayBeTaken(numberedName(name, n))) return Place{n, std::string()};
    SMBFile candidate = fileInFolder(folder, folderUrl, numberedName(name, n));
    if (!candidate.exists()) return Place{n, std::string()};
    names.taken(numberedName(name, n));
    // No record of this backup says why the name is taken (a data folder
    // restored from a copy, another client): its bytes tell.
    if (!candidate.isDirectory() && holdsThePhoto(candidate, candidate.size(), photo))
      return Place{n, numberedName(name, n)};
  }
  throw SMBError(com_tobrant::status::kObjectNameCollision,
                 "Every name tried for " + name + " is taken in the backup folder");
}

// The name of the copy this backup sent of the photo that the photo has
// grown from since (sent cut, while it was still being written): one of its
// numbered names the folder lists exactly, of the size the record gives,
// holding the photo's first bytes (isGrownFrom). Empty when the folder holds
// none (the photo was edited after it was whole, or the copy was changed).
std::string grownCopy(SMBFile& folder, const std::string& name, const PhotoRecord& sent, AssetHelper& photo,
                      FolderNames& names) {
  for (unsigned n = 0; n < kMaxFinalNames; ++n) {
    const std::string candidate = numberedName(name, n);
    if (!names.mayBeTaken(candidate)) continue;
    const std::shared_ptr<SMBFile> copy = halvio::backup_detail::listed(folder, candidate);
    if (!copy || copy->size() != sent.size) continue;
    if (isGrownFrom(*copy, sent.size, photo)) return candidate;
  }
  return std::string();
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


// The backup folder's own name, from its URL.
std::string folderName(const std::string& backupUrl) {
  std::string scheme, user, password, host, port, path;
  Url::parse(backupUrl, scheme, user, password, host, port, path);
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::string decoded = Url::decode(path.substr(path.rfind('/') + 1));
  return decoded.empty() ? backupUrl : decoded;
}

Error noFolderError(const BackupManager& manager, const std::string& backupUrl) {
  return Error(2, 2, "The folder " + folderName(backupUrl) + " is not on " + deviceWords(manager.backupUrl()));
}

Error fullError(const BackupManager& manager, std::uint64_t free, std::uint64_t needed) {
  return Error(2, 1, deviceWords(manager.backupUrl()) + " is full: " + bytesText(free) + " free, the photo needs " +
                         bytesText(needed));
}

// The device's disk filled while the photo was written (the share reported
// room for it: the backup folder may be a smaller file system of its own).
Error diskFilledError(const BackupManager& manager, const AssetPtr& photo, std::uint64_t size) {
  return Error(2, 1, deviceWords(manager.backupUrl()) + " is full: the disk of the backup folder filled up while " +
                         photo->name() + " (" + bytesText(size) + ") was written");
}

bool isDiskFull(const SMBError& e) { return static_cast<std::uint32_t>(e.code()) == com_tobrant::status::kDiskFull; }

// Whether the photo read now is the version the listing chose (a library
// that cannot tell says nothing against it).
bool isListedVersion(const halvio::PhotoVersion& listed, const halvio::PhotoVersion& now) {
  return listed == halvio::PhotoVersion() || listed == now;
}

PhotoChangedError changedSinceListedError(const AssetPtr& photo) {
  return PhotoChangedError("The photo " + photo->name() +
                           " changed after the photo library was listed (it is still being written, or was "
                           "edited); it goes up once it has settled");
}

// The record of the photo as sent: its size and write time.
PhotoRecord recordOf(const AssetPtr& photo, const halvio::PhotoVersion& sent) {
  PhotoRecord record{photo->name(), photo->date()};
  record.size = sent.size;
  record.modified = sent.modified;
  return record;
}

Error changedError(const AssetPtr& photo) {
  return Error(1, -1, "The photo " + photo->name() + " changed while it was uploaded; it will be uploaded again");
}

// The photo can no longer be read (why): it was deleted or moved while it
// was uploaded. Nothing of it stays on the device.
PhotoGoneError goneError(const AssetPtr& photo, const std::string& why, const std::string& backupUrl) {
  return PhotoGoneError("The photo " + photo->name() + " was deleted or moved while it was uploaded (" + why +
                        "); nothing of it is kept on " + deviceWords(backupUrl));
}

// The backup folder was not there when a photo's create needed it.
struct FolderGone {};

bool isCancellation(const boost::system::system_error& e) {
  return e.code() == boost::system::errc::operation_canceled;
}

// Puts the whole temporary file over the copy named over in one step
// (replaceInOneStep): the entry names the copy as its final name first, and
// the visible name a device may need the file to pass through is a line of
// its own (without a final name: a kill leaves it to be removed as a
// temporary file is). True when the copy is replaced (visible); false when
// the device replaces no file in one step: temporary is where it is then
// (its hidden name, or its visible one), and its line is the entry's
// (the visible one, when it is there, replaces the hidden one's).
bool sendAgainOver(BackupManager& manager, SMBFile& folder, const std::string& backupUrl, SMBFile& temporary,
                   LeftoverEntry& entry, const std::string& over) {
  entry.finalUrl = urlInFolder(backupUrl, over);
  if (const std::string why = manager.listLeftover(entry); !why.empty())
    throw std::runtime_error("The backup cannot keep its list of uploads under way (" + why +
                             "), so it does not send " + entry.photo + " again");
  manager.reached(BackupManager::UploadPoint::RenameListed);
  // A device renames no file marked hidden this way (smbd: "no such
  // file"): the mark goes first (its dot name still hides it on smbd).
  halvio::backup_detail::unhide(temporary);
  const auto list = [&](const std::string& visible) {
    LeftoverEntry passing = entry;
    passing.temporaryUrl = urlInFolder(backupUrl, visible);
    passing.finalUrl.clear();
    return manager.listLeftover(passing);
  };
  const auto unlist = [&](const std::string& visible) { manager.forgetLeftover(urlInFolder(backupUrl, visible)); };
  // A failure leaves the entry (with the copy as its final name) for the
  // device's next answer to settle, as a rename cut short.
  if (!replaceInOneStep(folder, backupUrl, temporary, over, list, unlist)) {
    const std::string now = com_tobrant::fileNameFromPath(temporary.path());
    if (urlInFolder(backupUrl, now) != entry.temporaryUrl) {
      // Left under its visible name: that line is the file's now.
      manager.forgetLeftover(entry.temporaryUrl);
      entry.temporaryUrl = urlInFolder(backupUrl, now);
    }
    entry.finalUrl.clear();
    if (const std::string why = manager.listLeftover(entry); !why.empty())
      throw std::runtime_error("The backup cannot keep its list of uploads under way (" + why +
                               "), so it does not send " + entry.photo + " again");
    return false;
  }
  manager.reached(BackupManager::UploadPoint::Renamed);
  return true;
}

Error upload(BackupManager& manager, const AssetPtr& photo, const std::string& backupUrl,
             const BackupManager::ProgressReporter& progress, const LocalClock& localClock) {
  // Photos of sub-folders sit side by side in the backup folder; a name the
  // device cannot hold is stored under one it can.
  const std::string name = deviceName(photo->name());

  // Every photo of the run goes up over the run's one session, and the
  // folder is listed once a run.
  const std::shared_ptr<BackupRun> run = manager.backupRun(backupUrl);
  SMBFile folder(backupUrl.c_str(), true);
  if (const std::shared_ptr<com_tobrant::SMBConnection> session = run->connection())
    folder.setConnection(session);
  else
    run->setConnection(folder.connection(false));
  if (!run->folderFound) {
    if (!folder.exists()) return noFolderError(manager, backupUrl);
    run->folderFound = true;
  }
  FolderNames& names = run->names;
  // The device answers: what earlier uploads left under way goes first (so
  // that a retry of one of them takes its own name again), and a rename a
  // kill cut short is finished, which may have recorded this very photo.
  manager.reached(BackupManager::UploadPoint::FolderAnswered);
  const std::size_t listedBefore = manager.leftoverCount();
  if (listedBefore != 0) {
    // Within one limit, as the try's own settling: a device that stops
    // answering here ends the try with what it waited for, and the entries
    // not reached wait for a later one.
    std::string waited;
    const std::size_t left = manager.removeLeftovers(BackupManager::LeftoverScope::BackupFolder,
                                                     std::chrono::steady_clock::now() + manager.tryLimit(), &waited);
    if (!waited.empty()) {
      // The run's session is given up without a word to the device: its
      // logoff would wait for an answer too.
      run->cutOff();
      return Error(2, 3, waited);
    }
    if (left != listedBefore) names = FolderNames();  // what was settled changed the folder: listed again below
  }
  if (manager.isUploaded(photo->name())) return Error();
  AssetHelper& helper = photo->helper();
  if (const std::string why = helper.unreadable(); !why.empty()) throw goneError(photo, why, backupUrl);
  if (!names.listed()) {
    try {
      names.list(folder);
    } catch (const SMBError& e) {
      // Each name is asked about instead.
      HALVIO_LOG("Backup: cannot list the backup folder on " << deviceWords(backupUrl) << ": " << e.what());
    }
  }
  // A photo sent before with another size: sent again only over the copy
  // it has grown from, in place of it; else it is left as it is.
  std::string over;
  if (const std::optional<PhotoRecord> sent = manager.sentBefore(photo->name())) {
    over = grownCopy(folder, name, *sent, helper, names);
    if (over.empty()) {
      manager.leaveAsSent(photo->name(), helper.listedVersion());
      HALVIO_LOG("Backup: " << halvio::quotedForLog(photo->name()) << " changed after it was backed up and "
                            << halvio::quotedForLog(deviceWords(backupUrl))
                            << " holds no copy it has grown from; an edited photo is not sent again");
      return Error();
    }
  }
  const Place place = over.empty() ? placeFor(folder, backupUrl, name, helper, names) : Place{0, std::string()};
  if (!place.holding.empty()) {
    // The photo is there already (this backup's records are older than the
    // device): recorded, and nothing is sent.
    if (manager.recordUpload(recordOf(photo, helper.version())))
      HALVIO_LOG("Backup: " << halvio::quotedForLog(photo->name()) << " is on "
                            << halvio::quotedForLog(deviceWords(backupUrl)) << " as "
                            << halvio::quotedForLog(place.holding)
                            << " already (the same bytes); recorded as backed up, nothing sent");
    return Error();
  }
  const unsigned number = place.number;
  // The device dates the file it creates for the photo by its own clock,
  // against which the leftovers' ages are taken.
  DeviceClock deviceClock(localClock);
  LeftoverEntry entry;
  entry.photo = photo->name();
  entry.date = photo->date();
  const auto cannotList = [&](const std::string& why) {
    return "The backup cannot keep its list of uploads under way (" + why + "), so it does not upload " +
           photo->name();
  };
  // Each temporary name is in the list before anything is made under it;
  // once the device has made the file, the list on the disk gives its
  // creation time before its first byte is written, so that the next start
  // removes what a kill left, however far it got.
  const auto list = [&](const std::string& temporaryName) {
    entry.temporaryUrl = urlInFolder(backupUrl, temporaryName);
    const std::string why = manager.listLeftover(entry);
    if (!why.empty()) return cannotList(why);
    manager.reached(BackupManager::UploadPoint::TemporaryListed);
    return std::string();
  };
  const auto unlist = [&](const std::string& temporaryName) {
    manager.forgetLeftover(urlInFolder(backupUrl, temporaryName));
  };
  const std::string device = deviceWords(backupUrl);
  SMBFile temporary = [&] {
    try {
      // The file stays open for the write.
      return claimTemporaryFile(folder, backupUrl, name, number, deviceClock, list, unlist, device,
                                [&names](const std::string& n) { return names.mayBeTaken(n); },
                                TemporaryHandle::KeptOpen);
    } catch (const SMBError& e) {
      // The folder went while the run was on (the run asks no more than
      // its first photo did).
      if (com_tobrant::isNotFound(e) && !folder.exists()) throw FolderGone();
      throw;
    }
  }();
  // Both change only where a photo sent again cannot replace its copy in
  // one step (the file may then be under a visible name).
  std::string temporaryUrl = entry.temporaryUrl;
  std::string temporaryName = com_tobrant::fileNameFromPath(temporary.path());
  names.taken(temporaryName);
  // Removes the temporary file, or leaves it in the list for when the device
  // answers again (the connection broke, or another session of it holds it).
  const auto drop = [&] {
    if (!removeTemporaryFile(temporary, device)) return;
    names.freed(temporaryName);
    manager.forgetLeftover(temporaryUrl);
  };
  manager.reached(BackupManager::UploadPoint::TemporaryMade);
  // The file's creation time is its identity from now on: a file another
  // client makes under this name later is never taken for it.
  entry.created = temporary.created();
  if (!entry.created.is_special()) {
    if (const std::string why = manager.listLeftover(entry); !why.empty()) {
      drop();
      throw std::runtime_error(cannotList(why));
    }
  }

  halvio::PhotoVersion read;
  std::uint64_t size = 0;
  StreamFile stream;
  try {
    // What earlier runs left is looked for once a run (a search of the
    // whole folder); the clock is the device's from the file just made.
    if (!run->staleLeftoversLookedFor) {
      removeStaleLeftovers(folder, manager, deviceClock, namesListed(backupUrl, manager.leftovers()), device);
      run->staleLeftoversLookedFor = true;
    }
    std::istream& in = helper.open();
    read = helper.version();
    size = helper.size();
    // Sent only as the listing saw it: a photo written to since (a copy
    // that goes on after a pause) waits for a listing that sees it settled.
    // (The temporary file goes with the throw, below.)
    if (!isListedVersion(helper.listedVersion(), read)) throw changedSinceListedError(photo);
    // The share's free space is asked once a run, and again when what the
    // run has written since leaves too little for this photo.
    if (!run->freeBytesAsked || run->freeBytes < size) {
      run->freeBytes = freeSpace(temporary);
      run->freeBytesAsked = true;
    }
    if (run->freeBytes < size) {
      drop();
      return fullError(manager, run->freeBytes, size);
    }
    run->freeBytes -= size;
    stream = openStreamFile(in);
  } catch (...) {
    drop();
    throw;
  }
  try {
    temporary.writeOpened(stream.get(), size, progress);
  } catch (const boost::system::system_error& e) {
    // While the connection lasts the write has removed its partial file, and
    // its entry goes with it; a connection that broke left it, to go once
    // the device answers again (the list names it). A stream that ran dry
    // while the manager still wanted the photo: the photo was deleted,
    // shrank, or can no longer be read (any other cancellation, a stop
    // among them, the caller turns into BackupDisabled).
    stream.reset();
    drop();
    if (isCancellation(e) && manager.state() == BackupManager::State::Uploading) {
      helper.close();
      if (const std::string why = helper.unreadable(); !why.empty()) throw goneError(photo, why, backupUrl);
      if (photoChanged(photo, read)) return changedError(photo);
    }
    throw;
  } catch (const SMBError& e) {
    // The write removed its partial file while the connection lasted, and
    // its entry goes (the list names it for the next answer otherwise).
    stream.reset();
    drop();
    if (isDiskFull(e)) return diskFilledError(manager, photo, size);
    throw;
  }
  stream.reset();
  helper.close();
  if (const std::string why = helper.unreadable(); !why.empty()) {
    drop();
    throw goneError(photo, why, backupUrl);
  }
  if (photoChanged(photo, read)) {
    drop();
    return changedError(photo);
  }
  manager.reached(BackupManager::UploadPoint::Whole);
  // Still wanted? A device that froze under the write lets it end long
  // after the backup was turned off (or the program began to end): the
  // photo is not put in place then. Its temporary file goes while the
  // connection lasts, else its entry stays, settled as any leftover when the
  // device next answers.
  if (!progress(size, size)) {
    drop();
    throw boost::system::system_error(make_error_code(boost::system::errc::operation_canceled),
                                      "the backup no longer wants " + photo->name());
  }

  // The entry carries what the photo is as written (the next start compares
  // the final file's size with it).
  entry.size = size;
  if (!over.empty()) {
    if (sendAgainOver(manager, folder, backupUrl, temporary, entry, over)) {
      names.freed(temporaryName);
      if (!manager.recordUpload(recordOf(photo, read))) return Error();  // the entry stays for the next start
      manager.reached(BackupManager::UploadPoint::Recorded);
      manager.forgetRecordedLeftover(temporaryUrl);
      HALVIO_LOG("Backup: " << halvio::quotedForLog(photo->name()) << " had grown since it was sent; sent again over "
                            << halvio::quotedForLog(over) << " on " << halvio::quotedForLog(deviceWords(backupUrl)));
      return Error();
    }
    // The device replaces no file in one step: the whole photo goes under
    // a free name of its own beside the cut copy, which stays as it is.
    names.freed(temporaryName);
    temporaryUrl = entry.temporaryUrl;
    temporaryName = com_tobrant::fileNameFromPath(temporary.path());
    names.taken(temporaryName);
  }
  const FinalPlace final = [&] {
    try {
      return renameToFreeName(manager, temporary, size, entry, backupUrl, name, number, &names);
    } catch (...) {
      // Where the connection broke the rename may have been taken: the
      // entry (with its final name) stays for the next answer to settle.
      drop();
      throw;
    }
  }();
  if (final.alreadyThere) {
    // A name taken meanwhile holds these very bytes: the photo is there.
    // Recorded before the temporary file goes (a kill in between leaves an
    // entry whose file the next start removes).
    if (!manager.recordUpload(recordOf(photo, read))) return Error();
    drop();
    HALVIO_LOG("Backup: " << halvio::quotedForLog(photo->name()) << " was put on "
                          << halvio::quotedForLog(deviceWords(backupUrl)) << " as "
                          << halvio::quotedForLog(com_tobrant::fileNameFromPath(final.file.path()))
                          << " by someone else meanwhile (the same bytes); recorded as backed up");
    return Error();
  }
  manager.reached(BackupManager::UploadPoint::Renamed);
  names.freed(temporaryName);
  names.taken(com_tobrant::fileNameFromPath(final.file.path()));
  SMBFile visible = final.file;
  unhide(visible);
  // Recorded with the next photos in one commit, before the entries go: a
  // kill before leaves the entry, whose file the next start finds whole
  // under its final name, and records.
  manager.recordAfterRename(recordOf(photo, read), temporaryUrl);
  return Error();
}

// The upload, with a disk that fills at any step of it (making the
// temporary file, renaming it) named as the device's full disk.
Error uploadNamingAFullDisk(BackupManager& manager, const AssetPtr& photo, const std::string& backupUrl,
                            const BackupManager::ProgressReporter& progress, const LocalClock& localClock) {
  try {
    return upload(manager, photo, backupUrl, progress, localClock);
  } catch (const FolderGone&) {
    return noFolderError(manager, backupUrl);
  } catch (const SMBError& e) {
    if (!isDiskFull(e)) throw;
    return Error(2, 1, deviceWords(manager.backupUrl()) + " is full: " + e.what());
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

namespace halvio::backup_detail {

using com_tobrant::SMBError;
using com_tobrant::SMBFile;

std::string deviceWords(const std::string& url) {
  const boost::shared_ptr<Model> model = Model::existing();
  const std::string key = halvio::backup::hostOfUrl(url);
  const boost::shared_ptr<Device> device = model && !key.empty() ? model->findDevice(key.c_str()) : nullptr;
  return device && !device->name().empty() ? device->name() : std::string("the device");
}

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

void unhide(SMBFile& final) {
  final.setAttributes(final.attributes() & ~halvio::backup::kHiddenAttribute);
  final.setInformation();
}

FinalPlace renameToFreeName(BackupManager& manager, SMBFile& temporary, std::uint64_t size,
                            halvio::backup::LeftoverEntry entry, const std::string& folderUrl,
                            const std::string& name, unsigned n, halvio::backup::FolderNames* names) {
  using halvio::backup::numberedName;
  for (; n < halvio::backup::kMaxFinalNames; ++n) {
    const std::string finalName = numberedName(name, n);
    entry.finalUrl = halvio::backup::urlInFolder(folderUrl, finalName);
    if (const std::string why = manager.listLeftover(entry); !why.empty())
      throw std::runtime_error("The backup cannot keep its list of uploads under way (" + why +
                               "), so it does not rename " + finalName);
    manager.reached(BackupManager::UploadPoint::RenameListed);
    try {
      return FinalPlace{temporary.rename(finalName, true), false};
    } catch (const SMBError& e) {
      if (!com_tobrant::isNameTaken(e)) throw;
    }
    if (names) names->taken(finalName);
    // Taken meanwhile: by these very bytes (another client of the same
    // photos, an earlier try), or by another file, which stays as it is.
    SMBFile taken(entry.finalUrl.c_str(), false);
    taken.setConnection(temporary.connection(false));
    if (taken.exists() && !taken.isDirectory() &&
        halvio::backup::holdTheSameBytes(taken, taken.size(), temporary, size))
      return FinalPlace{taken, true};
    HALVIO_LOG("Backup: " << halvio::quotedForLog(finalName)
                          << " was taken meanwhile; trying the next number");
  }
  throw SMBError(com_tobrant::status::kObjectNameCollision,
                 "Every name tried for " + name + " is taken in the backup folder");
}

}  // namespace halvio::backup_detail
