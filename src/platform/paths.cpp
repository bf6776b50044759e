#include "platform/paths.h"

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cstdlib>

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

}  // namespace halvio
