// Uploading a local file whole: temporary name, every byte, rename.
#include "app/screens/whole_file_upload.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include "app/screens/upload_leftovers.h"
#include "backup/photo_names.h"
#include "backup/replace_in_one_step.h"
#include "backup/temporary_files.h"
#include "platform/log.h"
#include "platform/printable_text.h"
#include "platform/url.h"
#include "smb/smb_error.h"
#include "smb/smb_file_info.h"
#include "smb/smb_status.h"

namespace halvio::app {
namespace {

using com_tobrant::SMBError;
using com_tobrant::SMBFile;

// How many numbered names (n = 0 .. 999) Keep both tries.
constexpr unsigned kMaxNumberedNames = 1000;

SMBError folderInTheWay(const std::string& name) {
  return SMBError(com_tobrant::status::kObjectNameCollision, "A folder named \"" + name + "\" is there already");
}

std::string urlOf(const std::string& folderUrl, const SMBFile& file) {
  return backup::urlInFolder(folderUrl, com_tobrant::fileNameFromPath(file.path()));
}

// What the list names for this upload: each released when the upload is
// done with it, whatever happens (an entry whose file stays on the device
// stays for the settling).
class HeldEntries {
 public:
  ~HeldEntries() {
    for (const std::string& url : m_urls) releaseUploadLeftover(url);
  }
  void hold(const std::string& url) { m_urls.push_back(url); }

 private:
  std::vector<std::string> m_urls;
};

// A failed upload's temporary file: removed while the connection lasts (the
// first error is the one to report); else its entry stays for the settling.
void dropTemporary(SMBFile& temporary, const std::string& url) {
  if (backup::removeTemporaryFile(temporary, "the device", "upload")) {
    forgetUploadLeftover(url);
    return;
  }
  HALVIO_LOG("upload: " << halvio::quotedForLog(com_tobrant::fileNameFromPath(temporary.path()))
                        << " stays on the device until it answers again");
}

// The file the folder lists where name would go (matched as the device
// matches names); none when the name is free.
std::shared_ptr<SMBFile> fileUnder(SMBFile& folder, const std::string& name) {
  std::vector<std::shared_ptr<SMBFile>> matches;
  try {
    folder.findFiles(matches, com_tobrant::joinPath(folder.path(), name));
  } catch (const SMBError& e) {
    if (isNotFound(e)) return nullptr;
    throw;
  }
  return matches.empty() ? nullptr : matches.front();
}

std::string inQuotes(const std::string& name) { return "\"" + name + "\""; }

// The names of entries, quoted, in byte order and joined for a message.
std::string namesOf(const std::vector<std::shared_ptr<SMBFile>>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(com_tobrant::fileNameFromPath(entry->path()));
  std::sort(names.begin(), names.end());
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) text += i + 1 == names.size() ? " and " : ", ";
    text += inQuotes(names[i]);
  }
  return text;
}

// Where a replace stands, for its steps.
struct Replace {
  SMBFile& temporary;  // the new file, wherever it is now
  SMBFile& folder;
  const std::string& folderUrl;
  HeldEntries& held;
  const UploadStepHook& step;
  std::string host;
  std::string visibleUrl;  // the visible name a replace in one step took, if any
};

// Renames the file the folder holds under the name aside to a free name of
// the aside form, named in the list first with the creation time the device
// gave it and the one of the new file that is to take its name, and returns
// it there. A name the folder holds in any letter case or the list names is
// never taken. created: the time the device gives the file there.
SMBFile moveAside(Replace& replace, const SMBFile& listed, boost::posix_time::ptime newFileCreated,
                  boost::posix_time::ptime& created) {
  const std::string oldName = com_tobrant::fileNameFromPath(listed.path());
  // Without its creation time the list could not tell the file from another
  // after a kill.
  if (listed.created().is_special())
    throw std::runtime_error("the device does not tell when it made " + oldName + ", so it is not replaced");
  SMBFile old = backup::fileInFolder(replace.folder, replace.folderUrl, oldName);
  for (unsigned k = 0; k < backup::kMaxTemporaryNames; ++k) {
    const std::string asideName = backup::asideName(oldName, k);
    if (backup::folderHolds(replace.folder, replace.folderUrl, asideName)) continue;
    const std::string asideUrl = backup::urlInFolder(replace.folderUrl, asideName);
    if (const std::string why = listUploadAside(asideUrl, oldName, listed.size(), listed.created(), newFileCreated);
        !why.empty()) {
      if (why == kUploadNamedAlready) continue;
      throw std::runtime_error(why);
    }
    replace.held.hold(asideUrl);
    if (replace.step) replace.step(UploadStep::AsideListed);
    try {
      SMBFile aside = old.rename(asideName, true);
      created = listed.created();
      // A device may date a file it did not make itself otherwise once it
      // is renamed (it then reads the time from the file system): the line
      // carries the time it gives the file under its new name.
      if (const std::shared_ptr<SMBFile> moved = backup::listedExactly(aside);
          moved && !moved->created().is_special() && moved->created() != listed.created()) {
        created = moved->created();
        if (const std::string why =
                listUploadAside(asideUrl, oldName, listed.size(), moved->created(), newFileCreated, true);
            !why.empty())
          HALVIO_LOG("upload: cannot write the list of uploads under way: " << why);
      }
      if (replace.step) replace.step(UploadStep::MovedAside);
      return aside;
    } catch (const SMBError& e) {
      forgetUploadLeftover(asideUrl);
      if (!isNameTaken(e)) throw;
    }
  }
  throw SMBError(com_tobrant::status::kObjectNameCollision, "No name to move " + oldName + " aside to is free in the folder");
}

// The replace in steps, for a device that does not replace in one: the old
// file moved aside, the new one renamed to its name, the old one removed.
// Only where the folder holds no other file the device takes for the name.
SMBFile replaceInSteps(Replace& replace, const SMBFile& listed,
                       const std::vector<std::shared_ptr<SMBFile>>& alike) {
  const std::string oldName = com_tobrant::fileNameFromPath(listed.path());
  if (alike.size() != 1)
    throw SMBError(com_tobrant::status::kObjectNameCollision,
                   "the folder holds " + namesOf(alike) + ", which the device takes for one name, and the device "
                   "replaces a file only in steps: nothing was replaced");
  boost::posix_time::ptime asideCreated;
  SMBFile aside = moveAside(replace, listed, replace.temporary.created(), asideCreated);
  const std::string asideUrl = urlOf(replace.folderUrl, aside);
  try {
    SMBFile named = replace.temporary.rename(oldName, true);
    if (replace.step) replace.step(UploadStep::Renamed);
    try {
      // Only the very file moved aside (its exact name, its creation time).
      backup::removeExactly(aside, asideCreated);
      forgetUploadLeftover(asideUrl);
    } catch (const std::exception& e) {
      HALVIO_LOG("upload: cannot remove the replaced " << halvio::quotedForLog(oldName)
                                                       << " yet: " << halvio::quotedForLog(e.what()));
    }
    return named;
  } catch (const std::exception& e) {
    // The old file takes its name back before the error is shown; when even
    // that fails, the list's settle runs at once, while the device still
    // answers, and gives it its name or the next free numbered one.
    std::string where;
    try {
      const std::string back = com_tobrant::fileNameFromPath(takeFreeName(aside, oldName).path());
      forgetUploadLeftover(asideUrl);
      where = back == oldName ? inQuotes(oldName) + " is as it was"
                              : inQuotes(oldName) + " is now " + inQuotes(back) + " (another file took its name)";
    } catch (const std::exception& again) {
      HALVIO_LOG("upload: the replaced " << halvio::quotedForLog(oldName) << " is still "
                                         << halvio::quotedForLog(com_tobrant::fileNameFromPath(aside.path())) << ": "
                                         << halvio::quotedForLog(again.what()));
      releaseUploadLeftover(asideUrl);
      settleUploadLeftovers(replace.host);
      const std::vector<backup::LeftoverEntry> left = uploadLeftovers();
      const bool stays = std::any_of(left.begin(), left.end(), [&](const backup::LeftoverEntry& entry) {
        return entry.temporaryUrl == backup::withoutCredentials(asideUrl);
      });
      where = stays ? inQuotes(oldName) + " waits as " + inQuotes(com_tobrant::fileNameFromPath(aside.path())) +
                          " to take its name back once the device answers again"
                    : inQuotes(oldName) + " took its name back";
    }
    const std::string words = std::string(e.what()) + "; " + where;
    if (const auto* refused = dynamic_cast<const SMBError*>(&e)) throw SMBError(refused->code(), words);
    throw std::runtime_error(words);
  }
}

// Gives the whole temporary file the name, replacing the file the folder
// holds under it: the file the folder lists under exactly the name, else the
// one file the device takes for it (whose letter case the device keeps). In
// one step where the device allows; else in steps (replaceInSteps).
SMBFile replaceUnder(Replace& replace, const std::string& name) {
  try {
    return replace.temporary.rename(name, true);
  } catch (const SMBError& e) {
    if (!isNameTaken(e)) throw;
  }
  const std::vector<std::shared_ptr<SMBFile>> alike = backup::entriesNamedLike(replace.folder, name);
  if (alike.empty()) return replace.temporary.rename(name, true);  // gone meanwhile
  std::shared_ptr<SMBFile> listed;
  for (const auto& entry : alike)
    if (com_tobrant::fileNameFromPath(entry->path()) == name) listed = entry;
  if (!listed && alike.size() == 1) listed = alike.front();
  if (!listed)
    throw SMBError(com_tobrant::status::kObjectNameCollision,
                   "the folder holds " + namesOf(alike) + ", which the device takes for " + inQuotes(name) +
                       ": nothing was replaced");
  const std::string oldName = com_tobrant::fileNameFromPath(listed->path());
  if (listed->isDirectory()) throw folderInTheWay(oldName);
  const boost::posix_time::ptime created = replace.temporary.created();
  const bool replaced = backup::replaceInOneStep(
      replace.folder, replace.folderUrl, replace.temporary, oldName,
      [&](const std::string& visible) {
        const std::string url = backup::urlInFolder(replace.folderUrl, visible);
        if (std::string why = listUploadTemporary(url, oldName, created); !why.empty()) return why;
        replace.held.hold(url);
        replace.visibleUrl = url;
        return std::string();
      },
      [&](const std::string& visible) { forgetUploadLeftover(backup::urlInFolder(replace.folderUrl, visible)); },
      [&](backup::OneStepPoint point) {
        if (replace.step)
          replace.step(point == backup::OneStepPoint::VisibleListed ? UploadStep::VisibleListed : UploadStep::MadeVisible);
      });
  if (replaced) {
    if (replace.step) replace.step(UploadStep::Replaced);
    return replace.temporary;
  }
  HALVIO_LOG("upload: the device does not replace " << halvio::quotedForLog(oldName)
                                                    << " in one step; replacing it in steps");
  return replaceInSteps(replace, *listed, alike);
}

}  // namespace

SMBFile takeFreeName(SMBFile& file, const std::string& name) {
  for (unsigned n = 0; n < kMaxNumberedNames; ++n) {
    try {
      return file.rename(backup::numberedName(name, n), true);
    } catch (const SMBError& e) {
      if (!isNameTaken(e)) throw;
    }
  }
  throw SMBError(com_tobrant::status::kObjectNameCollision,
                 "No free name for " + name + " in the folder (up to " + backup::numberedName(name, kMaxNumberedNames - 1) + ")");
}

bool isValidUploadName(const std::string& name) {
  if (!com_tobrant::isAcceptableEntryName(name)) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || std::string(":*?\"<>|").find(static_cast<char>(c)) != std::string::npos)
      return false;
  return true;
}

std::string takenName(const std::string& folderUrl, const std::string& name) {
  SMBFile folder(folderUrl.c_str(), true);
  if (!folder.exists())
    throw SMBError(com_tobrant::status::kObjectPathNotFound,
                   "the folder \"" + smbUrlFolder(folderUrl) + "\" is not on the device");
  const std::shared_ptr<SMBFile> listed = fileUnder(folder, name);
  if (!listed) return std::string();
  if (listed->isDirectory()) throw folderInTheWay(com_tobrant::fileNameFromPath(listed->path()));
  return com_tobrant::fileNameFromPath(listed->path());
}

std::string uploadWholeFile(const std::string& localPath, const std::string& folderUrl, const std::string& name,
                            IfNameTaken ifTaken, const com_tobrant::ProgressFunction& progress,
                            const UploadStepHook& step) {
  boost::system::error_code ec;
  if (!boost::filesystem::is_regular_file(localPath, ec))
    throw boost::system::system_error(
        boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory), localPath);
  const std::string host = smbUrlHost(folderUrl);
  HeldEntries held;
  std::unique_lock<std::recursive_mutex> names = lockUploadNames(host);
  // The device is reachable again when this upload starts: what earlier
  // uploads to it left goes first.
  settleUploadLeftovers(host);

  SMBFile folder(folderUrl.c_str(), true);
  if (!folder.exists())
    throw SMBError(com_tobrant::status::kObjectPathNotFound,
                   "the folder \"" + smbUrlFolder(folderUrl) + "\" is not on the device");
  SMBFile target = backup::fileInFolder(folder, folderUrl, name);
  if (target.exists() && target.isDirectory()) throw folderInTheWay(name);

  backup::DeviceClock clock(&boost::posix_time::microsec_clock::universal_time);
  SMBFile temporary = backup::claimTemporaryFile(
      folder, folderUrl, name, 0, clock,
      [&](const std::string& temporaryName) {
        const std::string url = backup::urlInFolder(folderUrl, temporaryName);
        std::string why = listUploadTemporary(url, name);
        if (!why.empty()) return why;
        held.hold(url);
        if (step) step(UploadStep::TemporaryListed);
        return std::string();
      },
      [&](const std::string& temporaryName) { forgetUploadLeftover(backup::urlInFolder(folderUrl, temporaryName)); },
      "the device", backup::MayBeTaken(), backup::TemporaryHandle::Closed, "upload");
  const std::string temporaryUrl = urlOf(folderUrl, temporary);
  // From now on the file is known by the time the device made it: a file
  // another client makes later under its name is never taken for it.
  if (!temporary.created().is_special()) {
    if (const std::string why = listUploadTemporary(temporaryUrl, name, temporary.created()); !why.empty()) {
      dropTemporary(temporary, temporaryUrl);
      throw std::runtime_error(why);
    }
  }
  names.unlock();
  try {
    temporary.upload(localPath, false, progress);
  } catch (...) {
    dropTemporary(temporary, temporaryUrl);
    throw;
  }
  // Whole: no longer hidden, before it takes a name (a kill after the
  // rename leaves the file as the user expects it).
  try {
    temporary.setAttributes(temporary.attributes() & ~backup::kHiddenAttribute);
    temporary.setInformation();
  } catch (const std::exception& e) {
    HALVIO_LOG("upload: " << halvio::quotedForLog(name)
                          << " will stay hidden: " << halvio::quotedForLog(e.what()));
  }
  if (step) step(UploadStep::Written);
  names.lock();
  Replace replace{temporary, folder, folderUrl, held, step, host, std::string()};
  SMBFile named = [&] {
    try {
      return ifTaken == IfNameTaken::Replace ? replaceUnder(replace, name) : takeFreeName(temporary, name);
    } catch (...) {
      // Removed wherever it is now (its temporary name, or the visible name
      // a replace gave it).
      const std::string now = urlOf(folderUrl, temporary);
      dropTemporary(temporary, now);
      if (now != temporaryUrl) forgetUploadLeftover(temporaryUrl);
      throw;
    }
  }();
  // Under its name the temporary file is gone: its entries go.
  forgetUploadLeftover(temporaryUrl);
  if (!replace.visibleUrl.empty()) forgetUploadLeftover(replace.visibleUrl);
  return com_tobrant::fileNameFromPath(named.path());
}

std::string smbUrlHost(const std::string& url) {
  std::string scheme, user, password, host, port, path;
  Url::parse(url, scheme, user, password, host, port, path);
  return host;
}

std::string smbUrlFolder(const std::string& url) {
  std::string scheme, user, password, host, port, path;
  Url::parse(url, scheme, user, password, host, port, path);
  std::string folder = Url::decode(path);
  while (!folder.empty() && folder.front() == '/') folder.erase(folder.begin());
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder;
}

}  // namespace halvio::app
