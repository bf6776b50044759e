#include "backup/temporary_files.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>

#include "backup/leftover_file.h"
#include "backup/photo_names.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/text_conversions.h"
#include "platform/url.h"
#include "smb/nt_create.h"
#include "smb/smb_error.h"
#include "smb/smb_status.h"
#include "smb/unicode_case.h"

namespace halvio::backup {
namespace {

using com_tobrant::SMBError;
using com_tobrant::SMBFile;

// A temporary file younger than this may belong to an upload still running.
const boost::posix_time::time_duration kStaleAge = boost::posix_time::hours(1);

// Creates the file, failing when its name is taken in any letter case (the
// server compares names that way); kept open for the write when asked. As
// the write's own open, it lets others read and delete the file: a handle
// the server keeps for a session that broke must not keep the next session
// from removing it.
void createExclusively(SMBFile& file, TemporaryHandle handle) {
  namespace nt = com_tobrant::nt_create;
  file.ntCreate(nt::kGenericWrite, handle == TemporaryHandle::KeptOpen ? nt::kShareReadDelete : nt::kShareRead,
                nt::kFileCreate);
  if (handle == TemporaryHandle::Closed) file.close();
}

}  // namespace

void DeviceClock::set(boost::posix_time::ptime stamp) {
  m_stamp = stamp;
  m_stampedAt = m_local();
}

bool DeviceClock::isOlderThan(boost::posix_time::ptime written, boost::posix_time::time_duration age) const {
  if (m_stamp.is_special() || m_stampedAt.is_special() || written.is_special()) return false;
  const boost::posix_time::ptime deviceNow = m_stamp + (m_local() - m_stampedAt);
  return written < deviceNow - age;
}

SMBFile fileInFolder(SMBFile& folder, const std::string& folderUrl, const std::string& name) {
  std::string url = folderUrl;
  Url::appendSegment(url, name);
  SMBFile file(url.c_str(), false);
  file.setConnection(folder.connection(false));
  return file;
}

bool folderHolds(SMBFile& folder, const std::string& folderUrl, const std::string& name) {
  return fileInFolder(folder, folderUrl, name).exists();
}

std::vector<std::shared_ptr<SMBFile>> entriesNamedLike(SMBFile& folder, const std::string& name) {
  const std::u16string key = com_tobrant::simpleUpperCase(com_tobrant::utf8ToUtf16(name));
  std::vector<std::shared_ptr<SMBFile>> like;
  folder.listPages("*", [&](std::vector<std::shared_ptr<SMBFile>>& page) {
    for (auto& entry : page)
      if (com_tobrant::simpleUpperCase(com_tobrant::utf8ToUtf16(com_tobrant::fileNameFromPath(entry->path()))) == key)
        like.push_back(std::move(entry));
  });
  return like;
}

bool removeTemporaryFile(SMBFile& file, const std::string& device, const std::string& who) {
  std::string why;
  try {
    const std::shared_ptr<com_tobrant::SMBConnection>& connection = file.connection(false);
    if (!connection || connection->tid() == 0) return false;
    if (file.isOpen()) {
      // Removed while still open, so that the name removed is this very
      // file's; it goes when its last handle does.
      file.remove();
      file.close();
      return true;
    }
    removeExactly(file, file.created());
    return true;
  } catch (const SMBError& e) {
    // Removed already (a write that failed removes its partial file).
    if (com_tobrant::isNotFound(e)) return true;
    why = e.what();
  } catch (const std::exception& e) {
    why = e.what();
  }
  HALVIO_LOG(who << ": cannot remove " << halvio::quotedForLog(com_tobrant::fileNameFromPath(file.path())) << " from "
                 << halvio::quotedForLog(device) << ": " << halvio::quotedForLog(halvio::redact(why)));
  return false;
}

bool removeExactly(SMBFile& file, boost::posix_time::ptime created) {
  const std::shared_ptr<SMBFile> listed = listedExactly(file);
  if (!listed || (!created.is_special() && listed->created() != created)) return false;
  file.remove();
  return true;
}

std::string urlInFolder(const std::string& folderUrl, const std::string& name) {
  std::string url = folderUrl;
  Url::appendSegment(url, name);
  return url;
}

std::shared_ptr<SMBFile> listedExactly(SMBFile& file) {
  const std::string name = com_tobrant::fileNameFromPath(file.path());
  std::vector<std::shared_ptr<SMBFile>> matches;
  try {
    file.findFiles(matches, file.path());
  } catch (const SMBError& e) {
    if (com_tobrant::isNotFound(e)) return nullptr;  // neither it nor its folder is there
    throw;
  }
  for (const auto& match : matches)
    if (!match->isDirectory() && com_tobrant::fileNameFromPath(match->path()) == name) return match;
  return nullptr;
}

SMBFile claimTemporaryFile(SMBFile& folder, const std::string& folderUrl, const std::string& photoName,
                           unsigned number, DeviceClock& clock, const ListTemporary& list,
                           const UnlistTemporary& unlist, const std::string& device,
                           const MayBeTaken& mayBeTaken, TemporaryHandle handle, const std::string& who) {
  for (unsigned k = 0; k < kMaxTemporaryNames; ++k) {
    const std::string temporary = temporaryName(photoName, number, k);
    // A name the folder holds is not named in the list: the list may only
    // ever name this upload's own file. (The exclusive create below still
    // decides: a file made meanwhile by another client is refused there.)
    if ((!mayBeTaken || mayBeTaken(temporary)) && folderHolds(folder, folderUrl, temporary)) {
      HALVIO_LOG(who << ": the folder holds " << halvio::quotedForLog(temporary)
                     << " already; trying the next temporary name");
      continue;
    }
    if (const std::string why = list(temporary); !why.empty()) throw std::runtime_error(why);
    SMBFile candidate = fileInFolder(folder, folderUrl, temporary);
    candidate.setAttributes(kHiddenAttribute);  // the create request carries it
    try {
      createExclusively(candidate, handle);
    } catch (const SMBError& e) {
      unlist(temporary);
      if (!com_tobrant::isNameTaken(e)) throw;
      HALVIO_LOG(who << ": the folder holds " << halvio::quotedForLog(temporary)
                     << " already; trying the next temporary name");
      continue;
    }
    try {
      // The create's reply gives the file's times (its creation time is its
      // identity from now on); a server that gives none is asked again.
      const bool timed = !candidate.created().is_special() && !candidate.written().is_special();
      clock.set(timed || candidate.exists() ? candidate.written() : boost::posix_time::ptime());
    } catch (...) {
      if (removeTemporaryFile(candidate, device, who)) unlist(temporary);
      throw;
    }
    candidate.setAttributes(kHiddenAttribute);  // a listing read the attributes back; the write carries them again
    return candidate;
  }
  throw SMBError(com_tobrant::status::kObjectNameCollision,
                 "No temporary name for " + numberedName(photoName, number) + " is free in the backup folder");
}

std::string uploadListFile() { return halvio::documentsDirectory() + "/upload-leftovers"; }

std::set<std::string> namesListed(const std::string& folderUrl, const std::vector<LeftoverEntry>& backupEntries) {
  std::set<std::string> names;
  const auto add = [&](const LeftoverEntry& entry) {
    if (isInFolder(entry.temporaryUrl, folderUrl)) names.insert(fileNameOfUrl(entry.temporaryUrl));
  };
  for (const LeftoverEntry& entry : backupEntries) add(entry);
  // Read as it stands, within the bounds of a list: the upload screen keeps
  // it (an upload may write it meanwhile; each write swaps in a whole list).
  std::ifstream in(uploadListFile(), std::ios::binary);
  if (in)
    for (const LeftoverEntry& entry : readLeftoverLines(in).entries) add(entry);
  return names;
}

void removeStaleLeftovers(SMBFile& folder, const BackupManager& manager, const DeviceClock& clock,
                          const std::set<std::string>& listed, const std::string& device) {
  std::vector<std::shared_ptr<SMBFile>> matches;
  try {
    folder.findFiles(matches, com_tobrant::joinPath(folder.path(), ".*.tmp"));
  } catch (const SMBError& e) {
    HALVIO_LOG("Backup: cannot list leftover temporary files on " << halvio::quotedForLog(device) << ": "
                                                                  << halvio::quotedForLog(e.what()));
    return;
  }
  std::vector<std::shared_ptr<SMBFile>> stale;
  for (const auto& match : matches) {
    const std::string name = com_tobrant::fileNameFromPath(match->path());
    if (!match->isDirectory() && isTemporaryName(name) && listed.count(name) == 0 &&
        clock.isOlderThan(match->written(), kStaleAge))
      stale.push_back(match);
  }
  if (stale.empty()) return;
  std::vector<std::string> photos = manager.photoNames();
  for (std::string& photo : photos) photo = deviceName(photo);
  for (const auto& match : stale) {
    const std::string name = com_tobrant::fileNameFromPath(match->path());
    const bool ours = std::any_of(photos.begin(), photos.end(),
                                  [&](const std::string& photo) { return isTemporaryNameOf(name, photo); });
    if (!ours) continue;
    try {
      match->remove();
      HALVIO_LOG("Backup: removed the leftover " << halvio::quotedForLog(name) << " from "
                                                 << halvio::quotedForLog(device));
    } catch (const SMBError& e) {
      HALVIO_LOG("Backup: cannot remove the leftover " << halvio::quotedForLog(name) << " from "
                                                       << halvio::quotedForLog(device) << ": "
                                                       << halvio::quotedForLog(e.what()));
    }
  }
}

}  // namespace halvio::backup
