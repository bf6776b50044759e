#pragma once

#include <string>

// Path helpers of the core and the SMB client; plain text operations on '/'
// separated paths or URLs, no file system access.

// The text after the last '/' of path: the whole path when it has no '/', empty
// when it ends with '/'.
std::string fileNameFromPath(const std::string& path);

// Appends part to path (in place) with one '/' between them unless path already
// ends with '/' or part begins with '/' (both present gives "a//b"); an empty part
// still adds the '/' ("a" gives "a/"). An empty path simply becomes part.
// Returns path.
std::string& appendPathComponent(std::string& path, const std::string& part);
