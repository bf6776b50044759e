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

#include "backup/photo_names.h"
#include "backup/temporary_files.h"
#include "platform/log.h"
#include "platform/url.h"
#include "smb/smb_error.h"
#include "smb/smb_status.h"

namespace halvio::app {
namespace {

using com_tobrant::SMBError;
using com_tobrant::SMBFile;

// The temporary files that could not be removed, as smb URLs.
std::mutex g_leftoversMutex;
std::vector<std::string> g_leftovers;

bool hasStatus(const SMBError& e, std::uint32_t status) { return static_cast<std::uint32_t>(e.code()) == status; }

bool isNotFound(const SMBError& e) {
  namespace s = com_tobrant::status;
  return hasStatus(e, s::kNoSuchFile) || hasStatus(e, s::kObjectNameNotFound) || hasStatus(e, s::kObjectPathNotFound);
}

void remember(const std::string& url) {
  std::lock_guard<std::mutex> lock(g_leftoversMutex);
  if (std::find(g_leftovers.begin(), g_leftovers.end(), url) == g_leftovers.end()) g_leftovers.push_back(url);
}

SMBError folderInTheWay(const std::string& name) {
  return SMBError(com_tobrant::status::kObjectNameCollision, "A folder named \"" + name + "\" is there already");
}

// Deletes the file when its folder lists it under exactly its name (the
// server matches names without regard to case). True when it is gone or was
// never there; false when the device could not be asked.
bool removeIfListedExactly(const std::string& url) {
  try {
    SMBFile file(url.c_str(), false);
    const std::string name = com_tobrant::fileNameFromPath(file.path());
    std::vector<std::shared_ptr<SMBFile>> matches;
    file.findFiles(matches, file.path());
    for (const auto& match : matches) {
      if (match->isDirectory() || com_tobrant::fileNameFromPath(match->path()) != name) continue;
      file.remove();
      HALVIO_LOG("upload: removed the temporary file " << name << " of an upload that did not end");
    }
    return true;
  } catch (const SMBError& e) {
    if (isNotFound(e)) return true;
    HALVIO_LOG("upload: cannot remove a temporary file yet: " << e.what());
  } catch (const std::exception& e) {
    HALVIO_LOG("upload: cannot remove a temporary file yet: " << e.what());
  }
  return false;
}

// A failed upload's temporary file: removed while the connection lasts (the
// first error is the one to report), else remembered for later.
void dropTemporary(SMBFile& temporary, const std::string& url) {
  const std::shared_ptr<com_tobrant::SMBConnection>& connection = temporary.connection(false);
  if (connection && connection->tid() != 0) {
    try {
      temporary.remove();
      return;
    } catch (const SMBError& e) {
      if (isNotFound(e)) return;  // the write removed it already
    } catch (const std::exception&) {
    }
  }
  remember(url);
}

// Renames the file of the name aside to the first free temporary name of it
// (the upload's own is taken) and returns it there.
SMBFile moveAside(SMBFile& old, const std::string& name) {
  for (unsigned k = 1; k < backup::kMaxTemporaryNames; ++k) {
    try {
      return old.rename(backup::temporaryName(name, 0, k), true);
    } catch (const SMBError& e) {
      if (!hasStatus(e, com_tobrant::status::kObjectNameCollision)) throw;
    }
  }
  throw SMBError(com_tobrant::status::kObjectNameCollision, "No temporary name for " + name + " is free in the folder");
}

// Gives the whole temporary file the name; a file there under it is replaced.
SMBFile giveName(SMBFile& temporary, SMBFile& folder, const std::string& folderUrl, const std::string& name) {
  try {
    return temporary.rename(name, true);
  } catch (const SMBError& e) {
    if (!hasStatus(e, com_tobrant::status::kObjectNameCollision)) throw;
  }
  SMBFile old = backup::fileInFolder(folder, folderUrl, name);
  if (old.exists() && old.isDirectory()) throw folderInTheWay(name);
  SMBFile aside = moveAside(old, name);
  try {
    SMBFile named = temporary.rename(name, true);
    std::string asideUrl = folderUrl;
    Url::appendSegment(asideUrl, com_tobrant::fileNameFromPath(aside.path()));
    try {
      aside.remove();
    } catch (const std::exception& e) {
      HALVIO_LOG("upload: cannot remove the replaced " << name << " yet: " << e.what());
      remember(asideUrl);
    }
    return named;
  } catch (...) {
    // The old file takes its name back; when even that fails it stays whole
    // under the other name (never deleted).
    try {
      aside.rename(name, true);
    } catch (const std::exception& e) {
      HALVIO_LOG("upload: the replaced " << name << " stays as " << com_tobrant::fileNameFromPath(aside.path())
                                         << ": " << e.what());
    }
    throw;
  }
}

}  // namespace

void uploadWholeFile(const std::string& localPath, const std::string& folderUrl, const std::string& name,
                     const com_tobrant::ProgressFunction& progress) {
  boost::system::error_code ec;
  if (!boost::filesystem::is_regular_file(localPath, ec))
    throw boost::system::system_error(
        boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory), localPath);
  // The device is reachable again when this upload starts: what earlier
  // uploads to it left goes first.
  removeUploadLeftovers(smbUrlHost(folderUrl));

  SMBFile folder(folderUrl.c_str(), true);
  if (!folder.exists())
    throw SMBError(com_tobrant::status::kObjectPathNotFound,
                   "the folder \"" + smbUrlFolder(folderUrl) + "\" is not on the device");
  SMBFile target = backup::fileInFolder(folder, folderUrl, name);
  if (target.exists() && target.isDirectory()) throw folderInTheWay(name);

  backup::DeviceClock clock(&boost::posix_time::microsec_clock::universal_time);
  // This upload keeps no list across runs: its leftovers are remembered
  // (below) only once it failed, in this process.
  SMBFile temporary = backup::claimTemporaryFile(
      folder, folderUrl, name, 0, clock, [](const std::string&) { return std::string(); },
      [](const std::string&) {});
  std::string temporaryUrl = folderUrl;
  Url::appendSegment(temporaryUrl, com_tobrant::fileNameFromPath(temporary.path()));
  try {
    temporary.upload(localPath, false, progress);
  } catch (...) {
    dropTemporary(temporary, temporaryUrl);
    throw;
  }
  SMBFile named = [&] {
    try {
      return giveName(temporary, folder, folderUrl, name);
    } catch (...) {
      dropTemporary(temporary, temporaryUrl);
      throw;
    }
  }();
  try {
    named.setAttributes(named.attributes() & ~backup::kHiddenAttribute);
    named.setInformation();
  } catch (const std::exception& e) {
    HALVIO_LOG("upload: " << name << " is whole but stays hidden: " << e.what());
  }
}

std::size_t removeUploadLeftovers(const std::string& host) {
  std::vector<std::string> all;
  {
    std::lock_guard<std::mutex> lock(g_leftoversMutex);
    for (const std::string& url : g_leftovers)
      if (host.empty() || smbUrlHost(url) == host) all.push_back(url);
  }
  for (const std::string& url : all)
    if (removeIfListedExactly(url)) {
      std::lock_guard<std::mutex> lock(g_leftoversMutex);
      g_leftovers.erase(std::remove(g_leftovers.begin(), g_leftovers.end(), url), g_leftovers.end());
    }
  return uploadLeftoverCount();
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

std::size_t uploadLeftoverCount() {
  std::lock_guard<std::mutex> lock(g_leftoversMutex);
  return g_leftovers.size();
}

}  // namespace halvio::app
