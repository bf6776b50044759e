// Uploading a local file whole: temporary name, every byte, rename.
#include "app/screens/whole_file_upload.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include "app/screens/upload_leftovers.h"
#include "backup/photo_names.h"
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
  if (backup::removeTemporaryFile(temporary)) {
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

// Renames the file the folder holds under the name aside to a free
// temporary name of its own, named in the list first with the creation time
// the device gave it, and returns it there. A name the folder holds (the
// upload's own temporary file, another client's) or the list names is
// never taken.
SMBFile moveAside(SMBFile& folder, const std::string& folderUrl, const SMBFile& listed, HeldEntries& held,
                  const UploadStepHook& step) {
  const std::string oldName = com_tobrant::fileNameFromPath(listed.path());
  // Without its creation time the list could not tell the file from another
  // after a kill: it would stay hidden for good.
  if (listed.created().is_special())
    throw std::runtime_error("the device does not tell when it made " + oldName + ", so it is not replaced");
  SMBFile old = backup::fileInFolder(folder, folderUrl, oldName);
  for (unsigned k = 1; k < backup::kMaxTemporaryNames; ++k) {
    const std::string asideName = backup::temporaryName(oldName, 0, k);
    if (backup::folderHolds(folder, folderUrl, asideName)) continue;
    const std::string asideUrl = backup::urlInFolder(folderUrl, asideName);
    if (const std::string why = listUploadAside(asideUrl, oldName, listed.size(), listed.created()); !why.empty()) {
      if (why == kUploadNamedAlready) continue;
      throw std::runtime_error(why);
    }
    held.hold(asideUrl);
    if (step) step(UploadStep::AsideListed);
    try {
      SMBFile aside = old.rename(asideName, true);
      // A device may date a file it did not make itself otherwise once it
      // is renamed (it then reads the time from the file system): the line
      // carries the time it gives the file under its new name.
      if (const std::shared_ptr<SMBFile> moved = backup::listedExactly(aside);
          moved && !moved->created().is_special() && moved->created() != listed.created())
        if (const std::string why = listUploadAside(asideUrl, oldName, listed.size(), moved->created(), true);
            !why.empty())
          HALVIO_LOG("upload: cannot write the list of uploads under way: " << why);
      if (step) step(UploadStep::MovedAside);
      return aside;
    } catch (const SMBError& e) {
      forgetUploadLeftover(asideUrl);
      if (!isNameTaken(e)) throw;
    }
  }
  throw SMBError(com_tobrant::status::kObjectNameCollision, "No temporary name for " + oldName + " is free in the folder");
}

// Gives the whole temporary file the name, replacing the file there under it.
SMBFile replaceUnder(SMBFile& temporary, SMBFile& folder, const std::string& folderUrl, const std::string& name,
                     HeldEntries& held, const UploadStepHook& step) {
  try {
    return temporary.rename(name, true);
  } catch (const SMBError& e) {
    if (!isNameTaken(e)) throw;
  }
  const std::shared_ptr<SMBFile> listed = fileUnder(folder, name);
  if (!listed) return temporary.rename(name, true);  // gone meanwhile
  if (listed->isDirectory()) throw folderInTheWay(name);
  SMBFile aside = moveAside(folder, folderUrl, *listed, held, step);
  const std::string asideUrl = urlOf(folderUrl, aside);
  try {
    SMBFile named = temporary.rename(name, true);
    if (step) step(UploadStep::Renamed);
    try {
      aside.remove();
      forgetUploadLeftover(asideUrl);
    } catch (const std::exception& e) {
      HALVIO_LOG("upload: cannot remove the replaced " << halvio::quotedForLog(name)
                                                       << " yet: " << halvio::quotedForLog(e.what()));
    }
    return named;
  } catch (...) {
    // The old file takes its name back; when even that fails it stays whole
    // under the other name, for the settling to give it back.
    try {
      aside.rename(com_tobrant::fileNameFromPath(listed->path()), true);
      forgetUploadLeftover(asideUrl);
    } catch (const std::exception& e) {
      HALVIO_LOG("upload: the replaced " << halvio::quotedForLog(name) << " stays as "
                                         << halvio::quotedForLog(com_tobrant::fileNameFromPath(aside.path()))
                                         << ": " << halvio::quotedForLog(e.what()));
    }
    throw;
  }
}

// Gives the whole temporary file the first of the name's numbered names the
// folder does not hold (the server decides, in its own letter-case rules).
SMBFile takeFreeName(SMBFile& temporary, const std::string& name) {
  for (unsigned n = 0; n < kMaxNumberedNames; ++n) {
    try {
      return temporary.rename(backup::numberedName(name, n), true);
    } catch (const SMBError& e) {
      if (!isNameTaken(e)) throw;
    }
  }
  throw SMBError(com_tobrant::status::kObjectNameCollision,
                 "No free name for " + name + " in the folder (up to " + backup::numberedName(name, kMaxNumberedNames - 1) + ")");
}

}  // namespace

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
      [&](const std::string& temporaryName) { forgetUploadLeftover(backup::urlInFolder(folderUrl, temporaryName)); });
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
  names.lock();
  SMBFile named = [&] {
    try {
      return ifTaken == IfNameTaken::Replace ? replaceUnder(temporary, folder, folderUrl, name, held, step)
                                             : takeFreeName(temporary, name);
    } catch (...) {
      dropTemporary(temporary, temporaryUrl);
      throw;
    }
  }();
  // Under its name the temporary file is gone: its entry goes.
  forgetUploadLeftover(temporaryUrl);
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
