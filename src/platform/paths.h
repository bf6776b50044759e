#pragma once

#include <string>

#include "platform/trusted_folder.h"

namespace halvio {

// The phone's Documents and Caches folders on Linux. HALVIO_HOME, when set,
// puts both below it ("$HALVIO_HOME/documents", "$HALVIO_HOME/caches"); else
// $XDG_DATA_HOME/halvio (~/.local/share/halvio) and $XDG_CACHE_HOME/halvio
// (~/.cache/halvio). Once prepareDataFolders checked them, each is its real
// path (no link in it); before that (tests, tools), the path the environment
// names, the folder made 0700 when missing, its missing parents too.
std::string documentsDirectory();
std::string cachesDirectory();

// The file cache's folder: "Cache" inside the Documents folder (never the
// Caches folder, from which an old database is moved at start). As above.
std::string fileCacheDirectory();

// The data folder as the environment names it, the folder of the programs'
// lock: HALVIO_HOME when set (halvio-core's --data sets it), else the
// Documents folder. Nothing is made.
std::string dataFolderPath();

// Resolves and checks the data folder as a TrustedFolder (what: "data
// folder"), made with the parents it lacks (0700) when missing, before
// anything is created, written or changed in it: the first thing both
// programs do with it. False with error (written for the terminal, see
// TrustedFolder::open) when it cannot be used.
bool openDataFolder(const std::string& folder, TrustedFolder& out, std::string& error);

// The folders the programs keep below or beside the data folder (the
// Documents folder, the file cache's, the Caches folder, the settings
// file's), each resolved and checked as a TrustedFolder, made when missing.
// From then on documentsDirectory(), cachesDirectory(), fileCacheDirectory()
// and settingsFilePath() give their real paths, for the environment this
// call saw. Called at start, once the data folder is locked.
bool prepareDataFolders(std::string& error);

// The real path prepareDataFolders found for the folder the environment
// names given; given itself when it has not checked that one.
std::string settledFolder(const std::string& given);

// A path in one of the folders prepareDataFolders checked, written below
// that folder's name as the environment gave it (a link the user named
// stays in it), for what is printed to the user; any other path as it is.
std::string pathAsNamed(const std::string& path);

// Why dir is not a folder of this user's alone ("owned by user 65534", "open
// to others (mode 0755)", "not a folder", or why it cannot be looked at);
// empty when it is. followLink: a link to such a folder passes.
std::string privateFolderProblem(const std::string& dir, bool followLink);

// Makes the folder dir and each missing parent, mode 0700 whatever the
// umask; folders already there are left as they are. 0, or the errno of
// the step that failed. For folders inside a checked one (the file cache's
// own), and in tests.
int makePrivateFolders(const std::string& dir);

}  // namespace halvio
