// One process at a time per data folder.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "app/core/data_folder_lock.h"
#include "peers/temp_dir.h"

namespace {

using halvio::test::TempDir;

TEST(DataFolderLock, ASecondHolderIsRefusedNamingTheFolderAndTheHolder) {
  TempDir dir("halvio-lock");
  auto first = std::make_unique<DataFolderLock>(dir.path());
  try {
    DataFolderLock second(dir.path());
    FAIL() << "two holders of one data folder";
  } catch (const DataFolderLock::Busy& e) {
    EXPECT_EQ(std::string(e.what()), "the data folder " + dir.path() + " is in use by another process (pid " +
                                         std::to_string(::getpid()) + "); one process at a time may use it");
  }
  // Released with its holder; the next one takes it.
  first.reset();
  EXPECT_NO_THROW(DataFolderLock again(dir.path()));
}

// The kernel releases the lock of a process that ends without cleaning up.
TEST(DataFolderLock, ALockOfAKilledProcessIsReleased) {
  TempDir dir("halvio-lock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DataFolderLock held(dir.path());
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_THROW(DataFolderLock busy(dir.path()), DataFolderLock::Busy);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_NO_THROW(DataFolderLock after(dir.path()));
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(DataFolderLock, AFolderThatCannotHoldTheLockFileIsAnError) {
  TempDir dir("halvio-lock");
  try {
    DataFolderLock lock(dir.path() + "/missing");
    FAIL() << "locked a folder that does not exist";
  } catch (const DataFolderLock::Busy&) {
    FAIL() << "reported as busy";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot open the lock file " + dir.path() + "/missing/halvio.lock"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
