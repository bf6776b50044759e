#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/printable_text.h"
#include "platform/settings_file.h"

namespace halvio {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string ensure(const boost::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) makePrivateFolders(dir.string());
  return dir.string();
}

boost::filesystem::path basePath(const char* xdgVar, const char* fallback, const char* homeSub) {
  std::string home = env("HALVIO_HOME");
  if (!home.empty()) return boost::filesystem::path(home) / homeSub;
  std::string xdg = env(xdgVar);
  if (xdg.empty()) xdg = env("HOME") + fallback;
  return boost::filesystem::path(xdg) / "halvio";
}

boost::filesystem::path documentsPath() { return basePath("XDG_DATA_HOME", "/.local/share", "documents"); }
boost::filesystem::path cachesPath() { return basePath("XDG_CACHE_HOME", "/.cache", "caches"); }

}  // namespace

std::string documentsDirectory() { return ensure(documentsPath()); }
std::string cachesDirectory() { return ensure(cachesPath()); }
std::string fileCacheDirectory() { return ensure(documentsPath() / "Cache"); }

int makePrivateFolders(const std::string& dir) {
  if (dir.empty()) return ENOENT;
  std::string made;
  std::size_t at = 0;
  while (at != std::string::npos) {
    at = dir.find('/', at + 1);
    const std::string part = dir.substr(0, at);
    if (part.empty() || part.back() == '/') continue;
    if (::mkdir(part.c_str(), 0700) == 0) {
      // Whatever the umask says: this user's alone.
      if (::chmod(part.c_str(), 0700) != 0) return errno;
      continue;
    }
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return error == EEXIST ? ENOTDIR : error;
  }
  return 0;
}

namespace {

// Why the folder st describes is not this user's alone; empty when it is.
std::string folderProblem(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (st.st_uid != ::getuid()) return "owned by user " + std::to_string(st.st_uid);
  if ((st.st_mode & 0077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("open to others (mode ") + mode + ")";
  }
  return std::string();
}

}  // namespace

std::string privateFolderProblem(const std::string& dir, bool followLink) {
  struct stat st {};
  if ((followLink ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st)) != 0) return std::strerror(errno);
  return folderProblem(st);
}

bool preparePrivateFolder(const std::string& dir, const std::string& what, std::string& error) {
  struct stat st {};
  int failed = ::stat(dir.c_str(), &st) == 0 ? 0 : errno;
  if (failed == ENOENT) {
    failed = makePrivateFolders(dir);
    if (failed == 0 && ::stat(dir.c_str(), &st) != 0) failed = errno;
  }
  if (failed != 0) {
    error = "cannot make the " + what + " " + printablePath(dir) + ": " + std::strerror(failed);
    return false;
  }
  if (S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0022) == 0 && (st.st_mode & 0077) != 0) {
    // Ours, and no one else could have put anything in it: private from now
    // on (a read-only file system keeps its mode, and the check below
    // decides).
    if (::chmod(dir.c_str(), 0700) == 0) st.st_mode &= ~0077;
  }
  // A folder of another user, or one others may write to (where links to
  // this user's files may stand in place of the program's own), is never
  // used.
  if (const std::string problem = folderProblem(st); !problem.empty()) {
    error = "the " + what + " " + printablePath(dir) + " is " + problem +
            (S_ISDIR(st.st_mode) ? "; only a folder of this user's alone is used" : "");
    return false;
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    error = "the " + what + " " + printablePath(dir) + " cannot be written: " + std::strerror(errno);
    return false;
  }
  return true;
}

bool prepareDataFolders(std::string& error) {
  const boost::filesystem::path settings = boost::filesystem::path(settingsFilePath()).parent_path();
  return preparePrivateFolder(documentsPath().string(), "documents folder", error) &&
         preparePrivateFolder((documentsPath() / "Cache").string(), "file cache folder", error) &&
         preparePrivateFolder(cachesPath().string(), "caches folder", error) &&
         preparePrivateFolder(settings.string(), "settings folder", error);
}

}  // namespace halvio
