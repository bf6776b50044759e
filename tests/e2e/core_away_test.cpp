// halvio-core against the device away from home: the cloud service lists it
// with an address of its home network that nothing here reaches, so the
// program signs in to the peer network and reaches the device only through
// the tunnel to its node (direct, or through the relay); then the node is
// killed. And what the user sees when the peer network refuses the sign-in or
// the node cannot be reached.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "doubles/peernet/peernet_double.h"
#include "e2e/away_device.h"
#include "e2e/core_run.h"
#include "e2e/e2e_test_support.h"
#include "e2e/local_bed.h"
#include "peers/temp_dir.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

// The bed with the away device (its links through the relay or not).
LocalBed::Options awayBed(bool relayed) {
  LocalBed::Options options = testBed();
  options.awayDevice = true;
  options.awayRelayed = relayed;
  return options;
}

// The line of step n ("n. ...") and the indented lines under it.
std::string awayStep(const CoreRunResult& run, int n) {
  const std::string prefix = std::to_string(n) + ". ";
  for (const auto& line : run.lines)
    if (startsWith(line, prefix)) return line;
  return {};
}

std::vector<std::string> awayDetails(const CoreRunResult& run, int n) {
  std::vector<std::string> out;
  bool inside = false;
  for (const auto& line : run.lines) {
    if (startsWith(line, std::to_string(n) + ". ")) {
      inside = true;
    } else if (inside && startsWith(line, "     ")) {
      out.push_back(line.substr(5));
    } else if (inside) {
      break;
    }
  }
  return out;
}

// halvio-core pointed at the away device; the bed kills the node when the
// program waits for the device to be stopped.
CoreRunResult runAgainstAway(LocalBed& bed, bool offlineCheck, const std::vector<std::string>& more = {}) {
  const std::vector<std::string> args =
      LocalBed::withOptions(bed.coreArguments(offlineCheck, LocalBed::Target::kAway), more);
  CoreRunHooks hooks = printing();
  hooks.onWaitingForStop = [&bed](pid_t) {
    bed.killAwayNode();
    return true;
  };
  return runCore(HALVIO_CORE_PROGRAM, args, hooks);
}

struct AwayFlowCase {
  const char* name;
  bool relayed;
  const char* connection;  // how the program names the way it reached the device
};

class CoreAway : public ::testing::TestWithParam<AwayFlowCase> {};

TEST_P(CoreAway, EveryStepGoesThroughTheTunnel) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  const AwayFlowCase& c = GetParam();
  LocalBed bed(awayBed(c.relayed));
  bed.start();
  AwayDevice& away = bed.away();
  // The control server takes 2 s to answer the sign-out at the end: a run
  // that nothing stopped gives it its 5 s, and says it signed out.
  away.control().delayCommand(12, std::chrono::seconds(2));
  CoreRunResult run = runAgainstAway(bed, false);
  const std::string output = joined(run.lines);
  EXPECT_EQ(run.exitCode, 0) << output << joined(run.errorLines) << bed.logs();
  EXPECT_EQ(run.lines.back(), "signed out of the peer network") << output << joined(run.errorLines);

  EXPECT_EQ(awayStep(run, 1), "1. signed in as alice at " + bed.cloudUrl()) << output;
  EXPECT_TRUE(startsWith(peerNetworkOutcome(run.lines), "peer network: signed in at 127.0.0.1:")) << output;
  EXPECT_EQ(awayStep(run, 2), "2. devices: 2") << output;
  const std::vector<std::string> devices = awayDetails(run, 2);
  EXPECT_NE(std::find(devices.begin(), devices.end(),
                      "Away NAS (id halvio-away): service reports online; connection: disconnected  <- this one"),
            devices.end())
      << output;
  EXPECT_EQ(awayStep(run, 3), "3. connected to Away NAS " + std::string(c.connection) + " at " +
                                  away.tunnelAddress() + ", media server found")
      << output;
  ASSERT_EQ(away.linksServed(), 1u) << "one tunnel for every request";
  EXPECT_EQ(away.linkRelayed(0), c.relayed);
  EXPECT_EQ(awayStep(run, 4), "4. shares of Away NAS: Public") << output;

  // The media server is browsed through the tunnel: the subfolder and every
  // media file of the folder are paired with their items.
  const std::string folder = "Holiday 2024/";
  std::size_t files = 0, media = 0;
  for (const auto& sample : away.sampleFiles())
    if (startsWith(sample.path, folder) && sample.path.find('/', folder.size()) == std::string::npos) {
      ++files;
      media += sample.media;
    }
  ASSERT_GT(media, 0u);
  EXPECT_EQ(awayStep(run, 5), "5. folder Public/Holiday 2024: 1 folder, " + std::to_string(files) + " files, " +
                                  std::to_string(media + 1) + " paired with media items")
      << output;

  // The download crossed the tunnel byte for byte.
  const std::string expected = readFile(away.sharePath() + "/Archive/photos-2023.zip");
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(startsWith(awayStep(run, 6), "6. downloaded " + bed.largeFile() + " into the cache: " +
                                               std::to_string(expected.size()) + " bytes"))
      << output;
  ASSERT_EQ(awayDetails(run, 6).size(), 1u) << output;
  const std::string cached = awayDetails(run, 6)[0].substr(std::string("cached at ").size());
  EXPECT_TRUE(startsWith(cached, bed.dataDir(LocalBed::Target::kAway) + "/documents/Cache/smb/halvio-away/")) << cached;
  EXPECT_TRUE(readFile(cached) == expected) << "the cached copy differs from the device's file";
}

INSTANTIATE_TEST_SUITE_P(Links, CoreAway,
                         ::testing::Values(AwayFlowCase{"direct", false, "through the peer-to-peer tunnel"},
                                           AwayFlowCase{"relayed", true, "through the relay server"}),
                         [](const ::testing::TestParamInfo<AwayFlowCase>& p) { return std::string(p.param.name); });

// The node killed once the folder is listed (no download: the case is long
// enough): the catalogue still lists the folder, the device does not answer
// any more, no link is left. Most of its time is the tunnel's: the online
// listing's connection to a device whose link is gone fails after its own
// time limit (15 s).
TEST(CoreAwayKilled, TheFolderIsListedOfflineOnceTheNodeIsKilled) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(awayBed(false));
  bed.start();
  AwayDevice& away = bed.away();
  std::vector<std::string> args = bed.coreArguments(true, LocalBed::Target::kAway);
  const auto download = std::find(args.begin(), args.end(), "--download");
  ASSERT_NE(download, args.end());
  args.erase(download, download + 2);
  CoreRunHooks hooks = printing();
  bool killed = false;
  hooks.onWaitingForStop = [&](pid_t) {
    EXPECT_EQ(away.linksOpen(), 1);
    bed.killAwayNode();
    killed = true;
    return true;
  };
  CoreRunResult run = runCore(HALVIO_CORE_PROGRAM, args, hooks);
  const std::string output = joined(run.lines);
  EXPECT_EQ(run.exitCode, 0) << output << joined(run.errorLines) << bed.logs();
  EXPECT_TRUE(killed);
  EXPECT_FALSE(away.nodeAlive());
  EXPECT_TRUE(startsWith(awayStep(run, 5), "5. folder Public/Holiday 2024: 1 folder, ")) << output;
  EXPECT_TRUE(startsWith(awayStep(run, 6), "6. device stopped; folder Public/Holiday 2024 offline: 6 entries, the "
                                           "same as online"))
      << output;
  ASSERT_EQ(awayDetails(run, 6).size(), 1u) << output;
  EXPECT_TRUE(startsWith(awayDetails(run, 6)[0], "online listing now fails: ")) << output;
  EXPECT_EQ(away.linksOpen(), 0);
}

// The peer network or the node fails: the program says which step failed and
// why, ends with 1, and takes no longer than its time limit allows.
struct AwayFailureCase {
  const char* name;
  void (*fault)(AwayDevice&);
  const char* peerNetwork;  // the sign-in's line about the peer network
  const char* failure;      // the connect step's
  const char* cause = "";   // found in the connect step's line
  std::vector<std::string> more = {};  // options after the bed's own
  // The step's limit: short where the limit is what ends the case, long
  // where a cause must come first on a loaded machine.
  const char* timeout = "5";
};

class CoreAwayFailure : public ::testing::TestWithParam<AwayFailureCase> {};

TEST_P(CoreAwayFailure, EndsWithAClearErrorWithoutHanging) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  const AwayFailureCase& c = GetParam();
  LocalBed bed(awayBed(false));
  bed.start();
  c.fault(bed.away());
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::string> more{"--timeout", c.timeout};
  more.insert(more.end(), c.more.begin(), c.more.end());
  CoreRunResult run = runAgainstAway(bed, false, more);
  const auto took = std::chrono::steady_clock::now() - began;
  const std::string output = joined(run.lines);
  EXPECT_EQ(run.exitCode, 1) << output;
  // No hang: the step's limit and the sign-out's 5 s limit, with room for
  // a loaded machine; a connect that ignored the limit blocked for a minute.
  EXPECT_LT(took, std::chrono::seconds(40)) << output;
  EXPECT_TRUE(startsWith(peerNetworkOutcome(run.lines), c.peerNetwork)) << output;
  EXPECT_TRUE(startsWith(awayStep(run, 3), c.failure)) << output;
  EXPECT_NE(awayStep(run, 3).find(c.cause), std::string::npos) << output;
  EXPECT_EQ(awayStep(run, 4), "") << output;
  // The log, where it is named, is named on the last line: after the peer
  // network's sign-out.
  const auto named = std::find_if(run.lines.begin(), run.lines.end(), [](const std::string& line) {
    return startsWith(line, "the details are in the core's log: ");
  });
  if (named != run.lines.end()) {
    EXPECT_EQ(named + 1, run.lines.end()) << output;
  }
  EXPECT_EQ(bed.away().linksOpen(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CoreAwayFailure,
    ::testing::Values(
        // The account's digest is not the one the password gives.
        AwayFailureCase{"sign_in_refused",
                        [](AwayDevice& away) { away.control().addAccount(away.options().peerUser, "0000"); },
                        "peer network: NOT signed in: the control server 127.0.0.1:",
                        "3. FAILED: connect: Away NAS cannot be reached: it does not answer at its addresses on the "
                        "local network (192.0.2.40: Network is unreachable), and the peer network is not "
                        "signed in (the control server 127.0.0.1:",
                        "wrong user name or password"},
        // The directory's certificate is not signed by the CA the program
        // trusts (here the system's store): an error on the away device,
        // not an empty network list behind a sign-in that passed.
        AwayFailureCase{"directory_certificate_not_trusted", [](AwayDevice&) {},
                        "peer network: NOT signed in: the directory service https://",
                        "3. FAILED: connect: Away NAS cannot be reached: it does not answer at its addresses on the "
                        "local network (192.0.2.40: Network is unreachable), and the peer network is not "
                        "signed in (the directory service https://",
                        "certificate not trusted",
                        {"--peer-ca", "/etc/ssl/certs/ca-certificates.crt"},
                        "20"},
        // Signed in, but no try reaches the node: the step's time limit ends it.
        AwayFailureCase{"node_unreachable", [](AwayDevice& away) { away.makeNodeUnreachable(); },
                        "peer network: signed in",
                        "3. FAILED: connect: Away NAS did not connect within the time limit (5 s; now connecting): "
                        "still waiting for the peer network's tunnel to the device"}),
    [](const ::testing::TestParamInfo<AwayFailureCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace halvio::test
