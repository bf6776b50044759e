// The GUI stall bench (bench/gui-stalls) cleans up after itself: once a run
// has ended (at its end, or stopped by Ctrl-C or SIGTERM), none of the
// servers its test bed started (smbd with samba-dcerpcd and its workers,
// minidlna) still runs and none of its temporary folders is left. The run
// gets a temporary folder of its own (TMPDIR, a folder of the test), so that
// what it leaves is told apart from what parallel tests make; its processes
// are found by those folders' paths in their arguments. (Not a folder bound
// over /tmp: the build, and so the program, may live under /tmp itself.)
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "peers/child_process.h"
#include "peers/temp_dir.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

namespace fs = boost::filesystem;

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  boost::system::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

#ifdef HALVIO_GUI_STALLS
// The bench program run as bench/gui-stalls runs it, in a private network
// namespace, with TMPDIR a folder of the test (tmp). Sends stopSignal
// (unless 0) once the bed is up; every folder the run made in tmp, seen while
// it ran, goes into made. Its output; status: its wait status.
std::string runGuiStalls(const std::string& tmp, const std::vector<std::string>& options, int stopSignal,
                         std::set<std::string>& made, int& status) {
  TempDir out("halvio-stalls-out");
  std::vector<std::string> argv{"unshare", "--net", "--", "sh", "-c", "ip link set lo up && exec \"$@\"", "sh", "env",
                                "TMPDIR=" + tmp, "QT_QPA_PLATFORM=offscreen", HALVIO_GUI_STALLS};
  argv.insert(argv.end(), options.begin(), options.end());
  ChildProcess bench(argv, out.path() + "/bench.out");
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  bool signalled = stopSignal == 0;
  while (bench.running() && std::chrono::steady_clock::now() < limit) {
    for (const std::string& name : namesIn(tmp)) made.insert(name);
    if (!signalled && readFile(out.path() + "/bench.out").find("bed: ") != std::string::npos) {
      ::kill(bench.pid(), stopSignal);
      signalled = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  status = bench.running() ? bench.kill() : bench.status();
  return readFile(out.path() + "/bench.out");
}
#endif

TEST(GuiStallsBench, ARunLeavesNoServerAndNoFolderBehind) {
#ifndef HALVIO_GUI_STALLS
  GTEST_SKIP() << "the bench is built only with the application and the test bed";
#else
  HALVIO_REQUIRE_PRIVATE_NETWORK();  // root: namespaces and smbd's port
  const std::vector<std::string> shortRun{"--files", "20", "--thumbnail-seconds", "5", "--pictures", "1",
                                          "--turns", "1"};
  // Long enough in any build for the signal to come while it works.
  const std::vector<std::string> longRun{"--files", "20", "--thumbnail-seconds", "5", "--pictures", "5",
                                         "--turns", "40"};
  const struct {
    const char* what;
    int signal;
  } cases[] = {{"to its end", 0}, {"stopped by SIGINT (Ctrl-C)", SIGINT}, {"stopped by SIGTERM", SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp("halvio-stalls-tmp");
    std::set<std::string> made;
    int status = 0;
    const std::string output = runGuiStalls(tmp.path(), c.signal ? longRun : shortRun, c.signal, made, status);
    // Killed by the signal, it would have left everything: no exit of its own.
    EXPECT_TRUE(WIFEXITED(status)) << output;
    const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    EXPECT_NE(output.find("bed: 20 pictures indexed"), std::string::npos) << output;
    if (c.signal != 0) {
      EXPECT_EQ(exitStatus, 128 + c.signal) << output;
      EXPECT_NE(output.find("gui_stalls: stopping"), std::string::npos) << output;
    } else {
      // A missed verdict (a loaded machine) is no fault here.
      EXPECT_LE(exitStatus, 1) << output;
    }
    // The poll saw the bed's folders: the check below has something to look for.
    bool smbdSeen = false;
    for (const std::string& name : made) smbdSeen = smbdSeen || name.rfind("halvio-smbd-", 0) == 0;
    EXPECT_TRUE(smbdSeen) << ::testing::PrintToString(made);

    std::vector<std::string> running;
    for (const std::string& name : made) {
      const std::string needle = tmp.path() + "/" + name + "/";
      if (!processesWithArgument(needle).empty()) {
        running.push_back(name);
        stopProcessesWithArgument(needle, std::chrono::seconds(2));
      }
    }
    EXPECT_TRUE(running.empty()) << "still running with arguments in: " << ::testing::PrintToString(running);
    EXPECT_TRUE(namesIn(tmp.path()).empty()) << "left: " << ::testing::PrintToString(namesIn(tmp.path()));
  }
#endif
}

}  // namespace
}  // namespace halvio::test
