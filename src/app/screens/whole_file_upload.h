#pragma once

#include <cstddef>
#include <string>

#include "smb/smb_file.h"

namespace halvio::app {

// Copies the local file localPath into the device's folder folderUrl as name,
// so that the folder holds either the whole file under that name or, under
// that name, what it held before:
// - the bytes go into a hidden temporary file of the folder (".NAME.tmp",
//   the photo backup's temporary names), created where no file of that name
//   is in any letter case;
// - only once every byte is written is it renamed to name. A file already
//   there under the name is replaced (as a copy over it replaces it) only
//   then: it is renamed aside to another temporary name, the new file takes
//   the name, and the old one is deleted; when the new file cannot take the
//   name, the old one takes it back.
// A folder of that name refuses the upload before a byte is sent. A failure
// or a stop removes the temporary file while the connection lasts; one that
// cannot be removed (the device went away) is remembered, and removed by
// removeUploadLeftovers once the device can be reached again.
//
// progress is SMBFile::upload's (false stops the copy: operation_canceled).
// Throws the errors of SMBFile (SMBError, system_error); runs on the caller's
// thread and blocks for the whole copy.
void uploadWholeFile(const std::string& localPath, const std::string& folderUrl, const std::string& name,
                     const com_tobrant::ProgressFunction& progress);

// Removes the temporary files of earlier uploads of this process that could
// not be removed when they failed (of the device host only, when one is
// given): each only when its folder lists it under exactly the name this
// process wrote. Those whose device still cannot be reached stay remembered.
// Returns how many stay remembered in all. Any thread; blocks on the devices'
// requests.
std::size_t removeUploadLeftovers(const std::string& host = std::string());

// The host of an smb URL (a device's key).
std::string smbUrlHost(const std::string& url);
// The folder of an smb URL as the user knows it: the share and the path
// ("Public/Documents/Uploads"), decoded, without a trailing '/'.
std::string smbUrlFolder(const std::string& url);

// The temporary files remembered now, as smb URLs (for tests).
std::size_t uploadLeftoverCount();

}  // namespace halvio::app
