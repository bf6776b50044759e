#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "smb/smb_file.h"

namespace halvio::app {

// Whether a local file name may become the name of a file on a device:
// not empty, not "." or "..", no '/', '\\', NUL, control character or any
// of : * ? " < > | (refused by SMB servers).
bool isValidUploadName(const std::string& name);

// The name of the file the device's folder folderUrl holds where a file
// name would go, as the folder lists it (the device matches names without
// regard to case: "readme.txt" for "README.TXT"); empty when the name is
// free. Throws SMBError when the folder is not there ("the folder ... is not
// on the device") or holds a folder of that name, and the device's errors.
std::string takenName(const std::string& folderUrl, const std::string& name);

// What an upload does where the folder holds a file under its name (as the
// device matches names).
enum class IfNameTaken {
  // The user chose to replace that file: it is replaced, but only by the
  // whole new file.
  Replace,
  // Nothing is replaced: the file takes the first of its numbered names the
  // folder does not hold ("notes.txt", "notes (1).txt", "notes (2).txt", ...,
  // the photo backup's names).
  KeepBoth,
};

// The moments of an upload a test may stop it at (a kill); in order.
enum class UploadStep {
  TemporaryListed,  // the temporary file named in the list, not created yet
  Written,          // the temporary file whole, not renamed yet
  // A replace in one step:
  VisibleListed,  // the visible name the file passes through named in the list (smbd renames no hidden file over another)
  MadeVisible,    // the file under that visible name, the old one still under the name
  Replaced,       // the new file under the name; the list not told yet
  // A replace in steps (a device that does not replace in one):
  AsideListed,  // the file to replace named in the list, not moved yet
  MovedAside,   // that file moved aside; the new one not renamed yet
  Renamed,      // the new file under its name; the one moved aside not removed yet
};
typedef std::function<void(UploadStep)> UploadStepHook;

// Copies the local file localPath into the device's folder folderUrl as name
// (or, with KeepBoth, a numbered name of it), so that the folder holds either
// the whole file under that name or, under that name, what it held before:
// - the bytes go into a hidden temporary file of the folder (".NAME.tmp",
//   the photo backup's temporary names), created where no file of that name
//   is in any letter case, and named in the list of uploads under way
//   (upload_leftovers.h) before it is created;
// - only once every byte is written is it renamed. With Replace the file
//   replaced is the one the folder lists under exactly the name, else the
//   one file the device takes for it (its letter case stays); where several
//   are and none is exactly the name, nothing is replaced. It is replaced
//   in one step where the device allows (backup::replaceInOneStep): the
//   user's file is never moved or hidden. On a device that does not, and only where
//   the folder holds no other file the device takes for the name, it is
//   named in the list and moved aside (backup::asideName), the new file
//   takes the name and the old one is deleted; when the new file cannot
//   take the name, the old one takes it back (or, taken by another file
//   meanwhile, the first free numbered name) before the error is raised,
//   the list's settle at once when even that fails. A kill between these
//   steps is settled at the device's next answer (settleUploadLeftovers).
// A folder of that name refuses the upload before a byte is sent. A failure
// or a stop removes the temporary file while the connection lasts; what
// cannot be removed (the device went away) stays in the list and is settled
// once the device answers again. A list that cannot be written refuses the
// upload before anything is created.
//
// progress is SMBFile::upload's (false stops the copy: operation_canceled).
// Returns the name the file took. Throws the errors of SMBFile (SMBError,
// system_error); runs on the caller's thread and blocks for the whole copy.
std::string uploadWholeFile(const std::string& localPath, const std::string& folderUrl, const std::string& name,
                            IfNameTaken ifTaken, const com_tobrant::ProgressFunction& progress,
                            const UploadStepHook& step = UploadStepHook());

// Renames the file, in its folder, to the first of name's numbered names the
// folder does not hold in any letter case (the server decides, in its own
// letter-case rules): name, "name (1)", ... up to 999, as Keep both names a
// file. The file under its new name; throws SMBError.
com_tobrant::SMBFile takeFreeName(com_tobrant::SMBFile& file, const std::string& name);

// The host of an smb URL (a device's key).
std::string smbUrlHost(const std::string& url);
// The folder of an smb URL as the user knows it: the share and the path
// ("Public/Documents/Uploads"), decoded, without a trailing '/'.
std::string smbUrlFolder(const std::string& url);

}  // namespace halvio::app
