#pragma once

#include <stdlib.h>

#include <string>

#include <boost/filesystem.hpp>

#include "model/file_cache.h"

namespace halvio {
namespace test {

// The process-wide file cache for one test. The cache lives until the
// process ends (the transfer manager holds it) and keeps the folder of its
// first call, so every test of this program that needs it takes it from here:
// in a folder that lives as long as the process (made again when a test
// removed it), emptied when the test is done with it. Suites that share a
// process then never meet each other's entries or a removed folder.
class ProcessFileCache {
 public:
  static constexpr unsigned long kMegabytes = 10;

  ProcessFileCache() : m_cache(FileCache::instance(folder().c_str(), kMegabytes)) {
    boost::filesystem::create_directories(m_cache.directory());
    m_cache.load();
  }
  ~ProcessFileCache() { m_cache.clear(); }
  ProcessFileCache(const ProcessFileCache&) = delete;
  ProcessFileCache& operator=(const ProcessFileCache&) = delete;

  FileCache& operator*() const { return m_cache; }
  FileCache* operator->() const { return &m_cache; }

  // The folder the first call of this process gets (removed at exit).
  static const std::string& folder() {
    static const std::string path = [] {
      char pattern[] = "/tmp/halvio-process-cache-XXXXXX";
      const char* made = ::mkdtemp(pattern);
      std::string dir = made != nullptr ? made : "";
      static std::string removed;
      removed = dir;
      std::atexit([] {
        boost::system::error_code ec;
        boost::filesystem::remove_all(removed, ec);
      });
      return dir + "/cache";
    }();
    return path;
  }

 private:
  FileCache& m_cache;
};

}  // namespace test
}  // namespace halvio
