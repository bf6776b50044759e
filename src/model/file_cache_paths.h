#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

// Internals of the file cache shared by its source files.
namespace file_cache_detail {

extern const char kIndexName[];          // ".meta.cache"
extern const char kPartialFolderName[];  // ".partial": files being written, below the folder

// rest (a URL's text after "://") without the password of its user
// information; the user name stays.
std::string stripPassword(std::string rest);

// The key's place below the cache folder: decoded, ':' as '_'. False when it
// has none: empty, '.', '..' or empty segments (a leading '/' included), a NUL
// byte, or the index file's or the partial folder's name as its first
// segment.
bool relativePathForKey(const std::string& key, std::string& relative);

[[noreturn]] void throwNoPlace();

// Creates base/relative level by level, each new folder 0700; a link or file
// in the way throws filesystem_error.
void makePrivateDirectories(const boost::filesystem::path& base, const boost::filesystem::path& relative);

}  // namespace file_cache_detail
