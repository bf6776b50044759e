// The end of halvio-core after a step gave up on a device that hangs once
// its SMB session is set up (so that it connects): the share list it
// abandoned still waits on the device's task queue. The program
// gives up that list's request (its socket closed) and waits for the work to
// end, which it then does at once: no work is named as still running, and the
// program ends with the run's status and without a sanitizer report (the
// core's log holds the program's standard error).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "e2e/core_run.h"
#include "e2e/e2e_test_support.h"
#include "e2e/local_bed.h"
#include "peers/temp_dir.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

// What a share list that ended logs, however it failed.
constexpr const char* kShareListEnded = ": share list failed: ";
constexpr const char* kSharesGaveUp = "4. FAILED: shares: Home NAS stopped answering: no share list within 2 s";

struct HangCase {
  const char* name;
  // Whether the device stops hanging once the shares step has failed: the
  // abandoned share list then fails by itself (its connections reset).
  bool hangEndsAfterTheStep;
};

TEST(CoreFlowEnd, WorkAbandonedOnAHangingDeviceIsGivenUpAtTheEnd) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed::Options options = testBed();
  options.hangingSmb = true;
  options.hangingSmbAfterSession = true;
  LocalBed bed(options);
  bed.start();
  // In this order: the second case ends the device's hang for good.
  const HangCase cases[] = {
      // The share list's reply would wait as long as the device hangs, up
      // to the SMB client's deadline for a whole reply (15 s from its first
      // read), longer than the program's 10 s wait for the core's work.
      {"the device still hangs at the end", false},
      {"the device stops hanging after the step", true},
  };
  for (const HangCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data("halvio-end");
    std::vector<std::string> args = bed.coreArguments(false);
    args = LocalBed::withOptions(args, {"--data", data.path(), "--timeout", "2"});
    CoreRunHooks hooks = printing();
    hooks.closeInputAfter = [&](const std::string& line, pid_t) {
      if (c.hangEndsAfterTheStep && line == kSharesGaveUp) bed.releaseHangingSmb();
      return false;
    };
    const auto started = std::chrono::steady_clock::now();
    const CoreRunResult run = runCore(HALVIO_CORE_PROGRAM, args, hooks);
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string output = joined(run.lines) + joined(run.errorLines);

    EXPECT_EQ(run.exitCode, 1) << output;
    EXPECT_TRUE(hasLine(run.lines, kSharesGaveUp)) << output;
    EXPECT_FALSE(mentions(run.errorLines, "still run")) << output;
    // Standard error holds the failed step and nothing else: no warning.
    EXPECT_EQ(run.errorLines, std::vector<std::string>{"halvio-core: FAILED: shares: Home NAS stopped answering: no share list within 2 s"})
        << output;
    // The share list logs its end: seen only when the program waited for it.
    const std::string log = readFile(data.path() + "/core.log");
    std::vector<std::string> logLines;
    for (std::size_t at = 0, end; at < log.size(); at = end + 1) {
      end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      logLines.push_back(log.substr(at, end - at));
    }
    EXPECT_TRUE(mentions(logLines, kShareListEnded)) << log;
    EXPECT_FALSE(mentions(logLines, "Sanitizer")) << log;
    EXPECT_FALSE(mentions(logLines, "runtime error")) << log;
    // A bound for a loaded machine; the missing warning above is what shows
    // that the program did not wait for the hang.
    EXPECT_LT(took, std::chrono::seconds(14)) << output;
  }
}

}  // namespace
}  // namespace halvio::test
