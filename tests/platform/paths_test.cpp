// The Linux stand-ins of the phone's folders: the file cache lives in "Cache"
// inside Documents, never in the Caches folder (from which an old database
// is moved at start).
#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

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

// A program's data folder: made private when missing; one that exists but
// cannot be written is named as such, not as one that cannot be made. The
// read-only case mounts a read-only file system in a private mount
// namespace of one thread.
TEST_F(PathsTest, APrivateFolderIsMadeOrItsFaultNamed) {
  const std::string file = (m_root / "a-file").string();
  std::ofstream(file) << "x";
  const struct {
    const char* what;
    std::string dir;
    const char* error;  // the start of the error; null: made
  } cases[] = {
      {"missing, with its parents", (m_root / "new" / "data").string(), nullptr},
      {"already there", m_root.string(), nullptr},
      {"a file in its place", file, "the data folder "},
      {"below a file", file + "/data", "cannot make the data folder "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    const bool made = halvio::preparePrivateFolder(c.dir, "data folder", error);
    EXPECT_EQ(made, c.error == nullptr) << error;
    if (c.error) {
      EXPECT_EQ(error.rfind(std::string(c.error) + c.dir, 0), 0u) << error;
    } else {
      EXPECT_TRUE(fs::is_directory(c.dir));
      EXPECT_EQ(mode(c.dir), 0700u);
    }
  }

  const std::string readOnly = (m_root / "read-only").string();
  fs::create_directories(readOnly);
  std::string setUp, error;
  bool made = true;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", readOnly.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
      setUp = std::strerror(errno);
      return;
    }
    made = halvio::preparePrivateFolder(readOnly, "data folder", error);
    ::umount2(readOnly.c_str(), MNT_DETACH);
  }).join();
  if (!setUp.empty()) GTEST_SKIP() << "no read-only mount in a private mount namespace: " << setUp;
  EXPECT_FALSE(made);
  EXPECT_EQ(error, "the data folder " + readOnly + " cannot be written: Read-only file system");
}

}  // namespace
