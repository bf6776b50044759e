// A program started for a test does not outlive the thread that started it,
// so a test program that aborts (no destructor runs) leaves no server behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <thread>

#include "peers/child_process.h"
#include "peers/temp_dir.h"

namespace halvio::test {
namespace {

TEST(ChildProcess, EndsWithTheThreadThatStartedItThoughItsOwnerNeverStopsIt) {
  TempDir dir("halvio-child");
  const std::string ready = dir.path() + "/ready";
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  std::unique_ptr<ChildProcess> child;
  // The owner outlives the thread and is never asked to stop the child. The
  // thread ends only once the child runs its own program (what it is sent
  // when its starter ends is set before that), told by a line on a FIFO.
  std::thread starter([&child, &ready] {
    child = std::make_unique<ChildProcess>(
        std::vector<std::string>{"sh", "-c", "echo ready > \"$0\"; exec sleep 600", ready}, "");
    std::ifstream line(ready);
    std::string word;
    line >> word;
  });
  starter.join();
  ASSERT_TRUE(child);
  // Bounded so that a failure ends; the child ends at once when it works.
  ASSERT_TRUE(child->waitFor(std::chrono::seconds(60))) << "still running after its starter ended";
  EXPECT_TRUE(WIFSIGNALED(child->status()));
  EXPECT_EQ(WTERMSIG(child->status()), SIGTERM);
}

// One started on the test's own thread runs until its owner stops it.
TEST(ChildProcess, RunsUntilItsOwnerStopsIt) {
  ChildProcess child({"sleep", "600"}, "");
  EXPECT_FALSE(child.waitFor(std::chrono::milliseconds(200)));
  const int status = child.stop(std::chrono::seconds(5));
  EXPECT_TRUE(WIFSIGNALED(status));
}

}  // namespace
}  // namespace halvio::test
