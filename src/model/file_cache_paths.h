#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

// Internals of the file cache shared by its source files.
namespace file_cache_detail {

extern const char kIndexName[];          // ".meta.cache"
extern const char kPartialFolderName[];  // ".partial": files being written, below the folder

// The URL (or key) without the password of its user information; scheme,
// user name and the rest stay as written.
std::string stripPassword(std::string url);

// The key's place below the cache folder: the scheme, then the authority and
// each path segment, split at '/' first and percent-decoded each on its own,
// one folder level each and otherwise unchanged. False when it has none: no
// scheme (a scheme starts with a letter followed by letters, digits, '+', '-'
// or '.', so it never names the cache's own files, which start with '.'), no
// path segment after the authority, or a segment that decodes to nothing, '.',
// '..', or to text holding '/' or NUL. Distinct keys that decode alike name
// one place; distinct decoded names never do.
bool relativePathForKey(const std::string& key, std::string& relative);

// The inverse for a file found in the folder: a key whose place is relative
// ("%" written "%25", nothing else encoded). False unless relative lies below
// "smb" or "thumbnail", the kinds this program keeps; the caller checks that
// the key's place is relative.
bool keyForRelativePath(const std::string& relative, std::string& key);

[[noreturn]] void throwNoPlace();

// Creates base/relative level by level, each new folder 0700; a link or file
// in the way throws filesystem_error.
void makePrivateDirectories(const boost::filesystem::path& base, const boost::filesystem::path& relative);

}  // namespace file_cache_detail
