#pragma once

// The steps the SMB upload of a photo (smb_photo_upload.cpp) and the settling
// of what an earlier upload left (leftover_settle.cpp) share. Each runs on
// the caller's thread, blocking on the device.

#include <memory>
#include <string>

#include "backup/backup_manager.h"
#include "backup/leftover_list.h"
#include "smb/smb_file.h"

namespace halvio::backup {
class FolderNames;
}

namespace halvio::backup_detail {

// The device of the smb URL as the user knows it (its name in the Model's
// list), else "the device".
std::string deviceWords(const std::string& url);

// The listing entry of exactly this name in the folder, if the folder lists
// one (the server matches names in any letter case; another case is not
// this name).
std::shared_ptr<com_tobrant::SMBFile> listed(com_tobrant::SMBFile& folder, const std::string& name);

// Makes the final file visible (a rename keeps the temporary file's hidden
// attribute).
void unhide(com_tobrant::SMBFile& final);

// Where a whole temporary file went: renamed to its final name, or, when a
// name it was to take holds its bytes already, left where it is (file is
// then the file under that name).
struct FinalPlace {
  com_tobrant::SMBFile file;
  bool alreadyThere = false;
};

// Renames the temporary file (size bytes, in the folder folderUrl) to the
// first free numbered name of name from n on. A name taken meanwhile
// (OBJECT_NAME_COLLISION) is read back: the same bytes are the photo there
// already (alreadyThere); other bytes move on to the next number. Each final
// name is named in the list of uploads under way (beside entry's temporary
// file) before the rename to it is asked for: should the process die then,
// the next start finds out from the device whether it was taken. names,
// when given, learns each name found taken.
FinalPlace renameToFreeName(BackupManager& manager, com_tobrant::SMBFile& temporary, std::uint64_t size,
                            halvio::backup::LeftoverEntry entry, const std::string& folderUrl,
                            const std::string& name, unsigned n, halvio::backup::FolderNames* names = nullptr);

}  // namespace halvio::backup_detail
