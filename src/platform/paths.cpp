/*
 * Turns environment variables into the folders the programs keep their data in, and holds a map
 * from such a path to its real one. prepareDataFolders() fills the map after the trust checks; the
 * directory getters look their path up there, and pathAsNamed() reads the map backwards for
 * messages. The environment is read again at each call, so an entry is found only while the
 * variables still give the same path.
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/printable_text.h"
#include "platform/settings_file.h"

namespace halvio {
namespace {

std::string environmentValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The folders prepareDataFolders checked: the path the environment named,
// and its real path.
std::mutex& settledMutex() {
  // Allocated once and never freed, so code that runs during program exit can still lock it.
  static auto* const mutex = new std::mutex;
  return *mutex;
}
// Hold settledMutex() for as long as the returned map, or an entry of it, is in use.
std::map<std::string, std::string>& settledFolders() {
  static auto* const folders = new std::map<std::string, std::string>;
  return *folders;
}

// A checked folder without links has equal real and given paths, so it takes the same way as an
// unchecked one: stat finds it and nothing is made.
std::string settledOrMade(const boost::filesystem::path& dir) {
  const std::string given = dir.string();
  const std::string real = settledFolder(given);
  if (real != given) return real;
  struct stat st {};
  if (::stat(given.c_str(), &st) != 0) makePrivateFolders(given);
  return given;
}

// With HOME=/home/anna and nothing else set, the fallback "/.local/share" gives
// /home/anna/.local/share/halvio. The fallback is appended as plain text, so it must begin with a
// slash.
boost::filesystem::path basePath(const char* xdgVar, const char* fallback, const char* homeSub) {
  std::string home = environmentValue("HALVIO_HOME");
  if (!home.empty()) return boost::filesystem::path(home) / homeSub;
  std::string xdg = environmentValue(xdgVar);
  if (xdg.empty()) xdg = environmentValue("HOME") + fallback;
  return boost::filesystem::path(xdg) / "halvio";
}

boost::filesystem::path documentsPath() { return basePath("XDG_DATA_HOME", "/.local/share", "documents"); }
boost::filesystem::path cachesPath() { return basePath("XDG_CACHE_HOME", "/.cache", "caches"); }

}  // namespace

std::string documentsDirectory() { return settledOrMade(documentsPath()); }
std::string cachesDirectory() { return settledOrMade(cachesPath()); }
std::string fileCacheDirectory() { return settledOrMade(documentsPath() / "Cache"); }

std::string dataFolderPath() {
  const std::string home = environmentValue("HALVIO_HOME");
  return home.empty() ? documentsPath().string() : home;
}

std::string settledFolder(const std::string& given) {
  std::lock_guard<std::mutex> lock(settledMutex());
  const auto found = settledFolders().find(given);
  return found == settledFolders().end() ? given : found->second;
}

std::string pathAsNamed(const std::string& path) {
  std::lock_guard<std::mutex> lock(settledMutex());
  const std::pair<const std::string, std::string>* best = nullptr;
  for (const auto& folder : settledFolders()) {
    const std::string& real = folder.second;
    // The slash test keeps /data/docs2 from counting as below /data/docs.
    const bool below = path.size() > real.size() && path.compare(0, real.size(), real) == 0 && path[real.size()] == '/';
    // Checked folders can nest, as Cache does in Documents, so the longest real path wins: it is
    // the closest folder, and may have been reached by a link of its own.
    if ((path == real || below) && (!best || real.size() > best->second.size())) best = &folder;
  }
  return best ? best->first + path.substr(best->second.size()) : path;
}

bool openDataFolder(const std::string& folder, TrustedFolder& out, std::string& error) {
  return TrustedFolder::open(folder, "data folder", TrustedFolder::Missing::kMake, out, error);
}

bool prepareDataFolders(std::string& error) {
  const struct {
    std::string given;
    const char* what;
  } folders[] = {
      {documentsPath().string(), "documents folder"},
      {(documentsPath() / "Cache").string(), "file cache folder"},
      {cachesPath().string(), "caches folder"},
      {settingsFolderPath(), "settings folder"},
  };
  for (const auto& folder : folders) {
    TrustedFolder checked;
    if (!TrustedFolder::open(folder.given, folder.what, TrustedFolder::Missing::kMake, checked, error)) return false;
    // Locked only after the folder was opened, so lookups never wait for the file system. Folders
    // recorded before a later one fails stay recorded.
    std::lock_guard<std::mutex> lock(settledMutex());
    settledFolders()[folder.given] = checked.path();
  }
  return true;
}

// For "/a/b" the search starts behind the leading slash and makes "/a", then "/a/b". Prefixes that
// end in a slash, from "//" or a trailing slash, are skipped.
int makePrivateFolders(const std::string& dir) {
  if (dir.empty()) return ENOENT;
  std::size_t at = 0;
  while (at != std::string::npos) {
    at = dir.find('/', at + 1);
    const std::string part = dir.substr(0, at);
    if (part.empty() || part.back() == '/') continue;
    if (::mkdir(part.c_str(), 0700) == 0) {
      // Whatever the umask: this user's alone.
      if (::chmod(part.c_str(), 0700) != 0) return errno;
      continue;
    }
    // Saved first, because the stat below may overwrite errno.
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return error == EEXIST ? ENOTDIR : error;
  }
  return 0;
}

std::string privateFolderProblem(const std::string& dir, bool followLink) {
  struct stat st {};
  if ((followLink ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st)) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (st.st_uid != ::getuid()) return "owned by user " + std::to_string(st.st_uid);
  // Any group or other bit counts: 0750 leaves 0050 and is reported, 0700 leaves 0.
  if ((st.st_mode & 0077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("open to others (mode ") + mode + ")";
  }
  return std::string();
}

}  // namespace halvio
