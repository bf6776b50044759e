// halvio-core against a cloud service that accepts the connection and never
// answers: the sign-in ends at the run's time limit (--timeout, here shorter
// than the cloud client's own 15 s) and names the service as silent; a stop
// (SIGINT, SIGTERM) during that wait ends the run at once.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_test_support.h"
#include "e2e/core_run.h"
#include "peers/temp_dir.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

// halvio-core's options for a sign-in to the silent service with the limit
// given, its data in a folder of data.
std::vector<std::string> signInArguments(const SilentService& silent, const TestCa& ca, const TempDir& data,
                                         const char* timeout) {
  return {"--cloud",  silent.baseUrl(), "--ca",     ca.caFile(), "--user",    "alice",
          "--password", "secret",       "--data",   data.path() + "/data", "--timeout", timeout,
          "--connection-type", "cellular"};
}

TEST(CoreCloudTimeLimit, ASilentServiceEndsTheSignInAtTheRunsLimit) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  SilentService silent;
  TempDir data("halvio-core-silent");
  TestCa ca{data.path()};
  const std::vector<std::string> args = signInArguments(silent, ca, data, "2");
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

TEST(CoreCloudTimeLimit, AStopDuringASilentSignInEndsTheRunAtOnce) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  struct StopCase {
    int signal;
    const char* name;
  };
  for (const StopCase& c : {StopCase{SIGINT, "SIGINT"}, StopCase{SIGTERM, "SIGTERM"}}) {
    SCOPED_TRACE(c.name);
    SilentService silent;
    TempDir data("halvio-core-silent-stop");
    TestCa ca{data.path()};
    // A limit far longer than the wait before the signal: the request is in
    // flight when the signal comes.
    const std::vector<std::string> args = signInArguments(silent, ca, data, "30");
    // The signal goes once the service has the sign-in's connection, as it
    // happens: never into an earlier step on a slow machine.
    std::thread signaller;
    std::chrono::steady_clock::time_point signalledAt{};
    CoreRunHooks hooks;
    hooks.onStart = [&](pid_t pid) {
      signaller = std::thread([&, pid] {
        if (!silent.waitForConnection(std::chrono::seconds(60))) return;
        signalledAt = std::chrono::steady_clock::now();
        ::kill(pid, c.signal);  // the run waits for the silent service: not reaped yet
      });
    };
    const CoreRunResult run = runCore(HALVIO_CORE_PROGRAM, args, hooks);
    signaller.join();
    std::string output;
    for (const std::string& line : run.lines) output += line + "\n";

    EXPECT_EQ(run.exitCode, 128 + c.signal) << output;
    EXPECT_NE(output.find(std::string("1. FAILED: sign in: stopped by ") + c.name), std::string::npos) << output;
    // At once, not at the service's time limit (the bound leaves room for a
    // loaded machine; the request used to run on for the client's 15 s).
    ASSERT_NE(signalledAt, std::chrono::steady_clock::time_point{}) << output;
    EXPECT_LT(run.endedAt - signalledAt, std::chrono::seconds(6)) << output;
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(run.endedAt - signalledAt);
    std::cout << c.name << ": ended " << after.count() << " ms after the signal\n";
  }
}

}  // namespace
}  // namespace halvio::test
