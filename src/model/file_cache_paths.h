#pragma once

#include <cstddef>
#include <string>

#include <boost/filesystem/path.hpp>

// Internals of the file cache shared by its source files.
namespace file_cache_detail {

extern const char kIndexName[];          // ".meta.cache"
extern const char kPartialFolderName[];  // ".partial": files being written, below the folder
extern const char kFileScheme[];         // "smb": the scheme of the downloads' keys, their folder's name

// The URL (or key) without the password of its user information; scheme,
// user name and the rest stay as written.
std::string stripPassword(std::string url);

// The longest file name the cache assumes where its folder's file system
// says nothing (ext4, xfs, btrfs and tmpfs allow 255 bytes).
constexpr std::size_t kDefaultNameMax = 255;
// Below this the bounded names below do not fit: such a file system keeps
// no name that needs one.
constexpr std::size_t kLeastNameMaxForBounding = 96;

// The name that one level of a place has in the folder, for the name a key
// gives it (decoded) and the longest file name nameMax (in bytes) of the
// folder's file system. A name that fits is itself. A longer one, or one
// that has the form of a bounded name itself, gets a bounded name of its
// own: its first bytes (cut where a character begins, so that the name stays
// readable text), '~', the SHA-256 of the whole name in 64 lowercase
// hexadecimal digits, and its extension (the last '.' and at most 15 bytes
// after it, when the '.' does not begin the name), so that a program chosen
// by the extension still opens it. The form "<stem>~<64 digits><extension>"
// is the bounded names' own, so a name the device gives can never stand for
// another: distinct names keep distinct places. Empty when nameMax is below
// kLeastNameMaxForBounding and the name needs a bounded one.
std::string nameInFolder(const std::string& name, std::size_t nameMax);
// Whether name has the form of a bounded name (see nameInFolder).
bool hasBoundedForm(const std::string& name);

// The key's place below the cache folder: the scheme, then the authority and
// each path segment, split at '/' first and percent-decoded each on its own,
// one folder level each and otherwise unchanged but for nameInFolder (for a
// folder whose file system allows names of nameMax bytes). False when it has
// none: no scheme (a scheme starts with a letter followed by letters, digits,
// '+', '-' or '.', so it never names the cache's own files, which start with
// '.'), no path segment after the authority, or a segment that decodes to
// nothing, '.', '..', or to text holding '/' or NUL. Distinct keys that
// decode alike name one place; distinct decoded names never do.
bool relativePathForKey(const std::string& key, std::size_t nameMax, std::string& relative);

// The inverse for a file found in the folder: a key whose place is relative
// ("%" written "%25", nothing else encoded). False unless relative lies below
// "smb" or "thumbnail", the kinds this program keeps; the caller checks that
// the key's place is relative (a bounded name never is: its key is not in
// it).
bool keyForRelativePath(const std::string& relative, std::string& key);

// Whether an index entry's path names the place relative (the entry's key's
// place below the folder, relativePathForKey). The index names each copy by
// that relative path itself. An index written before named it by its
// absolute path, the folder of that time in front: such a path names the
// place when it ends in '/' and the place, whatever folder comes before it,
// so that a folder moved or restored elsewhere (a renamed home, another
// HALVIO_HOME) keeps its copies. The path is only compared, never opened: a
// copy is always looked for at its place in the folder of now.
bool indexPathNamesPlace(const std::string& indexed, const std::string& relative);

[[noreturn]] void throwNoPlace();

// A file or folder of the cache that could not be made (created, written,
// put in place under its name): throws filesystem_error with what, the
// cause (error, an errno value) and the path, and writes the same text to
// the log first, so that whoever shows the message and whoever reads the
// log later both have what failed, where and why.
[[noreturn]] void failToMake(const char* what, const boost::filesystem::path& path, int error);

// Creates folder with every missing parent (0700 the folder itself);
// failToMake when it cannot.
void makeCacheFolder(const boost::filesystem::path& folder);

// Creates base/relative level by level, each new folder 0700; a link or file
// in the way throws filesystem_error.
void makePrivateDirectories(const boost::filesystem::path& base, const boost::filesystem::path& relative);

}  // namespace file_cache_detail
