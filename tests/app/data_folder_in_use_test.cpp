// One program per data folder, with the real programs: the application
// (offscreen) and halvio-core on one folder, in both orders. The second ends
// at once, naming the folder and the first one's pid, and touches nothing:
// a file the first one's cache does not list (as its partial download
// would be) survives, where a start of the second one's file cache would
// delete it.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/core_run.h"
#include "e2e/local_bed.h"
#include "peers/child_process.h"
#include "peers/temp_dir.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

namespace fs = boost::filesystem;

// The application on the data folder home, as a user starts it: no tour,
// nobody signed in, its single-instance socket and settings inside home.
std::vector<std::string> applicationOn(const std::string& home) {
  return {"env",
          "QT_QPA_PLATFORM=offscreen",
          "HALVIO_HOME=" + home,
          "HOME=" + home,
          "XDG_RUNTIME_DIR=" + home,
          "XDG_CONFIG_HOME=" + home + "/.config",
          HALVIO_APP_PROGRAM};
}

std::vector<std::string> coreArgumentsOn(const LocalBed& bed, const std::string& data, bool offlineCheck) {
  std::vector<std::string> args = bed.coreArguments(offlineCheck);
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--data") args[i + 1] = data;
  args.insert(args.end(), {"--timeout", "120"});
  return args;
}

// Lays a file the running program's file cache does not list into its
// folder, once that cache has started (its index is written then): a partial
// file it did not register, which a start of another file cache on the
// folder would take for one a run left, and delete.
std::string plantUnlistedCacheFile(const std::string& data) {
  const std::string cache = data + "/documents/Cache";
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!fs::exists(cache + "/.meta.cache") && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(cache + "/.meta.cache")) << "the first program's file cache did not start";
  fs::create_directories(cache + "/.partial");
  const std::string marker = cache + "/.partial/part-by-the-first";
  writeFile(marker, "the first program's partial download", 0600);
  return marker;
}

std::string inUseBy(const std::string& program, const std::string& data, pid_t holder) {
  return program + ": the data folder " + data + " is in use by another process (pid " + std::to_string(holder) +
         ")";
}

TEST(DataFolderInUse, TheSecondProgramOnAFolderEndsAtOnceAndTouchesNothing) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed::Options small;
  small.largeFileMegabytes = 1;
  LocalBed bed(small);
  bed.start();

  {
    SCOPED_TRACE("the application first, halvio-core second");
    TempDir home("halvio-app-first");
    ChildProcess application(applicationOn(home.path()), home.path() + "/application.out");
    const std::string marker = plantUnlistedCacheFile(home.path());
    std::vector<std::string> core{HALVIO_CORE_PROGRAM};
    for (const std::string& arg : coreArgumentsOn(bed, home.path(), false)) core.push_back(arg);
    const CommandResult second = runCommand(core, "", std::chrono::seconds(120));
    EXPECT_EQ(second.exitCode, 2) << second.output;
    EXPECT_NE(second.output.find(inUseBy("halvio-core", home.path(), application.pid())), std::string::npos)
        << second.output;
    EXPECT_TRUE(fs::exists(marker)) << "halvio-core started the application's file cache";
    EXPECT_FALSE(fs::exists(home.path() + "/core.log")) << "halvio-core wrote its log into the folder";
    EXPECT_TRUE(application.running()) << readFile(home.path() + "/application.out");
    application.stop(std::chrono::seconds(10));
  }

  {
    SCOPED_TRACE("halvio-core first, the application second");
    TempDir data("halvio-core-first");
    CommandResult second;
    std::string marker;
    CoreRunHooks hooks;
    // The core has signed in, downloaded into its cache and waits: the
    // application comes now.
    hooks.onWaitingForStop = [&](pid_t core) {
      marker = plantUnlistedCacheFile(data.path());
      second = runCommandWithEnv(applicationOn(data.path()), {}, "", std::chrono::seconds(60));
      EXPECT_FALSE(second.timedOut) << "the application went on";
      EXPECT_EQ(second.exitCode, 2) << second.output;
      EXPECT_NE(second.output.find(inUseBy("halvio", data.path(), core)), std::string::npos) << second.output;
      EXPECT_TRUE(fs::exists(marker)) << "the application started halvio-core's file cache";
      bed.stopDevice();
      return true;
    };
    const CoreRunResult first = runCore(HALVIO_CORE_PROGRAM, coreArgumentsOn(bed, data.path(), true), hooks);
    EXPECT_EQ(first.exitCode, 0);
    EXPECT_FALSE(marker.empty()) << "halvio-core did not come to its wait";
  }
}

}  // namespace
}  // namespace halvio::test
