#pragma once

// Replacing a file on a device in one step with a whole file this program
// wrote under a temporary name of the same folder: at every moment the
// folder holds the old file or the new one under the name, never neither,
// and the old file is never moved, hidden or renamed. Used by the upload
// screen's Replace; meant for any upload that sends a file again over an
// older copy. Runs on the caller's thread, blocking on the device.

#include <functional>
#include <string>

#include "backup/temporary_files.h"
#include "smb/smb_file.h"

namespace halvio::backup {

// The moments of a replace in one step a test may stop it at (a kill).
enum class OneStepPoint {
  VisibleListed,  // the visible name named in the list, the file not renamed to it yet
  MadeVisible,    // the file under the visible name, not yet over the old one
};
typedef std::function<void(OneStepPoint)> OneStepHook;

// Puts file (whole, in the folder of folderUrl) under exactly name in place
// of the file the folder lists under that name (the caller gives the name as
// the folder lists it), with SMBFile::renameReplacing. A device that renames
// no hidden file so (smbd: a name that begins with a dot) gets the file under
// a visible name of its own first (replacingName: one the folder holds in no
// letter case, named by list, with the file's creation time, before the
// rename to it), from which it replaces the old file; unlist takes that name
// out of the list again once the file has left it, or when the rename to it
// is refused. A kill in between leaves the old file under the name and the
// new one under a name the list names, to be removed as a temporary file is.
//
// True: file is the file under name. False: the device does not replace a
// file in one step (com_tobrant::refusesOneStepReplace), or not this one (a
// name beginning with a dot, on a device that renames no hidden file so,
// has no visible name to pass through), and nothing was
// replaced; file is where it is now (its temporary name, or its visible
// name, still listed) for the caller to replace it in steps. Throws the
// device's other errors (SMBError) and the list's refusal
// (std::runtime_error); file is then where it is too.
bool replaceInOneStep(com_tobrant::SMBFile& folder, const std::string& folderUrl, com_tobrant::SMBFile& file,
                      const std::string& name, const ListTemporary& list, const UnlistTemporary& unlist,
                      const OneStepHook& hook = OneStepHook());

}  // namespace halvio::backup
