#pragma once

#include <string>

namespace halvio {

// The user's Pictures folder, the default photo library folder on Linux:
// what `xdg-user-dir PICTURES` prints when that is an absolute path other than
// the home folder itself (xdg-user-dir falls back to the home folder when the
// user has no Pictures entry), else $HOME/Pictures. The folder need not exist.
// Runs xdg-user-dir (found on PATH) with a fixed argument list and waits for it
// at most two seconds. Any thread.
std::string defaultPicturesFolder();

// Makes defaultPicturesFolder() answer path from now on, for the whole
// process (a scripted run that backs up a photo library of its own, never
// the user's). Call before any thread asks.
void usePicturesFolder(const std::string& path);

// A folder as its user knows it: below the home folder ($HOME) written with
// "~" ("~/Pictures"), any other path as it stands. Any thread.
std::string folderForUser(const std::string& path);

}  // namespace halvio
