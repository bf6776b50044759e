#pragma once

// The tests' upload step over SMB: writes the photo, read through its
// helper's stream, into the backup folder under its own name with the SMB
// client's write (no temporary name, no free-space check: those belong to the
// real upload). The stream reaches the client as a FILE* through fopencookie.

#include <stdio.h>

#include <istream>
#include <string>

#include "backup/asset_helper.h"
#include "backup/backup_manager.h"
#include "platform/url.h"
#include "smb/smb_file.h"

namespace halvio::test {

inline ssize_t readPhotoStream(void* cookie, char* buffer, size_t size) {
  std::istream& in = *static_cast<std::istream*>(cookie);
  in.read(buffer, static_cast<std::streamsize>(size));
  return static_cast<ssize_t>(in.gcount());
}

inline int seekPhotoStream(void* cookie, off64_t* offset, int whence) {
  std::istream& in = *static_cast<std::istream*>(cookie);
  in.clear();
  const std::ios::seekdir dir = whence == SEEK_SET ? std::ios::beg : whence == SEEK_CUR ? std::ios::cur : std::ios::end;
  in.seekg(*offset, dir);
  if (!in) return -1;
  *offset = static_cast<off64_t>(in.tellg());
  return 0;
}

inline Error writePhotoOverSmb(BackupManager&, const AssetPtr& photo, const std::string& backupUrl,
                               const BackupManager::ProgressReporter& progress) {
  std::istream& in = photo->helper().open();
  const std::uint64_t size = photo->helper().size();
  cookie_io_functions_t io{&readPhotoStream, nullptr, &seekPhotoStream, nullptr};
  FILE* stream = ::fopencookie(&in, "r", io);
  if (!stream) return Error(1, -1, "fopencookie failed");
  std::string url = backupUrl;
  Url::appendSegment(url, photo->name());
  try {
    com_tobrant::SMBFile file(url.c_str(), false);
    file.write(stream, size, true, progress);
  } catch (...) {
    ::fclose(stream);
    throw;
  }
  ::fclose(stream);
  return Error();
}

}  // namespace halvio::test
