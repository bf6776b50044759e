#pragma once

// Whether a file on the device holds given bytes: read back over SMB and
// compared, a piece at a time (never a whole photo in memory). What the
// backup does wherever it finds a name it means to write taken: the same
// bytes are the photo there already, other bytes someone else's file.
// Runs on the caller's thread, blocking on the device.

#include <cstdint>

#include "backup/asset_helper.h"
#include "smb/smb_file.h"

namespace halvio::backup {

// Whether file (size bytes as its folder lists it) holds exactly the photo's
// bytes: the sizes first, then the bytes. Opens the photo's stream and closes
// it again. Throws the SMB errors of reading the file.
bool holdsThePhoto(com_tobrant::SMBFile& file, std::uint64_t size, AssetHelper& photo);

// Whether file (size bytes as its folder lists it, at least one) holds the
// photo's first size bytes while the photo has more after them, and is no
// JPEG whole in itself (starting with its start-of-image marker and ending
// with its end-of-image marker): a copy sent while the photo was still being
// written, which the photo has grown from since. Opens the photo's stream and
// closes it again. Throws the SMB errors of reading the file.
bool isGrownFrom(com_tobrant::SMBFile& file, std::uint64_t size, AssetHelper& photo);

// Whether the two files of one device (with the sizes their folder lists)
// hold the same bytes. Throws the SMB errors of reading them.
bool holdTheSameBytes(com_tobrant::SMBFile& one, std::uint64_t oneSize, com_tobrant::SMBFile& other,
                      std::uint64_t otherSize);

}  // namespace halvio::backup
