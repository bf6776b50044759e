// The Linux stand-ins of the phone's folders: the file cache lives in "Cache"
// inside Documents, never in the Caches folder (from which an old database
// is moved at start).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <string>

#include "platform/paths.h"

namespace {

namespace fs = boost::filesystem;

// Sets (or, for null, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    const char* old = ::getenv(name);
    m_had = old != nullptr;
    if (old) m_old = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { m_had ? ::setenv(m_name, m_old.c_str(), 1) : ::unsetenv(m_name); }

 private:
  const char* m_name;
  bool m_had = false;
  std::string m_old;
};

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = fs::temp_directory_path() / fs::unique_path("halvio-paths-%%%%-%%%%");
    fs::create_directories(m_root);
  }
  void TearDown() override { fs::remove_all(m_root); }
  static unsigned mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  fs::path m_root;
};

TEST_F(PathsTest, TheFileCacheIsCacheInsideDocumentsBelowHalvioHome) {
  ScopedEnv home("HALVIO_HOME", m_root.c_str());
  const std::string cache = halvio::fileCacheDirectory();
  EXPECT_EQ(cache, (m_root / "documents" / "Cache").string());
  EXPECT_EQ(fs::path(cache).parent_path().string(), halvio::documentsDirectory());
  EXPECT_NE(fs::path(cache).parent_path().string(), halvio::cachesDirectory());
  EXPECT_TRUE(fs::is_directory(cache));
  EXPECT_EQ(mode(cache), 0700u);
}

TEST_F(PathsTest, WithoutHalvioHomeTheCacheFollowsTheDataHome) {
  ScopedEnv home("HALVIO_HOME", nullptr);
  ScopedEnv data("XDG_DATA_HOME", (m_root / "data").c_str());
  ScopedEnv caches("XDG_CACHE_HOME", (m_root / "cache").c_str());
  EXPECT_EQ(halvio::fileCacheDirectory(), (m_root / "data" / "halvio" / "Cache").string());
  EXPECT_EQ(halvio::cachesDirectory(), (m_root / "cache" / "halvio").string());
}

}  // namespace
