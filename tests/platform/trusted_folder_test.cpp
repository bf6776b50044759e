// The rule a folder of the programs' own files is trusted by: every
// component from the root down owned by root or this user and writable by no
// one else, a sticky folder counting only for this user's entries, a link
// followed only when root or this user made it. The cases build their
// layouts below a folder of this user's and give some of its items to
// another user (a uid no account uses), so they run as root, as the tests
// do; the programs' own table (tests/app/data_folder_trust_test.cpp) runs
// them as two unprivileged users.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <boost/filesystem.hpp>

#include "platform/trusted_folder.h"
#include "temp_folder.h"

namespace {

namespace fs = boost::filesystem;
using halvio::TrustedFolder;

constexpr uid_t kOther = 47104;  // another user: no account has this uid

void makeFolder(const std::string& path, mode_t mode, uid_t owner = 0) {
  fs::create_directories(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, 0), 0) << path;
}

void makeLink(const std::string& target, const std::string& link, uid_t owner = 0) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
  ASSERT_EQ(::lchown(link.c_str(), owner, 0), 0) << link;
}

std::string canonical(const std::string& path) { return fs::canonical(path).string(); }

class TrustedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the layouts give items to another user: root only";
    ::chmod(m_temp.path().c_str(), 0755);
    m_root = canonical(m_temp.path());
  }
  halvio::test::TempFolder m_temp;
  std::string m_root;  // no link in it
};

// Each layout, the folder asked for in it, and what the rule says: its real
// path, or the error (# stands for the folder of the case).
TEST_F(TrustedFolderTest, EachComponentFromTheRootDownIsChecked) {
  const std::string other = std::to_string(kOther);
  const struct {
    const char* what;
    std::function<void(const std::string&)> arrange;
    const char* folder;  // below the case's folder
    const char* real;    // its real path below it; null: refused
    std::string error;   // # for the case's folder
  } cases[] = {
      {"a link of the user's own",
       [](const std::string& d) {
         makeFolder(d + "/disk/data", 0700);
         makeLink(d + "/disk", d + "/link");
       },
       "link/data", "disk/data", ""},
      {"a relative link that goes up and down again",
       [](const std::string& d) {
         makeFolder(d + "/disk/data", 0700);
         makeFolder(d + "/disk/other", 0700);
         makeLink("disk/other/../data", d + "/link");
       },
       "link", "disk/data", ""},
      {"\"..\" after a link is the parent of its target",
       [](const std::string& d) {
         makeFolder(d + "/disk/data", 0700);
         makeFolder(d + "/disk/deep/down", 0700);
         makeLink(d + "/disk/deep/down", d + "/link");
       },
       "link/../../data", "disk/data", ""},
      {"a link another user made",
       [](const std::string& d) {
         makeFolder(d + "/victim", 0700);
         makeLink(d + "/victim", d + "/link", kOther);
       },
       "link", nullptr,
       "the data folder #/link cannot be used: #/link (a link, owner uid " + other +
           ") is a link another user made; a link is followed only when root or this user made it"},
      {"below a folder of another user's that all may write to",
       [](const std::string& d) { makeFolder(d + "/shared", 0777, kOther); },
       "shared/data", nullptr,
       "the data folder #/shared/data cannot be used: #/shared (mode 0777, owner uid " + other +
           ") belongs to another user; only folders of root or of this user are trusted"},
      {"below a folder of root's that all may write to, not sticky",
       [](const std::string& d) { makeFolder(d + "/open", 0777); },
       "open/data", nullptr,
       "the data folder #/open/data cannot be used: #/open (mode 0777, owner root) may be written to by its group "
       "and others; make it writable by this user alone: chmod go-w #/open"},
      {"below a group-writable folder",
       [](const std::string& d) {
         makeFolder(d + "/group", 0770);
         makeFolder(d + "/group/data", 0700);
       },
       "group/data", nullptr,
       "the data folder #/group/data cannot be used: #/group (mode 0770, owner root) may be written to by its "
       "group; make it writable by this user alone: chmod go-w #/group"},
      {"the user's own entry of a sticky folder",
       [](const std::string& d) {
         makeFolder(d + "/tmp", 01777);
         makeFolder(d + "/tmp/mine", 0700);
       },
       "tmp/mine", "tmp/mine", ""},
      {"another user's entry of a sticky folder",
       [](const std::string& d) {
         makeFolder(d + "/tmp", 01777);
         makeFolder(d + "/tmp/theirs", 0700, kOther);
       },
       "tmp/theirs/data", nullptr,
       "the data folder #/tmp/theirs/data cannot be used: #/tmp/theirs (mode 0700, owner uid " + other +
           ") belongs to another user; only folders of root or of this user are trusted"},
      {"another user's link in a sticky folder",
       [](const std::string& d) {
         makeFolder(d + "/tmp", 01777);
         makeFolder(d + "/home", 0700);
         makeLink(d + "/home", d + "/tmp/halvio-run", kOther);
       },
       "tmp/halvio-run", nullptr,
       "the data folder #/tmp/halvio-run cannot be used: #/tmp/halvio-run (a link, owner uid " + other +
           ") is a link another user made; a link is followed only when root or this user made it"},
      {"the folder itself group-writable", [](const std::string& d) { makeFolder(d + "/data", 0770); }, "data",
       nullptr,
       "the data folder #/data cannot be used: #/data (mode 0770, owner root) may be written to by its group; "
       "make it this user's alone: chmod 700 #/data"},
      {"the folder itself another user's", [](const std::string& d) { makeFolder(d + "/data", 0700, kOther); },
       "data", nullptr,
       "the data folder #/data cannot be used: #/data (mode 0700, owner uid " + other +
           ") belongs to another user; only folders of root or of this user are trusted"},
      {"links that loop",
       [](const std::string& d) {
         makeLink(d + "/b", d + "/a");
         makeLink(d + "/a", d + "/b");
       },
       "a", nullptr, "the data folder #/a cannot be used: #/a: more than 40 links to follow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = m_root + "/case";
    fs::remove_all(dir);
    makeFolder(dir, 0755);
    c.arrange(dir);
    std::string expected = c.error;
    for (std::size_t at; (at = expected.find('#')) != std::string::npos;) expected.replace(at, 1, dir);
    TrustedFolder folder;
    std::string error;
    const bool opened =
        TrustedFolder::open(dir + "/" + c.folder, "data folder", TrustedFolder::Missing::kRefuse, folder, error);
    EXPECT_EQ(opened, c.real != nullptr) << error;
    EXPECT_EQ(error, expected);
    if (c.real) {
      EXPECT_EQ(folder.path(), dir + "/" + c.real);
      struct stat held {}, there{};
      ASSERT_EQ(::fstat(folder.fd(), &held), 0);
      ASSERT_EQ(::stat(folder.path().c_str(), &there), 0);
      EXPECT_EQ(held.st_ino, there.st_ino) << "the descriptor is the folder named";
    }
  }
}

// Folders that are missing are made, 0700 whatever the umask, only below
// components that passed; a folder that passes is never chmodded.
TEST_F(TrustedFolderTest, OnlyTheFoldersItMakesGetAMode) {
  makeFolder(m_root + "/readable", 0755);
  struct stat st {};
  std::string error;
  // A umask that opens nothing up, and one that takes the owner's own
  // rights away.
  for (const mode_t given : {mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE("umask " + std::to_string(given));
    fs::remove_all(m_root + "/readable/a");
    const mode_t umask = ::umask(given);
    TrustedFolder made, kept;
    const bool madeOk = TrustedFolder::open(m_root + "/readable/a/b", "data folder", TrustedFolder::Missing::kMake,
                                            made, error);
    const bool keptOk =
        TrustedFolder::open(m_root + "/readable", "data folder", TrustedFolder::Missing::kMake, kept, error);
    ::umask(umask);
    ASSERT_TRUE(madeOk && keptOk) << error;
    for (const char* folder : {"/readable/a", "/readable/a/b"}) {
      ASSERT_EQ(::stat((m_root + folder).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
    ASSERT_EQ(::stat((m_root + "/readable").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "a folder handed in keeps its mode";
  }

  makeFolder(m_root + "/shared", 0777, kOther);
  TrustedFolder refused;
  EXPECT_FALSE(TrustedFolder::open(m_root + "/shared/a/b", "data folder", TrustedFolder::Missing::kMake, refused,
                                   error));
  EXPECT_FALSE(fs::exists(m_root + "/shared/a")) << "nothing is made below a folder that fails";
}

// The files inside are opened from the folder's descriptor: a swap of a
// component after the check redirects nothing; a link in place of a file is
// not followed; a file another user put there is refused; a file made is
// 0600 whatever the umask.
TEST_F(TrustedFolderTest, FilesAreOpenedFromTheCheckedFolder) {
  makeFolder(m_root + "/home/data", 0700);
  makeFolder(m_root + "/victim", 0700);
  TrustedFolder data;
  std::string error;
  ASSERT_TRUE(TrustedFolder::open(m_root + "/home/data", "data folder", TrustedFolder::Missing::kRefuse, data, error))
      << error;
  // Swapped after the check: the path now leads to the victim's folder.
  fs::rename(m_root + "/home", m_root + "/moved");
  makeFolder(m_root + "/home", 0755);
  makeLink(m_root + "/victim", m_root + "/home/data");
  bool made = false;
  struct stat st {};
  // A umask that opens nothing up, and one that takes the owner's own
  // rights away.
  for (const mode_t given : {mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE("umask " + std::to_string(given));
    ::unlink((m_root + "/moved/data/halvio.lock").c_str());
    const mode_t umask = ::umask(given);
    const int fd = data.openFile("halvio.lock", O_RDWR | O_CREAT, &made);
    ::umask(umask);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
    EXPECT_TRUE(made);
    EXPECT_TRUE(fs::exists(m_root + "/moved/data/halvio.lock"));
    EXPECT_TRUE(fs::is_empty(m_root + "/victim")) << "the victim's folder is untouched";
    ASSERT_EQ(::stat((m_root + "/moved/data/halvio.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  makeLink(m_root + "/victim/profile", m_root + "/moved/data/core.log");
  EXPECT_EQ(data.openFile("core.log", O_WRONLY | O_CREAT | O_APPEND), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(fs::exists(m_root + "/victim/profile"));

  const std::string theirs = m_root + "/moved/data/halvio.db";
  { std::ofstream(theirs) << "x"; }
  ASSERT_EQ(::chown(theirs.c_str(), kOther, 0), 0);
  EXPECT_EQ(data.openFile("halvio.db", O_RDWR | O_CREAT), -1);
  EXPECT_EQ(errno, EPERM);
  made = true;
  const int again = data.openFile("halvio.lock", O_RDWR | O_CREAT, &made);
  EXPECT_GE(again, 0);
  EXPECT_FALSE(made) << "an existing file of this user's is opened as it is";
  ::close(again);
}

// A file's path (the log's): its folder is checked as any folder, a link of
// the user's own in place of the file is followed, another user's is not,
// and a sticky folder holds only this user's file.
TEST_F(TrustedFolderTest, AFilePathIsResolvedToItsCheckedFolder) {
  makeFolder(m_root + "/logs", 0700);
  makeFolder(m_root + "/tmp", 01777);
  { std::ofstream(m_root + "/tmp/theirs.log") << "x"; }
  ASSERT_EQ(::chmod((m_root + "/tmp/theirs.log").c_str(), 0644), 0);
  ASSERT_EQ(::chown((m_root + "/tmp/theirs.log").c_str(), kOther, 0), 0);
  makeLink(m_root + "/logs/core.log", m_root + "/mine.log");
  makeLink(m_root + "/logs/core.log", m_root + "/tmp/planted.log", kOther);
  const std::string other = std::to_string(kOther);
  const struct {
    const char* file;
    const char* folder;  // null: refused
    const char* name;
    std::string error;
  } cases[] = {
      {"/logs/core.log", "/logs", "core.log", ""},
      {"/mine.log", "/logs", "core.log", ""},
      {"/tmp/new.log", "/tmp", "new.log", ""},
      {"/tmp/theirs.log", nullptr, nullptr,
       "the log #/tmp/theirs.log cannot be used: #/tmp/theirs.log (mode 0644, owner uid " + other +
           ") is not this user's, in #/tmp (mode 1777, owner root), a folder others may write to"},
      {"/tmp/planted.log", nullptr, nullptr,
       "the log #/tmp/planted.log cannot be used: #/tmp/planted.log (a link, owner uid " + other +
           ") is a link another user made; a link is followed only when root or this user made it"},
      {"/logs", nullptr, nullptr, "the log #/logs cannot be used: #/logs is a folder, not a file"},
      {"/missing/core.log", nullptr, nullptr,
       "the log #/missing/core.log cannot be used: #/missing: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string expected = c.error;
    for (std::size_t at; (at = expected.find('#')) != std::string::npos;) expected.replace(at, 1, m_root);
    TrustedFolder folder;
    std::string name, error;
    const bool opened = TrustedFolder::openFileFolder(m_root + c.file, "log", folder, name, error);
    EXPECT_EQ(opened, c.folder != nullptr) << error;
    EXPECT_EQ(error, expected);
    if (c.folder) {
      EXPECT_EQ(folder.path(), m_root + c.folder);
      EXPECT_EQ(name, c.name);
    }
  }
}

}  // namespace
