// halvio-core on a data folder whose disk is full: what cannot be stored is a
// warning naming the folder, the steps go on and the run ends with 3; and the
// core's log names the real cause of each store that failed (never a foreign
// key's refusal for a row whose parent could not be stored). The data folder
// is a small tmpfs mounted in a mount namespace of the program's own (one
// shell runs the program there, so that two runs see the same folder), the
// rest of the bed (cloud service double, real smbd) as for every core test.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "e2e/core_run.h"
#include "e2e/e2e_test_support.h"
#include "e2e/local_bed.h"
#include "peers/temp_dir.h"
#include "support/netns.h"

namespace halvio::test {
namespace {
namespace full_disk {  // the test programs are built as one unit

namespace fs = boost::filesystem;

// The bed's arguments without its folder, download and media check, with
// these in their place: a folder of the sample share and, when given, one
// of its files to download.
std::vector<std::string> coreArguments(const LocalBed& bed, const std::string& data, const std::string& download) {
  const std::vector<std::string> all = bed.coreArguments(false);
  std::vector<std::string> args;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == "--expect-media") continue;
    if (all[i] == "--data" || all[i] == "--folder" || all[i] == "--download") {
      ++i;
      continue;
    }
    args.push_back(all[i]);
  }
  args.insert(args.end(), {"--data", data, "--folder", "Public/Documents", "--timeout", "20"});
  if (!download.empty()) args.insert(args.end(), {"--download", download});
  return args;
}

// What one shell printed: the runs of halvio-core, each ended by the line
// "== run ended: STATUS", and the core's log copied out of the folder.
struct Runs {
  std::vector<std::vector<std::string>> lines;  // standard output and error of each run
  std::vector<int> status;
  bool mounted = true;
};

// Mounts a tmpfs of size on folder in a mount namespace of its own and runs
// halvio-core there `runs` times; between the runs the folder's disk is
// filled up. The log is copied to logCopy before the mount goes.
Runs runOnSmallDisk(const LocalBed& bed, const std::string& folder, const char* size, int runs,
                    const std::string& download, const std::string& logCopy) {
  const std::string script =
      "mount -t tmpfs -o mode=0700,size=" + std::string(size) +
      " tmpfs \"$1\" || { echo '== no mount'; exit 0; }\n"
      "data=$1; log=$2; runs=$3; shift 3\n"
      "i=0\n"
      "while [ $i -lt $runs ]; do\n"
      "  if [ $i -gt 0 ]; then dd if=/dev/zero of=\"$data/filler\" bs=1k 2>/dev/null; fi\n"
      "  \"$@\" 2>&1; echo \"== run ended: $?\"\n"
      "  i=$((i + 1))\n"
      "done\n"
      "cp \"$data/core.log\" \"$log\"\n";
  std::vector<std::string> args{"--mount", "--propagation", "private", "sh", "-c", script, "sh",
                                folder,    logCopy,         std::to_string(runs), HALVIO_CORE_PROGRAM};
  const std::vector<std::string> core = coreArguments(bed, folder, download);
  args.insert(args.end(), core.begin(), core.end());
  const CoreRunResult result = runCore("/usr/bin/unshare", args, printing());
  Runs out;
  out.lines.emplace_back();
  for (const std::string& line : result.lines) {
    if (line == "== no mount") out.mounted = false;
    if (startsWith(line, "== run ended: ")) {
      out.status.push_back(std::stoi(line.substr(14)));
      out.lines.emplace_back();
    } else {
      out.lines.back().push_back(line);
    }
  }
  out.lines.pop_back();
  return out;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class CoreFullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    bed_ = std::make_unique<LocalBed>(testBed());
    bed_->start();
  }
  std::unique_ptr<LocalBed> bed_;
};

// As a user met it: a 256k data folder, one run (0), the disk filled, the same run
// again. The database still holds the user, both devices (with the address
// of their last connect) and the listings: the second run connects and
// lists. What it would store is stored as it is already (the user, the
// device list, the device's address), so nothing is written and the full
// disk costs no warning; were something to be written, its warning would name
// the folder and say that the offline view keeps what it had.
TEST_F(CoreFullDisk, AFolderUsedBeforeWhoseDiskFilledUpStillConnectsAndLists) {
  TempDir data("halvio-full-again");
  const std::string folder = data.path() + "/data";
  fs::create_directories(folder);
  const Runs runs = runOnSmallDisk(*bed_, folder, "256k", 2, "", data.path() + "/core.log");
  if (!runs.mounted) GTEST_SKIP() << "no tmpfs mount here";
  ASSERT_EQ(runs.status.size(), 2u);
  const std::vector<std::string>& second = runs.lines[1];
  const std::string output = joined(second);
  EXPECT_EQ(runs.status[0], 0) << joined(runs.lines[0]);
  EXPECT_FALSE(mentions(second, "FAILED")) << output;
  for (const char* step : {"3. connected to Home NAS", "4. shares of Home NAS: Public", "5. folder Public/Documents: "})
    EXPECT_TRUE(mentions(second, step)) << step << "\n" << output;
  for (const std::string& line : second)
    if (line.find("was not stored") != std::string::npos) {
      EXPECT_NE(line.find("the offline view keeps"), std::string::npos) << output;
    }
  EXPECT_FALSE(mentions(second, "the signed-in user was not stored")) << output;
  EXPECT_FALSE(mentions(second, "the device list was not stored")) << output;
  const std::string log = readFile(data.path() + "/core.log");
  EXPECT_EQ(log.find("FOREIGN KEY"), std::string::npos) << log;
}

// A fresh data folder too small for what a run stores (with a download): the
// rows that cannot be stored are named by their own cause in the log, a
// share list and a listing whose parent row is missing by that; the user is
// tried once per run.
TEST_F(CoreFullDisk, WhatASmallDiskCannotStoreIsLoggedByItsOwnCause) {
  bool tightNamed = false;
  for (const char* size : {"56k", "64k"}) {
    SCOPED_TRACE(size);
    TempDir data("halvio-full-small");
    const std::string folder = data.path() + "/data";
    fs::create_directories(folder);
    const Runs runs =
        runOnSmallDisk(*bed_, folder, size, 1, "Public/Documents/readme.txt", data.path() + "/core.log");
    if (!runs.mounted) GTEST_SKIP() << "no tmpfs mount here";
    ASSERT_EQ(runs.status.size(), 1u);
    const std::string output = joined(runs.lines[0]);
    // The listings are not blamed: whatever the download makes of the
    // disk, the steps before it went on.
    EXPECT_FALSE(mentions(runs.lines[0], "FAILED: connect")) << output;
    EXPECT_FALSE(mentions(runs.lines[0], "FAILED: shares")) << output;
    EXPECT_FALSE(mentions(runs.lines[0], "FAILED: folder listing")) << output;
    const std::string log = readFile(data.path() + "/core.log");
    EXPECT_EQ(log.find("FOREIGN KEY"), std::string::npos) << log;
    EXPECT_LE(occurrences(log, "adding the user failed"), 1u) << log;
    if (log.find("cannot store the share list: the device halvio-nas is not stored") != std::string::npos) {
      tightNamed = true;
      EXPECT_NE(log.find("storing the listing failed: the share is not stored"), std::string::npos) << log;
    }
  }
  EXPECT_TRUE(tightNamed) << "no size held the database but not the device list";
}

}  // namespace full_disk
}  // namespace
}  // namespace halvio::test
