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

}  // namespace halvio
