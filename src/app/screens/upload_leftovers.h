#pragma once

// The list of what the upload screen's uploads have under way on devices
// ("upload-leftovers" in the Documents folder, kept as the photo backup keeps
// its own: backup/leftover_list.h). It names each hidden temporary file an
// upload writes before the file is created, and each file a replace moves
// aside before it is moved, so that a kill at any moment leaves nothing on a
// device that the next answer of the device does not settle. URLs are kept
// without passwords. Any thread.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "backup/leftover_list.h"

namespace halvio::app {

// The file that holds the list: DOCUMENTS/upload-leftovers.
std::string uploadLeftoversFile();

// Names the hidden temporary file temporaryUrl (an smb URL) as written by an
// upload of this process, before the file is created. While the upload
// holds it (until forgetUploadLeftover or releaseUploadLeftover) nothing
// settles it. Why the list could not be written, or empty: the upload must
// then not create the file.
std::string listUploadTemporary(const std::string& temporaryUrl);
// Names the file of the folder's name finalName (its size) as moved aside to
// asideUrl by a replace, before it is moved; held as above.
std::string listUploadAside(const std::string& asideUrl, const std::string& finalName, std::uint64_t size);
// The file is settled (gone, or renamed to its final name): its entry goes.
void forgetUploadLeftover(const std::string& url);
// The upload is done with the file but it may still be on the device (a
// failure that could not remove it): its entry stays, for the settling.
void releaseUploadLeftover(const std::string& url);

// The entries of the list now (for tests and the settling).
std::vector<backup::LeftoverEntry> uploadLeftovers();

// Settles the entries of the device host (of every device, for an empty
// host) that no upload of this process holds: a temporary file is removed
// when its folder lists it under exactly its name; a file moved aside takes
// its final name back when that name is free, and is removed when the
// replace took place (the name is taken). An entry whose file is not there
// goes; one that is rejected (backup::temporaryFileRejection) goes, its
// file untouched; one whose device the
// SMB client does not know (no DeviceDirectory entry) or cannot reach stays.
// Returns how many entries stay in all. Blocks on the devices' requests.
std::size_t settleUploadLeftovers(const std::string& host = std::string());

// Held by whoever settles the device host or names a file of it in the list
// (an upload claiming its temporary name, a replace): two of them never
// work on one device's names at once (one thread may take it again).
std::unique_lock<std::recursive_mutex> lockUploadNames(const std::string& host);

}  // namespace halvio::app
