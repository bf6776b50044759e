// halvio-core against a cloud service that accepts the connection and never
// answers: the sign-in ends at the run's time limit (--timeout, here shorter
// than the cloud client's own 15 s) and names the service as silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cloud/cloud_test_support.h"
#include "e2e/core_run.h"
#include "peers/temp_dir.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

TEST(CoreCloudTimeLimit, ASilentServiceEndsTheSignInAtTheRunsLimit) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  SilentService silent;
  TempDir data("halvio-core-silent");
  TestCa ca{data.path()};
  const std::vector<std::string> args = {"--cloud", silent.baseUrl(), "--ca", ca.caFile(), "--user", "alice",
                                         "--password", "secret", "--data", data.path() + "/data", "--timeout",
                                         "2", "--connection-type", "cellular"};
  const auto started = std::chrono::steady_clock::now();
  const CoreRunResult run = runCore(HALVIO_CORE_PROGRAM, args, CoreRunHooks());
  const auto took = std::chrono::steady_clock::now() - started;
  std::string output;
  for (const std::string& line : run.lines) output += line + "\n";

  EXPECT_EQ(run.exitCode, 1) << output;
  const std::string failed = "1. FAILED: sign in: the cloud service at 127.0.0.1:" +
                             std::to_string(silent.server.port()) + " did not answer within 2 s";
  EXPECT_TRUE(std::any_of(run.lines.begin(), run.lines.end(),
                          [&](const std::string& line) { return line.rfind(failed, 0) == 0; }))
      << output;
  // The Model's internal codes are for the log, not for the user's line; the
  // failure shows on standard error too (the steps may go to a file).
  for (const std::string& line : run.lines) {
    if (line.rfind("1. FAILED", 0) != 0) continue;
    EXPECT_EQ(line.find("error type"), std::string::npos) << line;
    EXPECT_EQ(line.find("Model state"), std::string::npos) << line;
  }
  const std::string onErrors =
      "halvio-core: FAILED: sign in: the cloud service at 127.0.0.1:" + std::to_string(silent.server.port()) +
      " did not answer within 2 s";
  EXPECT_TRUE(std::any_of(run.errorLines.begin(), run.errorLines.end(), [&](const std::string& line) {
    return line.rfind(onErrors, 0) == 0;
  })) << output;
  // At the limit, not at the cloud client's own 15 s; the bound leaves room
  // for a loaded machine.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(12)) << output;
}

}  // namespace
}  // namespace halvio::test
