#pragma once

#include <string>

#include "backup/backup_manager.h"
#include "backup/leftover_list.h"
#include "backup/temporary_files.h"

namespace halvio::backup {

// How many numbered final names (n = 0 .. 9,999) one upload tries before it
// gives up with an SMBError (temporary_files.h bounds the temporary names).
constexpr unsigned kMaxFinalNames = 10000;

// The built-in upload step (BackupManager::UploadStep): writes one photo into
// the backup folder over SMB so that the folder holds it either whole under
// its final name or not at all.
//
// The photo is stored under its device name (photo_names.h: the last
// segment of its path in the library, with what the device cannot hold
// replaced), written under a hidden temporary name (".NAME.tmp") that this
// upload creates first, where no file of that name is, in any letter case;
// then renamed to the first free numbered name ("IMG_0001 (2).JPG"), so two
// photos of one name in two sub-folders are both kept; a name that appears
// meanwhile is never overwritten: the rename moves on to the next number.
// Both names fit the device's 255 bytes (photo_names.h shortens them).
// The list of uploads under way (BackupManager::listLeftover) names the
// temporary file before it is created, and the final name before each
// rename to it; the photo is recorded (BackupManager::recordUpload) before
// its entry goes, so a process killed at any moment leaves the next start
// what it needs to finish or undo the upload (finishLeftover): each photo
// reaches the folder once. A temporary name the list cannot take is not
// created: the upload fails with the list's reason (type 1). Only files this
// backup makes are removed: its own temporary file when the upload fails
// (or, when the connection broke first, as soon as the device answers
// again; the listed ones go before this upload claims its name, so a retry
// takes the same name again), and
// temporary files that earlier uploads left, when the names the device lists
// are exactly the temporary names of photos of the library
// (manager.photoNames()) and they are more than an hour old by the device's
// clock (read from the temporary file just created); a younger one may be
// another client's upload in progress.
//
// Returns Error(2, 2) when the folder does not exist ("The folder Backup is
// not on Home NAS"), Error(2, 1) when the share has less free space than the
// photo's size ("Home NAS is full: 5.0 MB free, the photo needs 8.0 MB") or
// the device's disk fills during the upload (it reports STATUS_DISK_FULL:
// "Home NAS is full: the disk of the backup folder filled up while
// IMG_0001.JPG (8.0 MB) was written"),
// Error(1, -1, why) for a photo that changed (size, modification or change
// time, or file) while it was written (its temporary file is removed; the
// next scan tries it again), and type 0 on success.
// Throws as UploadStep says: SMBError for refused requests (also when every
// name tried was taken or unusable), system_error operation_canceled when
// progress stopped the write or the photo's stream ended early (the partial
// file is already removed). Runs on the manager's task worker; closes the
// photo's stream on every path.
Error uploadPhotoOverSmb(BackupManager& manager, const AssetPtr& photo, const std::string& backupUrl,
                         const BackupManager::ProgressReporter& progress);

// Finishes or undoes, from what the backup folder shows, the upload whose
// entry of the list of uploads under way names a final name (the process
// ended between the temporary file being whole and the entry going): the
// temporary file gone and the final name holding a file of the photo's size
// -> the photo is recorded (made visible first when still hidden); the
// temporary file whole and not renamed -> renamed to the final name (or the
// next free number) and recorded; the temporary file not whole -> removed;
// neither -> nothing (the photo goes up again). The caller has checked the
// entry (leftoverRejection). True when the entry is settled; false when the
// device could not be asked or refused (logged; the entry stays).
bool finishLeftover(BackupManager& manager, const LeftoverEntry& entry);

// The same upload with localClock as this machine's clock (the tests shift
// it); the device's clock is still the device's own.
BackupManager::UploadStep smbUploadStep(LocalClock localClock);

}  // namespace halvio::backup
