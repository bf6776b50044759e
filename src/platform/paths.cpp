#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/printable_text.h"

namespace halvio {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string ensure(const boost::filesystem::path& dir) {
  boost::system::error_code ec;
  if (!boost::filesystem::exists(dir, ec)) {
    boost::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
  }
  return dir.string();
}

std::string base(const char* xdgVar, const char* fallback, const char* homeSub) {
  std::string home = env("HALVIO_HOME");
  if (!home.empty()) return ensure(boost::filesystem::path(home) / homeSub);
  std::string xdg = env(xdgVar);
  if (xdg.empty()) xdg = env("HOME") + fallback;
  return ensure(boost::filesystem::path(xdg) / "halvio");
}

}  // namespace

std::string documentsDirectory() { return base("XDG_DATA_HOME", "/.local/share", "documents"); }
std::string cachesDirectory() { return base("XDG_CACHE_HOME", "/.cache", "caches"); }
std::string fileCacheDirectory() { return ensure(boost::filesystem::path(documentsDirectory()) / "Cache"); }

bool preparePrivateFolder(const std::string& dir, const std::string& what, std::string& error) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    const int missing = errno;
    boost::system::error_code ec;
    if (missing == ENOENT) boost::filesystem::create_directories(dir, ec);
    if (missing != ENOENT || ec || ::chmod(dir.c_str(), 0700) != 0) {
      const std::string why = missing != ENOENT ? std::strerror(missing)
                              : ec              ? ec.message()
                                                : std::strerror(errno);
      error = "cannot make the " + what + " " + printablePath(dir) + ": " + why;
      return false;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    error = "the " + what + " " + printablePath(dir) + " is not a folder";
    return false;
  } else {
    // Ours to keep private; a folder that is somebody else's (or on a
    // read-only file system) keeps its mode, and the check below decides.
    ::chmod(dir.c_str(), 0700);
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    error = "the " + what + " " + printablePath(dir) + " cannot be written: " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace halvio
