// One process at a time per data folder.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <string>

#include "app/core/data_folder_lock.h"
#include "peers/temp_dir.h"
#include "platform/trusted_folder.h"

namespace {

using halvio::test::readFile;
using halvio::test::TempDir;
using halvio::test::writeFile;

// The data folder as the programs check it before they lock it.
halvio::TrustedFolder checked(const std::string& path) {
  halvio::TrustedFolder folder;
  std::string error;
  EXPECT_TRUE(halvio::TrustedFolder::open(path, "data folder", halvio::TrustedFolder::Missing::kRefuse, folder, error))
      << error;
  return folder;
}

TEST(DataFolderLock, ASecondHolderIsRefusedNamingTheFolderAndTheHolder) {
  TempDir dir("halvio-lock");
  const halvio::TrustedFolder folder = checked(dir.path());
  auto first = std::make_unique<DataFolderLock>(folder, dir.path());
  try {
    DataFolderLock second(folder, dir.path());
    FAIL() << "two holders of one data folder";
  } catch (const DataFolderLock::Busy& e) {
    EXPECT_EQ(std::string(e.what()), "the data folder " + dir.path() + " is in use by another process (pid " +
                                         std::to_string(::getpid()) + "); one process at a time may use it");
  }
  // Released with its holder; the next one takes it.
  first.reset();
  EXPECT_NO_THROW(DataFolderLock again(folder, dir.path()));
}

// The kernel releases the lock of a process that ends without cleaning up.
TEST(DataFolderLock, ALockOfAKilledProcessIsReleased) {
  TempDir dir("halvio-lock");
  const halvio::TrustedFolder folder = checked(dir.path());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DataFolderLock held(folder, dir.path());
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_THROW(DataFolderLock busy(folder, dir.path()), DataFolderLock::Busy);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_NO_THROW(DataFolderLock after(folder, dir.path()));
  ::close(ready[0]);
  ::close(ready[1]);
}

// The lock file is opened from the folder's descriptor: a folder or a link
// in its place (never followed) is an error naming the file, not a busy
// folder.
TEST(DataFolderLock, AFolderThatCannotHoldTheLockFileIsAnError) {
  TempDir dir("halvio-lock");
  const std::string victim = dir.path() + "/victim";
  writeFile(victim, "kept\n", 0600);
  const struct {
    const char* what;
    std::string data;
    std::function<void(const std::string& lock)> arrange;
    std::string cause;
  } cases[] = {
      {"a folder in its place", dir.path() + "/with-folder",
       [](const std::string& lock) { ::mkdir(lock.c_str(), 0700); }, "Is a directory"},
      {"a link in its place", dir.path() + "/with-link",
       [&](const std::string& lock) { ASSERT_EQ(::symlink(victim.c_str(), lock.c_str()), 0); },
       "a link stands in its place; the data folder's own files are never reached through one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::mkdir(c.data.c_str(), 0700);
    c.arrange(c.data + "/halvio.lock");
    const halvio::TrustedFolder folder = checked(c.data);
    try {
      DataFolderLock lock(folder, c.data);
      FAIL() << "locked a folder that cannot hold the lock file";
    } catch (const DataFolderLock::Busy&) {
      FAIL() << "reported as busy";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot open the lock file " + c.data + "/halvio.lock: " + c.cause);
    }
  }
  EXPECT_EQ(readFile(victim), "kept\n");
}

}  // namespace
