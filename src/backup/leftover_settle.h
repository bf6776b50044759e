#pragma once

// Settling one entry of the backup's list of uploads under way
// (BackupManager::removeLeftovers) from what the device shows, once its
// device answers: whatever folder or device the backup uses by then.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "backup/backup_manager.h"
#include "backup/leftover_list.h"
#include "smb/smb_file.h"

namespace halvio::backup {

// How the entry stands against the device, besides what its folder shows.
struct LeftoverFacts {
  // The smb URL of the folder of the entry's temporary file, with the
  // credentials to act in it (BackupManager::actingFolderUrl).
  std::string folderUrl;
  // That folder is the backup folder now: a whole upload is finished there.
  bool inBackupFolder = false;
  // The entry's photo is recorded as backed up by the signed-in account.
  bool recorded = false;
  // The size its record gives (0: none, or not known).
  std::uint64_t recordedSize = 0;
  // How long each exchange with the device may take at most (the time left
  // of the try); none: the connection's own limits.
  std::optional<std::chrono::milliseconds> timeLeft;
};

// Acts on the entry (the caller has checked it: leftoverRejection). Its
// temporary file, when the folder lists it under exactly its name, is acted
// on only when it is the file the upload made (isTheFileMade); a file
// another client made under that name since is left alone. Then: a
// file not whole, one outside the backup folder, or one of a photo recorded
// since is removed; a whole one in the backup folder is renamed to its
// final name (or the next free one: halvio::backup_detail::renameToFreeName)
// and recorded. With the temporary file gone and a final name, the file under
// that name is made visible when it is the very file the upload made (its
// creation time), wherever the backup's folder is now; in the backup folder
// it is read back: the photo's bytes are recorded as backed up; other bytes
// stay, and the photo goes up under the next free name. True when the entry
// is settled; false when it waits: for the folder or the library to come
// back, or because the device could not be asked or refused (failure then
// says so for the log, naming the file and the device, with the cause).
// The smb URL of the folder of the file fileUrl with the credentials to act
// in it: the share's own user and password when the Model keeps some for
// that share of the device, else none (the device's account then).
std::string shareFolderUrl(const std::string& fileUrl);

// Why the entry's line names no device of the account, in words for the
// log; empty when it may: once the signed-in account's device list is known
// (Model::deviceListKnown), a host that is none of its devices is no device
// this program wrote to for the account, and its line is dropped untouched.
// While the list is not known (an offline start) every line stays: nothing
// is dropped on a guess. Both lists ask it beside placeRejection.
std::string deviceRejection(const LeftoverEntry& entry);

// Whether listed, the file its folder lists under exactly the name of the
// entry's temporary file, is the file the entry names: the device made it
// at the creation time the entry carries. No other file is ever deleted or
// renamed for an entry of either list.
bool isTheFileMade(const com_tobrant::SMBFile& listed, const LeftoverEntry& entry);

bool settleLeftover(BackupManager& manager, const LeftoverEntry& entry, const LeftoverFacts& facts,
                    std::string& failure);

}  // namespace halvio::backup
