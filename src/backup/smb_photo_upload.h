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
// are exactly the temporary names of photos the backup uploads or has
// recorded (manager.photoNames()), no line of either list of work under way
// names them (a file a list still settles: an upload screen's upload, a
// replace's file moved aside), and they are more than an hour old by the
// device's clock (read from the temporary file just created); a younger one
// may be another client's upload in progress.
//
// Wherever a name it means to write (a numbered name before the upload, the
// final name of its rename) is taken and no entry of that list says why (a
// data folder restored from a copy, another client), the file under it is
// read back: the photo's own bytes are recorded as backed up and nothing is
// sent (nothing more is written); other bytes stay, and the photo goes to
// the next free name.
//
// Returns Error(2, 2) when the folder does not exist ("The folder Backup is
// not on Home NAS"), Error(2, 1) when the share has less free space than the
// photo's size ("Home NAS is full: 5.0 MB free, the photo needs 8.0 MB") or
// the device's disk fills during the upload (it reports STATUS_DISK_FULL:
// "Home NAS is full: the disk of the backup folder filled up while
// IMG_0001.JPG (8.0 MB) was written"),
// Error(1, -1, why) for a photo that changed (size, modification or change
// time, or file) while it was written (its temporary file is removed; the
// next scan tries it again), and type 0 on success (also for a photo found
// there already). A photo that can no longer be read (deleted or moved
// during its upload) throws PhotoGoneError, its temporary file removed.
// Throws as UploadStep says: SMBError for refused requests (also when every
// name tried was taken or unusable), system_error operation_canceled when
// progress stopped the write or the photo's stream ended early (the partial
// file is already removed). Runs on the manager's task worker; closes the
// photo's stream on every path.
Error uploadPhotoOverSmb(BackupManager& manager, const AssetPtr& photo, const std::string& backupUrl,
                         const BackupManager::ProgressReporter& progress);

// The same upload with localClock as this machine's clock (the tests shift
// it); the device's clock is still the device's own.
BackupManager::UploadStep smbUploadStep(LocalClock localClock);

}  // namespace halvio::backup
