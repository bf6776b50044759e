// A stop request (SIGINT/SIGTERM in halvio-core) while the download runs:
// the download is cancelled, the run ends with 128 + the signal, and the
// cache keeps neither an entry nor any part of the file. Driven inside the
// test process, so that the stop comes exactly while bytes arrive.
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/core/core_flow.h"
#include "app/core/core_options.h"
#include "app/core/core_password.h"
#include "app/core/step_report.h"
#include "app/core/stop_request.h"
#include "e2e/local_bed.h"
#include "model/file_cache.h"
#include "model/transfer_manager.h"
#include "platform/paths.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

namespace fs = boost::filesystem;

TEST(CoreFlowCancel, AStopDuringTheDownloadCancelsItAndLeavesNoPartialFile) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed::Options small;
  small.largeFileMegabytes = 8;
  LocalBed bed(small);
  bed.start();
  std::vector<std::string> args = bed.coreArguments(false);
  std::vector<const char*> argv{"halvio-core"};
  for (const auto& a : args) argv.push_back(a.c_str());
  CoreOptions options;
  std::string error;
  ASSERT_EQ(parseCoreOptions(static_cast<int>(argv.size()), argv.data(), options, error), CoreCommand::Run) << error;
  std::istringstream noInput;
  ASSERT_TRUE(readCorePassword(options, noInput, -1, error)) << error;
  fs::create_directories(options.dataDir);
  ::setenv("HALVIO_HOME", options.dataDir.c_str(), 1);

  // The flow sets the cache up with these same arguments; done here first so
  // that the test can watch the download.
  FileCache::instance(halvio::fileCacheDirectory().c_str(), 1024);
  StopRequest stop;
  std::string cancelledUrl;
  std::uint64_t bytesAtStop = 0;
  boost::signals2::scoped_connection progress = TransferManager::instance().downloadProgress.connect(
      [&](const std::string& url, std::uint64_t done, std::uint64_t) {
        if (!stop.requested()) {
          cancelledUrl = url;
          bytesAtStop = done;
          stop.request(SIGINT);
        }
        return true;
      });

  std::ostringstream out, warnings;
  StepReport report(out, warnings);
  int rc = 0;
  {
    CoreFlow flow(options, report, noInput, false, stop);
    rc = flow.run();
  }
  std::cout << out.str();
  EXPECT_EQ(rc, 128 + SIGINT) << out.str();
  // Stopped, and which file of which device the stop broke off.
  EXPECT_NE(out.str().find("6. FAILED: download: \"" + bed.largeFile() +
                           "\" could not be downloaded from Home NAS: stopped by SIGINT"),
            std::string::npos)
      << out.str();
  ASSERT_FALSE(cancelledUrl.empty());
  EXPECT_LT(bytesAtStop, std::uint64_t(bed.options().largeFileMegabytes) << 20);

  // Nothing of the file is left, under any name.
  TransferManager& transfers = TransferManager::instance();
  EXPECT_FALSE(transfers.isDownloaded(cancelledUrl));
  EXPECT_FALSE(fs::exists(transfers.localPath(cancelledUrl)));
  for (fs::recursive_directory_iterator it(halvio::fileCacheDirectory()), end; it != end; ++it)
    EXPECT_EQ(it->path().filename().string().find("photos-2023"), std::string::npos) << it->path();
}

}  // namespace
}  // namespace halvio::test
