#pragma once

#include <string>

namespace halvio {

// The phone's Documents and Caches folders on Linux. HALVIO_HOME, when set,
// puts both below it ("$HALVIO_HOME/documents", "$HALVIO_HOME/caches"); else
// $XDG_DATA_HOME/halvio (~/.local/share/halvio) and $XDG_CACHE_HOME/halvio
// (~/.cache/halvio). The folders are created 0700 when missing.
std::string documentsDirectory();
std::string cachesDirectory();

// The file cache's folder: "Cache" inside the Documents folder (never the
// Caches folder, from which an old database is moved at start). Created 0700
// when missing.
std::string fileCacheDirectory();

// Makes the folder dir (with its parents) when it is missing, private to this
// user (0700), and checks that this process can create files in it. False,
// with error saying which and why, when it cannot be made ("cannot make the
// <what> DIR: ...") or exists but cannot be written ("the <what> DIR cannot be
// written: Read-only file system"). what names the folder ("data folder");
// DIR is written as a path a shell takes back (printablePath), so that the
// message can be printed as it stands.
bool preparePrivateFolder(const std::string& dir, const std::string& what, std::string& error);

}  // namespace halvio
