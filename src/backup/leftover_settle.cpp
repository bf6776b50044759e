#include "backup/leftover_settle.h"

#include <memory>

#include "backup/asset_helper.h"
#include "backup/detail/upload_steps.h"
#include "backup/device_bytes.h"
#include "backup/photo_names.h"
#include "backup/smb_photo_upload.h"
#include "backup/temporary_files.h"
#include "model/db/photo_record.h"
#include "model/device.h"
#include "model/model.h"
#include "model/share.h"
#include "platform/log.h"
#include "platform/url.h"
#include "smb/smb_file.h"

namespace halvio::backup {
namespace {

using com_tobrant::SMBFile;
using halvio::backup_detail::deviceWords;
using halvio::backup_detail::listed;

// The n whose numberedName(name, n) is finalName (0 when none is).
unsigned numberOf(const std::string& finalName, const std::string& name) {
  for (unsigned n = 0; n < kMaxFinalNames; ++n) {
    if (numberedName(name, n) == finalName) return n;
  }
  return 0;
}

// The file under the entry's final name made visible when it is the very
// file the upload made (a rename keeps its creation time) and still hidden.
void showFinalFile(SMBFile& folder, const std::string& folderUrl, const LeftoverEntry& entry,
                   const std::string& device) {
  const std::string finalName = fileNameOfUrl(entry.finalUrl);
  const std::shared_ptr<SMBFile> final = listed(folder, finalName);
  if (!final || !(final->attributes() & kHiddenAttribute) || !isTheFileMade(*final, entry)) return;
  SMBFile file = fileInFolder(folder, folderUrl, finalName);
  file.setAttributes(final->attributes());
  halvio::backup_detail::unhide(file);
  HALVIO_LOG("Backup: made " << halvio::quotedForLog(finalName) << " on " << halvio::quotedForLog(device)
                             << " visible (a rename a stop cut short)");
}

// The record of the photo whose upload the entry names, with the size sent
// and, when the library's photo is still of that size (the version its
// bytes were read from), its write time; else none (a later listing of the
// photo then never takes it for a copy sent cut).
PhotoRecord sentRecord(const LeftoverEntry& entry, const AssetPtr& photo) {
  PhotoRecord record{entry.photo, entry.date};
  record.size = entry.size;
  if (photo) {
    const halvio::PhotoVersion now = photo->helper().version();
    if (now.size == entry.size) record.modified = now.modified;
  }
  return record;
}

// The final name of a rename a kill cut short, with the temporary file gone.
bool settleFinalName(BackupManager& manager, const LeftoverEntry& entry, SMBFile& folder,
                     const std::string& folderUrl, const std::string& device) {
  const std::string finalName = fileNameOfUrl(entry.finalUrl);
  const std::shared_ptr<SMBFile> final = listed(folder, finalName);
  if (!final) {
    HALVIO_LOG("Backup: the rename of " << halvio::quotedForLog(fileNameOfUrl(entry.temporaryUrl)) << " to "
                                        << halvio::quotedForLog(finalName) << " on "
                                        << halvio::quotedForLog(device)
                                        << " was not taken; the photo goes up again");
    return true;
  }
  // A file of the photo's name, maybe of its size, is not the photo until
  // its bytes say so (another client, a device that lies).
  const AssetPtr photo = manager.libraryPhoto(entry.photo);
  if (!photo) {
    if (!manager.libraryListed()) return false;  // known once the library is listed
    HALVIO_LOG("Backup: " << halvio::quotedForLog(entry.photo) << " is no longer in the photo library; "
                          << halvio::quotedForLog(finalName) << " on " << halvio::quotedForLog(device)
                          << " is left as it is");
    return true;
  }
  if (!holdsThePhoto(*final, final->size(), photo->helper())) {
    HALVIO_LOG("Backup: " << halvio::quotedForLog(finalName) << " on " << halvio::quotedForLog(device)
                          << " holds another file than " << halvio::quotedForLog(entry.photo)
                          << "; the photo goes up under the next free name");
    return true;
  }
  // Made visible only when it is the very file the upload made (a rename
  // keeps its creation time).
  if ((final->attributes() & kHiddenAttribute) && isTheFileMade(*final, entry)) {
    SMBFile file = fileInFolder(folder, folderUrl, finalName);
    file.setAttributes(final->attributes());
    halvio::backup_detail::unhide(file);
  }
  if (!manager.recordUpload(sentRecord(entry, photo))) return false;
  HALVIO_LOG("Backup: " << halvio::quotedForLog(entry.photo) << " was on " << halvio::quotedForLog(device)
                        << " as " << halvio::quotedForLog(finalName)
                        << " already (the same bytes); recorded as backed up");
  return true;
}

}  // namespace

std::string shareFolderUrl(const std::string& fileUrl) {
  std::string scheme, user, password, host, port, path;
  Url::parse(fileUrl, scheme, user, password, host, port, path);
  const std::string folder = path.substr(0, path.rfind('/'));
  if (const boost::shared_ptr<Model> model = Model::existing()) {
    if (const boost::shared_ptr<Device> device = model->findDevice(host.c_str())) {
      const LockedShare share = device->lockShare(folder.substr(0, folder.find('/')));
      if (share.second && !share->user().empty())
        return Url::compose(scheme, share->user(), share->password(), host, port, folder);
    }
  }
  return Url::compose(scheme, "", "", host, port, folder);
}

std::string deviceRejection(const LeftoverEntry& entry) {
  const boost::shared_ptr<Model> model = Model::existing();
  if (!model || !model->deviceListKnown()) return std::string();
  const std::string host = hostOfUrl(entry.temporaryUrl);
  if (!host.empty() && model->findDevice(host.c_str())) return std::string();
  return "its device is none of the account's devices";
}

bool isTheFileMade(const SMBFile& listed, const LeftoverEntry& entry) {
  return !entry.created.is_special() && listed.created() == entry.created;
}

bool settleLeftover(BackupManager& manager, const LeftoverEntry& entry, const LeftoverFacts& facts,
                    std::string& failure) {
  failure.clear();
  const std::string temporaryName = fileNameOfUrl(entry.temporaryUrl);
  const std::string device = deviceWords(entry.temporaryUrl);
  try {
    SMBFile folder(facts.folderUrl.c_str(), true);
    // Made, not connected yet: the limit holds from the connect on, for
    // every file of the entry (they share the folder's connection).
    if (facts.timeLeft) folder.connection(false)->setIoTimeout(*facts.timeLeft);
    if (!folder.exists()) {
      // The backup folder may come back: its entries wait for it. Nothing of
      // an upload is left in a folder that is gone.
      if (facts.inBackupFolder) return false;
      return true;
    }
    const std::shared_ptr<SMBFile> temporary = listed(folder, temporaryName);
    if (!temporary) {
      if (entry.finalUrl.empty()) return true;
      if (facts.recorded && facts.inBackupFolder) {
        // Recorded with another size (a photo sent again over its copy sent
        // cut): the very file the upload made under the final name is
        // recorded again with what it holds.
        const std::shared_ptr<SMBFile> final = listed(folder, fileNameOfUrl(entry.finalUrl));
        if (final && isTheFileMade(*final, entry) && facts.recordedSize != 0 && final->size() != facts.recordedSize)
          return settleFinalName(manager, entry, folder, facts.folderUrl, device);
      }
      if (facts.recorded || !facts.inBackupFolder) {
        // Renamed, whatever the backup does now (another folder chosen, the
        // photo recorded since): the file the upload made is never left
        // hidden under its final name.
        showFinalFile(folder, facts.folderUrl, entry, device);
        return true;
      }
      return settleFinalName(manager, entry, folder, facts.folderUrl, device);
    }
    if (!isTheFileMade(*temporary, entry)) {
      // Another client's upload (it may still be under way): never touched.
      HALVIO_LOG("Backup: " << halvio::quotedForLog(temporaryName) << " on " << halvio::quotedForLog(device)
                            << " is not the file the backup made (another client's, made since); left alone");
      return true;
    }
    SMBFile file = fileInFolder(folder, facts.folderUrl, temporaryName);
    const bool whole = !entry.finalUrl.empty() && temporary->size() == entry.size;
    if (!whole || facts.recorded || !facts.inBackupFolder) {
      file.remove();
      HALVIO_LOG("Backup: removed the temporary file " << halvio::quotedForLog(temporaryName) << " from "
                                                       << halvio::quotedForLog(device)
                                                       << " of an upload that did not end");
      return true;
    }
    // Whole, and not renamed: the rename is taken now (under the next free
    // number when the final name is someone else's by now).
    const std::string name = deviceName(entry.photo);
    file.setAttributes(temporary->attributes());
    const halvio::backup_detail::FinalPlace final = halvio::backup_detail::renameToFreeName(
        manager, file, entry.size, entry, facts.folderUrl, name, numberOf(fileNameOfUrl(entry.finalUrl), name));
    if (!final.alreadyThere) {
      SMBFile visible = final.file;
      halvio::backup_detail::unhide(visible);
    }
    if (!manager.recordUpload(sentRecord(entry, manager.libraryPhoto(entry.photo)))) return false;
    if (final.alreadyThere) file.remove();
    HALVIO_LOG("Backup: finished the upload of "
               << halvio::quotedForLog(entry.photo) << " that a stop cut short, as "
               << halvio::quotedForLog(com_tobrant::fileNameFromPath(final.file.path())) << " on "
               << halvio::quotedForLog(device));
    return true;
  } catch (const std::exception& e) {
    failure = "cannot settle " + temporaryName + " on " + device +
              (entry.photo.empty() ? std::string(" (an upload that did not end)")
                                   : " (an upload of " + entry.photo + " that did not end)") +
              " yet: " + halvio::redact(e.what());
    return false;
  }
}

}  // namespace halvio::backup
