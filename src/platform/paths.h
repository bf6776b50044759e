#pragma once

#include <string>

namespace halvio {

// The phone's Documents and Caches folders on Linux. HALVIO_HOME, when set,
// puts both below it ("$HALVIO_HOME/documents", "$HALVIO_HOME/caches"); else
// $XDG_DATA_HOME/halvio (~/.local/share/halvio) and $XDG_CACHE_HOME/halvio
// (~/.cache/halvio). The folders are created 0700 when missing, their
// missing parents too.
std::string documentsDirectory();
std::string cachesDirectory();

// The file cache's folder: "Cache" inside the Documents folder (never the
// Caches folder, from which an old database is moved at start). Created 0700
// when missing.
std::string fileCacheDirectory();

// Makes the folder dir (with the parents it lacks, each 0700 whatever the
// umask) when it is missing, and checks that it is this user's alone: a
// folder of another user or one others may write to is refused, as is one
// this process cannot create files in. A folder of this user's that others
// may only read or enter is made 0700. False, with error saying which and
// why, when it cannot be made ("cannot make the <what> DIR: ..."), is not
// this user's alone ("the <what> DIR is owned by user 65534; ...", "... is
// open to others (mode 0777); ...") or cannot be written ("the <what> DIR
// cannot be written: Read-only file system"). what names the folder ("data
// folder"); DIR is written as a path a shell takes back (printablePath), so
// that the message can be printed as it stands.
bool preparePrivateFolder(const std::string& dir, const std::string& what, std::string& error);

// The folders the programs keep below the data folder (the Documents and
// Caches folders, the file cache's, the settings file's), each prepared as
// preparePrivateFolder does: made when missing, refused when not this user's
// alone. Called at start, once the data folder is locked.
bool prepareDataFolders(std::string& error);

// Why dir is not a folder of this user's alone ("owned by user 65534", "open
// to others (mode 0755)", "not a folder", or why it cannot be looked at);
// empty when it is. followLink: a link to such a folder passes.
std::string privateFolderProblem(const std::string& dir, bool followLink);

// Makes the folder dir and each missing parent, mode 0700 whatever the
// umask; folders already there are left as they are. 0, or the errno of
// the step that failed.
int makePrivateFolders(const std::string& dir);

}  // namespace halvio
