// The upload screen's list of what its uploads have under way on devices.
#include "app/screens/upload_leftovers.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "app/screens/whole_file_upload.h"
#include "backup/leftover_file.h"
#include "backup/leftover_settle.h"
#include "backup/photo_names.h"
#include "backup/temporary_files.h"
#include "model/device.h"
#include "model/model.h"
#include "model/share.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/printable_text.h"
#include "platform/url.h"
#include "smb/device_directory.h"
#include "smb/smb_error.h"
#include "smb/smb_file.h"
#include "smb/smb_status.h"

namespace halvio::app {

const char kUploadNamedAlready[] = "the list of uploads under way names it already";

namespace {

using backup::LeftoverEntry;
using com_tobrant::SMBError;
using com_tobrant::SMBFile;

// At most this many entries; an upload that would need another does not
// start (a list that full means devices that never answer again).
constexpr std::size_t kMaxEntries = backup::kMaxLeftoverEntries;

// Guards the file and g_held; never held across a request to a device.
std::mutex g_listMutex;
// The URLs the uploads of this process hold now.
std::multiset<std::string> g_held;
// The failure logged last for an entry's URL: an entry settled again and
// again (each answer of its device, the timer) logs a failure once until it
// changes or the entry is settled. Guarded by g_listMutex.
std::map<std::string, std::string> g_loggedFailures;

// Called with g_listMutex held. A line that is not one of the upload's own,
// cannot prove which file it names (backup::temporaryFileRejection) or names
// no device of the account (backup::deviceRejection) is never acted on: gone
// from the file at once, so logged once (one line per reason, with how many).
// Lines an upload of this process holds are its own, whatever step it is
// at. Read within the bounds of a list (backup::readLeftoverFile).
std::vector<LeftoverEntry> readList() {
  const backup::LeftoverRead read =
      backup::readLeftoverFile(uploadLeftoversFile(), [](const LeftoverEntry& entry) {
        if (g_held.count(entry.temporaryUrl) != 0) return std::string();
        std::string why = backup::temporaryFileRejection(entry);
        if (why.empty()) why = backup::deviceRejection(entry);
        return why;
      });
  backup::logLeftoverRead(read, "upload", uploadLeftoversFile());
  if (read.changed())
    if (const std::string why =
            backup::writeLeftoverFile(uploadLeftoversFile(), read.entries, backup::ListWrite::LaterStep);
        !why.empty())
      HALVIO_LOG("upload: cannot write the list of uploads under way: " << halvio::quotedForLog(why));
  return read.entries;
}

// Names the entry in the list. A name already named there (by another
// upload, or an entry still to be settled) is not this upload's to write:
// refused, unless update (the same upload naming its own file again).
std::string listEntry(LeftoverEntry entry, bool update) {
  entry.temporaryUrl = backup::withoutCredentials(entry.temporaryUrl);
  if (!entry.finalUrl.empty()) entry.finalUrl = backup::withoutCredentials(entry.finalUrl);
  std::lock_guard<std::mutex> lock(g_listMutex);
  std::vector<LeftoverEntry> entries = readList();
  const auto same = std::find_if(entries.begin(), entries.end(), [&](const LeftoverEntry& kept) {
    return kept.temporaryUrl == entry.temporaryUrl;
  });
  backup::ListWrite write = backup::ListWrite::LaterStep;
  const bool added = same == entries.end();
  if (!added) {
    if (!update) return kUploadNamedAlready;
    write = backup::listWriteOf(*same, entry);
    *same = entry;
  } else {
    if (entries.size() >= kMaxEntries) return "the list of uploads under way is full";
    entries.push_back(entry);
    write = backup::ListWrite::NamesNewFile;
  }
  if (std::string why = backup::writeLeftoverFile(uploadLeftoversFile(), entries, write); !why.empty())
    return "the list of uploads under way cannot be written: " + why;
  // A name new to the list is this upload's from now on (held until it is
  // done with it), whatever step named it first.
  if (added) g_held.insert(entry.temporaryUrl);
  return std::string();
}

void release(const std::string& url) {
  const auto held = g_held.find(backup::withoutCredentials(url));
  if (held != g_held.end()) g_held.erase(held);
}

// Removes the entry of url unless an upload of this process holds it.
void forget(const std::string& url, bool evenHeld) {
  const std::string kept = backup::withoutCredentials(url);
  std::lock_guard<std::mutex> lock(g_listMutex);
  if (evenHeld) release(url);
  if (g_held.count(kept) != 0) return;
  std::vector<LeftoverEntry> entries = readList();
  const auto end = std::remove_if(entries.begin(), entries.end(),
                                  [&](const LeftoverEntry& entry) { return entry.temporaryUrl == kept; });
  if (end == entries.end()) return;
  entries.erase(end, entries.end());
  if (const std::string why =
          backup::writeLeftoverFile(uploadLeftoversFile(), entries, backup::ListWrite::LaterStep);
      !why.empty())
    HALVIO_LOG("upload: cannot write the list of uploads under way: " << halvio::quotedForLog(why));
}

// A file a replace moved aside, listed with the creation time the entry
// carries: removed only when the file under exactly its final name is the
// replace's new file; else given its name back.
void settleAside(SMBFile& folder, const std::string& folderUrl, SMBFile& aside, const LeftoverEntry& entry) {
  const std::string name = backup::fileNameOfUrl(entry.temporaryUrl);
  SMBFile final = backup::fileInFolder(folder, folderUrl, entry.photo);
  const std::shared_ptr<SMBFile> taken = backup::listedExactly(final);
  if (taken && !entry.newFileCreated.is_special() && taken->created() == entry.newFileCreated) {
    aside.remove();
    HALVIO_LOG("upload: removed " << halvio::quotedForLog(name) << ", the file a finished replace moved aside");
    return;
  }
  // Its name, or, when another file holds it (in any letter case), the
  // first free numbered one: never left hidden.
  const std::string back = com_tobrant::fileNameFromPath(takeFreeName(aside, entry.photo).path());
  if (back == entry.photo)
    HALVIO_LOG("upload: " << halvio::quotedForLog(entry.photo) << " took its name back from "
                          << halvio::quotedForLog(name) << " (a replace that did not end)");
  else
    HALVIO_LOG("upload: " << halvio::quotedForLog(entry.photo) << " moved aside as " << halvio::quotedForLog(name)
                          << " by a replace that did not end is " << halvio::quotedForLog(back)
                          << " now: another file holds its name");
}

// Acts on one entry (temporaryFileRejection has passed it); true when it is
// settled (its entry may go). Its file is acted on only when its folder
// lists it under exactly its name with the creation time the entry carries,
// and in the folder with the share's own credentials, as the backup's.
bool settle(const LeftoverEntry& entry) {
  const std::string name = backup::fileNameOfUrl(entry.temporaryUrl);
  try {
    const std::string folderUrl = backup::shareFolderUrl(entry.temporaryUrl);
    SMBFile folder(folderUrl.c_str(), true);
    SMBFile file = backup::fileInFolder(folder, folderUrl, name);
    const std::shared_ptr<SMBFile> listed = backup::listedExactly(file);
    if (!listed) {
      if (file.exists() && file.isDirectory())
        HALVIO_LOG("upload: dropped the line of " << halvio::quotedForLog(name)
                                                  << ", a folder now, never touched");
      return true;
    }
    if (!backup::isTheFileMade(*listed, entry)) {
      HALVIO_LOG("upload: " << halvio::quotedForLog(name)
                            << " is not the file the upload made (another client's, made since); left alone");
      return true;
    }
    if (entry.finalUrl.empty()) {
      file.remove();
      HALVIO_LOG("upload: removed " << halvio::quotedForLog(name)
                                    << ", the temporary file of an upload that did not end");
      return true;
    }
    settleAside(folder, folderUrl, file, entry);
    return true;
  } catch (const std::exception& e) {
    const std::string why = halvio::redact(e.what());
    {
      std::lock_guard<std::mutex> lock(g_listMutex);
      std::string& logged = g_loggedFailures[entry.temporaryUrl];
      if (logged == why) return false;
      logged = why;
    }
    HALVIO_LOG("upload: cannot settle " << halvio::quotedForLog(name) << " yet: " << halvio::quotedForLog(why));
    return false;
  }
}

bool deviceIsKnown(const std::string& host) {
  const std::shared_ptr<DeviceDirectory> directory = DeviceDirectory::installed();
  return directory && directory->find(host) != nullptr;
}

std::string hostOf(const std::string& url) {
  std::string scheme, user, password, host, port, path;
  Url::parse(url, scheme, user, password, host, port, path);
  return host;
}

void settleHost(const std::string& host) {
  const std::unique_lock<std::recursive_mutex> names = lockUploadNames(host);
  std::vector<LeftoverEntry> entries;
  {
    std::lock_guard<std::mutex> lock(g_listMutex);
    for (const LeftoverEntry& entry : readList())
      if (hostOf(entry.temporaryUrl) == host && g_held.count(entry.temporaryUrl) == 0) entries.push_back(entry);
  }
  if (entries.empty() || !deviceIsKnown(host)) return;
  for (const LeftoverEntry& entry : entries) {
    if (!settle(entry)) continue;
    {
      std::lock_guard<std::mutex> lock(g_listMutex);
      g_loggedFailures.erase(entry.temporaryUrl);
    }
    forget(entry.temporaryUrl, false);
  }
}

}  // namespace

std::string uploadLeftoversFile() { return backup::uploadListFile(); }

std::string listUploadTemporary(const std::string& temporaryUrl, const std::string& name,
                                boost::posix_time::ptime created) {
  LeftoverEntry entry;
  entry.temporaryUrl = temporaryUrl;
  entry.photo = name;
  entry.created = created;
  return listEntry(entry, !created.is_special());
}

std::string listUploadAside(const std::string& asideUrl, const std::string& finalName, std::uint64_t size,
                            boost::posix_time::ptime created, boost::posix_time::ptime newFileCreated, bool moved) {
  LeftoverEntry entry;
  entry.temporaryUrl = asideUrl;
  entry.photo = finalName;
  entry.size = size;
  entry.created = created;
  entry.newFileCreated = newFileCreated;
  entry.finalUrl = asideUrl.substr(0, asideUrl.rfind('/'));
  Url::appendSegment(entry.finalUrl, finalName);
  return listEntry(entry, moved);
}

void forgetUploadLeftover(const std::string& url) { forget(url, true); }

void releaseUploadLeftover(const std::string& url) {
  std::lock_guard<std::mutex> lock(g_listMutex);
  release(url);
}

std::vector<LeftoverEntry> uploadLeftovers() {
  std::lock_guard<std::mutex> lock(g_listMutex);
  return readList();
}

std::size_t settleUploadLeftovers(const std::string& host) {
  std::set<std::string> hosts;
  if (!host.empty()) {
    hosts.insert(host);
  } else {
    for (const LeftoverEntry& entry : uploadLeftovers()) hosts.insert(hostOf(entry.temporaryUrl));
  }
  for (const std::string& each : hosts) settleHost(each);
  return uploadLeftovers().size();
}

std::unique_lock<std::recursive_mutex> lockUploadNames(const std::string& host) {
  static std::mutex mapMutex;
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>> perHost;
  std::recursive_mutex* mutex;
  {
    std::lock_guard<std::mutex> lock(mapMutex);
    std::unique_ptr<std::recursive_mutex>& slot = perHost[host];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    mutex = slot.get();
  }
  return std::unique_lock<std::recursive_mutex>(*mutex);
}

}  // namespace halvio::app
