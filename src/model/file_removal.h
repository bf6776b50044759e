#pragma once

#include <string>

// Removes the file or the folder (with everything in it) at path. A missing
// item is no failure; any other failure is logged as one line and otherwise
// ignored. Symbolic links are removed, never followed.
void removeFile(const char* path);
inline void removeFile(const std::string& path) { removeFile(path.c_str()); }
