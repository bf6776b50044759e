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

// Why listUploadTemporary or listUploadAside refused a URL the list names
// already.
extern const char kUploadNamedAlready[];

// Names the hidden temporary file temporaryUrl (an smb URL) of the file name
// as written by an upload of this process: before the file is created
// (created not a date), and again with the creation time the device gave
// it. While the upload holds it (until forgetUploadLeftover or
// releaseUploadLeftover) nothing settles it. Why the list could not be
// written, or empty: the upload must then not create the file (or, once
// made, remove it). A URL the list names already is refused before the
// file is made.
std::string listUploadTemporary(const std::string& temporaryUrl, const std::string& name,
                                boost::posix_time::ptime created = boost::posix_time::ptime());
// Names the file of the folder's name finalName (its size, and the creation
// time the device gave it: its identity) as moved aside to asideUrl by a
// replace in steps, before it is moved, with the creation time of the new
// file that is to take the name (newFileCreated); held as above. Refused
// when the list names asideUrl already. moved: the same replace names the
// file again once moved (with the time the device gives it there).
std::string listUploadAside(const std::string& asideUrl, const std::string& finalName, std::uint64_t size,
                            boost::posix_time::ptime created, boost::posix_time::ptime newFileCreated,
                            bool moved = false);
// The file is settled (gone, or renamed to its final name): its entry goes.
void forgetUploadLeftover(const std::string& url);
// The upload is done with the file but it may still be on the device (a
// failure that could not remove it): its entry stays, for the settling.
void releaseUploadLeftover(const std::string& url);

// The entries of the list now (for tests and the settling).
std::vector<backup::LeftoverEntry> uploadLeftovers();

// Settles the entries of the device host (of every device, for an empty
// host) that no upload of this process holds, in their folder with the
// share's own credentials (backup::shareFolderUrl). A file is acted on only
// when its folder lists it under exactly its name with the creation time
// the entry carries (backup::isTheFileMade): a temporary file is removed; a
// file moved aside is removed only when the file under exactly its final
// name is the new file of the replace (the creation time its line carries),
// else it takes its final name back, or, when another file holds it, the
// first free numbered name: it is never left hidden, never deleted for a
// file it cannot prove to be its replacement. An entry whose file is not
// there, or is another (a folder among them), goes, logged; a line that
// cannot prove which file it names (backup::temporaryFileRejection) or, once
// the account's device list is known, names none of its devices
// (backup::deviceRejection) goes when the list is read, logged once per
// reason with a count, its file untouched; so do the lines past the list's
// places, and a list file longer than any list is moved aside
// (backup::readLeftoverFile). One whose device the SMB client does not know
// (no DeviceDirectory entry) or cannot reach stays. Returns how many
// entries stay in all. Blocks on the devices' requests.
std::size_t settleUploadLeftovers(const std::string& host = std::string());

// Held by whoever settles the device host or names a file of it in the list
// (an upload claiming its temporary name, a replace): two of them never
// work on one device's names at once (one thread may take it again).
std::unique_lock<std::recursive_mutex> lockUploadNames(const std::string& host);

}  // namespace halvio::app
