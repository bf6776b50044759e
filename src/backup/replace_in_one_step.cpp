#include "backup/replace_in_one_step.h"

#include <stdexcept>

#include "backup/photo_names.h"
#include "smb/smb_error.h"
#include "smb/smb_status.h"

namespace halvio::backup {
namespace {

using com_tobrant::SMBError;
using com_tobrant::SMBFile;

// Renames file over name; true when done, false when the device refuses
// the level. Throws the device's other refusals.
bool renameOver(SMBFile& file, const std::string& name) {
  try {
    file = file.renameReplacing(name);
    return true;
  } catch (const SMBError& e) {
    if (com_tobrant::refusesOneStepReplace(e)) return false;
    throw;
  }
}

// Gives file a visible name of its own, named in the list first.
void makeVisible(SMBFile& folder, const std::string& folderUrl, SMBFile& file, const std::string& name,
                 const ListTemporary& list, const UnlistTemporary& unlist, const OneStepHook& hook) {
  for (unsigned k = 0; k < kMaxTemporaryNames; ++k) {
    const std::string visible = replacingName(name, k);
    if (folderHolds(folder, folderUrl, visible)) continue;
    if (const std::string why = list(visible); !why.empty()) throw std::runtime_error(why);
    if (hook) hook(OneStepPoint::VisibleListed);
    try {
      file = file.rename(visible, true);
    } catch (const SMBError& e) {
      unlist(visible);
      if (com_tobrant::isNameTaken(e)) continue;  // taken meanwhile
      throw;
    }
    if (hook) hook(OneStepPoint::MadeVisible);
    return;
  }
  throw SMBError(com_tobrant::status::kObjectNameCollision,
                 "No name to replace " + name + " from is free in the folder");
}

}  // namespace

bool replaceInOneStep(SMBFile& folder, const std::string& folderUrl, SMBFile& file, const std::string& name,
                      const ListTemporary& list, const UnlistTemporary& unlist, const OneStepHook& hook) {
  try {
    return renameOver(file, name);
  } catch (const SMBError& e) {
    // smbd's answer for a hidden file it will not rename this way (the file
    // was just written: it is there).
    if (e.code() != com_tobrant::status::kNoSuchFile) throw;
  }
  // A name that is hidden itself (".profile") has no visible name to pass
  // through: replaced in steps.
  if (replacingName(name, 0)[0] == '.') return false;
  makeVisible(folder, folderUrl, file, name, list, unlist, hook);
  const std::string visible = com_tobrant::fileNameFromPath(file.path());
  if (!renameOver(file, name)) return false;
  unlist(visible);
  return true;
}

}  // namespace halvio::backup
