// The Linux stand-ins of the phone's folders: the file cache lives in "Cache"
// inside Documents, never in the Caches folder (from which an old database
// is moved at start).
#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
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

// A program's data folder: made private when missing (its parents too,
// whatever the umask); one that exists is used as it is when it passes
// (never chmodded), named as one that cannot be written when it cannot; one
// that is not this user's alone (another user's, or one others may write
// to, where links may have been put in place of the program's files) is
// refused, naming it with its mode and owner and why. The read-only case
// mounts a read-only file system in a private mount namespace of one
// thread.
TEST_F(PathsTest, ADataFolderIsMadeOrItsFaultNamed) {
  const std::string file = (m_root / "a-file").string();
  std::ofstream(file) << "x";
  const auto folder = [](const std::string& dir, mode_t mode) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), mode);
  };
  const uid_t other = ::getuid() + 47103;
  const struct {
    const char* what;
    std::string dir;
    std::function<void(const std::string&)> arrange;
    std::string error;  // the error, # for the folder; empty: used
    unsigned mode;      // its mode afterwards
  } cases[] = {
      {"missing, with its parents", (m_root / "new" / "data").string(), nullptr, "", 0700},
      {"already there", m_root.string(), nullptr, "", 0755},
      {"this user's, others may read it", (m_root / "read").string(), [&](const std::string& d) { folder(d, 0755); },
       "", 0755},
      {"a file in its place", file, nullptr, "the data folder # cannot be used: # is not a folder", 0},
      {"below a file", file + "/data", nullptr, "the data folder # cannot be used: " + file + " is not a folder", 0},
      {"others may write to it", (m_root / "shared").string(), [&](const std::string& d) { folder(d, 0777); },
       "the data folder # cannot be used: # (mode 0777, owner root) may be written to by its group and others; "
       "make it this user's alone: chmod 700 #",
       0777},
      {"another user's", (m_root / "foreign").string(),
       [&](const std::string& d) {
         folder(d, 0700);
         ASSERT_EQ(::chown(d.c_str(), other, ::getgid()), 0) << std::strerror(errno);
       },
       "the data folder # cannot be used: # (mode 0700, owner uid " + std::to_string(other) +
           ") belongs to another user; only folders of root or of this user are trusted",
       0700},
  };
  if (::getuid() != 0) GTEST_SKIP() << "the cases are written for root, who owns the folder they are in";
  const mode_t umask = ::umask(0);  // nothing the umask says opens a folder made
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.arrange) c.arrange(c.dir);
    std::string expected = c.error;
    for (std::size_t at; (at = expected.find('#')) != std::string::npos;) expected.replace(at, 1, c.dir);
    std::string error;
    halvio::TrustedFolder data;
    const bool opened = halvio::openDataFolder(c.dir, data, error);
    EXPECT_EQ(opened, expected.empty()) << error;
    EXPECT_EQ(error, expected);
    if (c.mode != 0) EXPECT_EQ(mode(c.dir), c.mode) << "only a folder it made gets a mode";
    if (expected.empty()) {
      EXPECT_TRUE(fs::is_directory(c.dir));
      EXPECT_EQ(data.path(), fs::canonical(c.dir).string());
    }
  }
  ::umask(umask);
  EXPECT_EQ(mode((m_root / "new").string()), 0700u) << "a parent it made";

  const std::string readOnly = (m_root / "read-only").string();
  fs::create_directories(readOnly);
  std::string setUp, error;
  bool made = true;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", readOnly.c_str(), "tmpfs", MS_RDONLY, "size=64k,mode=0700") != 0) {
      setUp = std::strerror(errno);
      return;
    }
    halvio::TrustedFolder data;
    made = halvio::openDataFolder(readOnly, data, error);
    ::umount2(readOnly.c_str(), MNT_DETACH);
  }).join();
  if (!setUp.empty()) GTEST_SKIP() << "no read-only mount in a private mount namespace: " << setUp;
  EXPECT_FALSE(made);
  EXPECT_EQ(error, "the data folder " + readOnly + " cannot be written: Read-only file system");
}

// The folders the programs keep in the data folder are held to the same
// rule: made private when missing, one others may write to refused by name;
// once checked, each is named by its real path, a link of the user's own
// on the way followed.
TEST_F(PathsTest, TheFoldersInTheDataFolderAreItsUsersAlone) {
  const std::string real = (m_root / "disk" / "data").string();
  fs::create_directories(real);
  ASSERT_EQ(::symlink(real.c_str(), (m_root / "data").c_str()), 0);
  const std::string linked = (m_root / "data").string();
  ScopedEnv home("HALVIO_HOME", linked.c_str());
  std::string error;
  ASSERT_TRUE(halvio::prepareDataFolders(error)) << error;
  for (const char* folder : {"documents", "documents/Cache", "caches", "config"})
    EXPECT_EQ(mode(real + "/" + folder), 0700u) << folder;
  EXPECT_EQ(halvio::documentsDirectory(), fs::canonical(real).string() + "/documents");
  EXPECT_EQ(halvio::fileCacheDirectory(), fs::canonical(real).string() + "/documents/Cache");
  EXPECT_EQ(halvio::cachesDirectory(), fs::canonical(real).string() + "/caches");
  {
    // Another data folder: the environment's own paths again.
    ScopedEnv other("HALVIO_HOME", m_root.c_str());
    EXPECT_EQ(halvio::documentsDirectory(), (m_root / "documents").string());
  }
  const std::string caches = real + "/caches";
  ::chmod(caches.c_str(), 0777);
  EXPECT_FALSE(halvio::prepareDataFolders(error));
  EXPECT_EQ(error, "the caches folder " + linked + "/caches cannot be used: " + fs::canonical(caches).string() +
                       " (mode 0777, owner root) may be written to by its group and others; make it this user's "
                       "alone: chmod 700 " + fs::canonical(caches).string());
}

}  // namespace
