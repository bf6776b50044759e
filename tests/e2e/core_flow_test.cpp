// The core end to end, as scripts/run drives it: halvio-core against the whole
// local test bed (cloud account service double, the device's HTTP side, a real
// smbd and minidlna over the same files), checked step by step.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "doubles/cloud/test_pki.h"
#include "e2e/core_run.h"
#include "e2e/local_bed.h"
#include "peers/child_process.h"
#include "peers/temp_dir.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The numbered line of step n ("n. ..."), or empty.
std::string stepLine(const CoreRunResult& run, int n) {
  const std::string prefix = std::to_string(n) + ". ";
  for (const auto& line : run.lines)
    if (line.compare(0, prefix.size(), prefix) == 0) return line;
  return {};
}

// The indented lines under step n.
std::vector<std::string> details(const CoreRunResult& run, int n) {
  std::vector<std::string> out;
  bool inside = false;
  const std::string prefix = std::to_string(n) + ". ";
  for (const auto& line : run.lines) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      inside = true;
    } else if (inside && line.compare(0, 5, "     ") == 0) {
      out.push_back(line.substr(5));
    } else if (inside) {
      break;
    }
  }
  return out;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

CoreRunResult runAgainst(LocalBed& bed, std::vector<std::string> args, bool* deviceStopped = nullptr) {
  args.insert(args.end(), {"--timeout", "120"});
  return runCore(
      HALVIO_CORE_PROGRAM, args, [](const std::string& line) { std::cout << "  | " << line << "\n"; },
      [&bed, deviceStopped] {
        bed.stopDevice();
        if (deviceStopped) *deviceStopped = true;
      });
}

TEST(CoreFlow, EveryStepWorksAgainstTheLocalBed) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed;
  bed.start();
  bool stopped = false;
  CoreRunResult run = runAgainst(bed, bed.coreArguments(), &stopped);
  const std::string output = joined(run.lines);
  EXPECT_EQ(run.exitCode, 0) << output << bed.logs();

  EXPECT_EQ(stepLine(run, 1), "1. signed in as alice at " + bed.cloudUrl()) << output;
  EXPECT_EQ(stepLine(run, 2), "2. devices: 1") << output;
  ASSERT_EQ(details(run, 2).size(), 1u) << output;
  EXPECT_TRUE(startsWith(details(run, 2)[0], "Home NAS (id halvio-nas): ")) << output;
  EXPECT_EQ(stepLine(run, 3),
            "3. connected to Home NAS over the local network (LAN) at 127.0.0.2, media server found")
      << output;
  EXPECT_EQ(stepLine(run, 4), "4. shares of Home NAS: Public") << output;

  // The folder: its subfolder first, then every sample file directly in it
  // with its size; the subfolder and the media files paired with their
  // media-server objects (titled by name, or by name without extension).
  const std::string folder = "Holiday 2024/";
  std::vector<LocalBed::SampleFile> inFolder;
  for (const auto& sample : bed.sampleFiles())
    if (startsWith(sample.path, folder) && sample.path.find('/', folder.size()) == std::string::npos)
      inFolder.push_back(sample);
  const auto media = std::count_if(inFolder.begin(), inFolder.end(), [](const auto& s) { return s.media; });
  EXPECT_EQ(stepLine(run, 5), "5. folder Public/Holiday 2024: 1 folder, " + std::to_string(inFolder.size()) +
                                  " files, " + std::to_string(media + 1) + " paired with media items")
      << output;
  std::vector<std::string> listed = details(run, 5);
  ASSERT_EQ(listed.size(), inFolder.size() + 1) << output;
  EXPECT_EQ(listed[0], "Day trips/  media: \"Day trips\"") << output;
  for (const auto& sample : inFolder) {
    const std::string name = sample.path.substr(folder.size());
    auto line = std::find_if(listed.begin(), listed.end(), [&](const std::string& l) {
      return startsWith(l, name + "  " + std::to_string(sample.size) + " bytes");
    });
    ASSERT_NE(line, listed.end()) << name << " not listed with its size\n" << output;
    const std::string stem = name.substr(0, name.rfind('.'));
    EXPECT_EQ(line->find("media: \"" + stem + "\"") != std::string::npos, sample.media) << *line;
  }

  // The download: the cached copy holds the share's bytes.
  const std::string large = bed.largeFile().substr(bed.options().share.size() + 1);
  const std::string expected = readFile(bed.sharePath() + "/" + large);
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(startsWith(stepLine(run, 6), "6. downloaded " + bed.largeFile() + " into the cache: " +
                                               std::to_string(expected.size()) + " bytes"))
      << output;
  ASSERT_EQ(details(run, 6).size(), 1u) << output;
  const std::string cached = details(run, 6)[0].substr(std::string("cached at ").size());
  EXPECT_TRUE(startsWith(cached, bed.dataDir() + "/")) << cached;
  EXPECT_TRUE(readFile(cached) == expected) << "the cached copy differs from the device's file";

  // Offline: the device really is gone, the catalogue still lists the folder.
  EXPECT_TRUE(stopped);
  EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), kStopDevicePrompt), run.lines.end());
  EXPECT_FALSE(bed.deviceRunning());
  EXPECT_EQ(stepLine(run, 7),
            "7. device stopped; folder Public/Holiday 2024 offline: " + std::to_string(inFolder.size() + 1) +
                " entries, the same as online; the download is still in the cache")
      << output;
  ASSERT_EQ(details(run, 7).size(), 1u) << output;
  EXPECT_TRUE(startsWith(details(run, 7)[0], "online listing now fails: ")) << output;
  EXPECT_EQ(stepLine(run, 8), "") << output;
}

// The program stops at the first step that fails, names it and exits 1.
TEST(CoreFlow, StopsAtTheFirstFailingStep) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  struct Case {
    const char* name;
    std::vector<std::string> replace;  // option, value
    int failingStep;
    std::string failure;
    std::string cause = {};  // shown in the log lines printed under the failure
  };
  LocalBed bed;
  bed.start();
  // A CA the service's certificate does not come from: the sign-in must not
  // trust the service.
  TempDir otherPki("halvio-pki");
  TestCa otherCa(otherPki.path(), "other");
  const Case cases[] = {
      {"wrong password", {"--password", "not-the-password"}, 1, "1. FAILED: sign in: ", "401"},
      {"service certificate from another CA",
       {"--ca", otherCa.caFile()},
       1,
       "1. FAILED: sign in: ",
       "certificate"},
      {"no service at the address", {"--cloud", "https://127.0.0.1:9"}, 1, "1. FAILED: sign in: ", "refused"},
      {"unknown device",
       {"--device", "Garage NAS"},
       2,
       "2. FAILED: devices: no device called \"Garage NAS\" (the account has: Home NAS)"},
      {"cellular network: no local network and no tunnel",
       {"--connection-type", "cellular"},
       3,
       "3. FAILED: connect: Home NAS did not connect"},
      {"missing folder",
       {"--folder", "Public/Holiday 2023"},
       5,
       "5. FAILED: folder listing: \"Public\" has no folder \"Holiday 2023\""},
      {"missing share",
       {"--folder", "Private/Holiday 2024"},
       5,
       "5. FAILED: folder listing: Home NAS has no share \"Private\""},
      {"missing file",
       {"--download", "Public/Archive/photos-2022.zip"},
       6,
       "6. FAILED: download: \"Public/Archive\" has no file \"photos-2022.zip\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = bed.coreArguments();
    auto option = std::find(args.begin(), args.end(), c.replace[0]);
    ASSERT_NE(option, args.end());
    *(option + 1) = c.replace[1];
    // Each run starts from an empty data folder of its own.
    TempDir data("halvio-e2e");
    *(std::find(args.begin(), args.end(), "--data") + 1) = data.path();
    args.erase(std::remove(args.begin(), args.end(), std::string("--offline-check")), args.end());
    CoreRunResult run = runAgainst(bed, args);
    const std::string output = joined(run.lines);
    EXPECT_EQ(run.exitCode, 1) << output;
    for (int step = 1; step < c.failingStep; ++step)
      EXPECT_TRUE(startsWith(stepLine(run, step), std::to_string(step) + ". ") &&
                  stepLine(run, step).find("FAILED") == std::string::npos)
          << output;
    EXPECT_TRUE(startsWith(stepLine(run, c.failingStep), c.failure)) << output;
    EXPECT_EQ(stepLine(run, c.failingStep + 1), "") << output;
    EXPECT_NE(output.find(c.cause), std::string::npos) << output;
  }
}

// Usage errors end the program before it does anything, with status 2.
TEST(CoreFlow, RefusesIncompleteOptions) {
  TempDir data("halvio-e2e");
  const std::vector<std::string> complete = {
      "--cloud", "https://127.0.0.1:8443", "--ca", "/nonexistent", "--user",   "alice", "--password",
      "pw",      "--connection-type",      "wifi", "--data",       data.path()};
  for (const char* option : {"--cloud", "--user", "--data", "--connection-type"}) {
    SCOPED_TRACE(option);
    std::vector<std::string> args = complete;
    auto it = std::find(args.begin(), args.end(), option);
    args.erase(it, it + 2);
    CommandResult run = runCommand([&] {
      std::vector<std::string> argv{HALVIO_CORE_PROGRAM};
      argv.insert(argv.end(), args.begin(), args.end());
      return argv;
    }());
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find(std::string("missing ") + option), std::string::npos) << run.output;
  }
  std::vector<std::string> badType = complete;
  *(std::find(badType.begin(), badType.end(), "--connection-type") + 1) = "ethernet";
  badType.insert(badType.begin(), HALVIO_CORE_PROGRAM);
  CommandResult run = runCommand(badType);
  EXPECT_EQ(run.exitCode, 2) << run.output;
  EXPECT_NE(run.output.find("--connection-type must be wifi, cellular or none"), std::string::npos)
      << run.output;
}

}  // namespace
}  // namespace halvio::test
