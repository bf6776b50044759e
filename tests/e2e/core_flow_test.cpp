// The core end to end, as scripts/run drives it: halvio-core against the whole
// local test bed (cloud account service double, the device's HTTP side, a real
// smbd and minidlna over the same files), checked step by step.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sqlite3.h>

#include "doubles/cloud/cloud_service_double.h"
#include "doubles/cloud/scripted_http_server.h"
#include "doubles/cloud/test_pki.h"
#include "doubles/peernet/password_digest.h"
#include "doubles/peernet/peernet_double.h"
#include "e2e/core_run.h"
#include "e2e/e2e_test_support.h"
#include "e2e/local_bed.h"
#include "peers/child_process.h"
#include "peers/temp_dir.h"
#include "support/netns.h"
#include "support/odd_names.h"

namespace halvio::test {
namespace {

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

CoreRunResult runAgainst(LocalBed& bed, std::vector<std::string> args, bool* deviceStopped = nullptr) {
  args.insert(args.end(), {"--timeout", "120"});
  CoreRunHooks hooks = printing();
  hooks.onWaitingForStop = [&bed, deviceStopped](pid_t) {
    bed.stopDevice();
    if (deviceStopped) *deviceStopped = true;
    return true;
  };
  return runCore(HALVIO_CORE_PROGRAM, args, hooks);
}

std::vector<std::string>::iterator valueOf(std::vector<std::string>& args, const std::string& option) {
  auto it = std::find(args.begin(), args.end(), option);
  EXPECT_NE(it, args.end()) << option;
  return it + 1;
}

// Runs sql on the data folder's database (as a later program would find it).
void alterDatabase(const std::string& dataDir, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dataDir + "/documents/halvio.db").c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

TEST(CoreFlow, EveryStepWorksAgainstTheLocalBed) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(testBed());
  bed.start();
  bool stopped = false;
  CoreRunResult run = runAgainst(bed, bed.coreArguments(), &stopped);
  const std::string output = joined(run.lines);
  EXPECT_EQ(run.exitCode, 0) << output << bed.logs();

  EXPECT_EQ(stepLine(run, 1), "1. signed in as alice at " + bed.cloudUrl()) << output;
  // No peer-network option and no network beyond the bed: the product's
  // peer network cannot be found, the run says so with the cause, and the
  // device at home is used all the same.
  ASSERT_EQ(details(run, 1).size(), 1u) << output;
  EXPECT_TRUE(startsWith(details(run, 1)[0], "peer network: ")) << output;
  EXPECT_EQ(peerNetworkOutcome(run.lines),
            "peer network: NOT signed in: the control server peer.halvio.net:443: host not found; devices on the "
            "local network are reached all the same, devices away from home are not")
      << output;
  EXPECT_EQ(stepLine(run, 2), "2. devices: 1") << output;
  ASSERT_EQ(details(run, 2).size(), 1u) << output;
  EXPECT_EQ(details(run, 2)[0], "Home NAS (id halvio-nas): service reports online; connection: disconnected  <- this one")
      << output;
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
  // The file cache is "Cache" inside the Documents folder of the data folder.
  EXPECT_TRUE(startsWith(cached, bed.dataDir() + "/documents/Cache/")) << cached;
  EXPECT_TRUE(readFile(cached) == expected) << "the cached copy differs from the device's file";

  // Offline: the device really is gone, the catalogue still lists the folder.
  // The bed stopped the device itself: no question was asked.
  EXPECT_TRUE(stopped);
  EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), kWaitingForStopNote), run.lines.end());
  EXPECT_EQ(output.find(kStopDevicePrompt), std::string::npos) << output;
  EXPECT_TRUE(run.errorLines.empty()) << joined(run.errorLines);
  EXPECT_FALSE(bed.deviceRunning());
  EXPECT_EQ(stepLine(run, 7),
            "7. device stopped; folder Public/Holiday 2024 offline: " + std::to_string(inFolder.size() + 1) +
                " entries, the same as online; the download is still in the cache")
      << output;
  ASSERT_EQ(details(run, 7).size(), 1u) << output;
  EXPECT_TRUE(startsWith(details(run, 7)[0], "online listing now fails: ")) << output;
  EXPECT_EQ(stepLine(run, 8), "") << output;
}

// One run of halvio-core per case, each from an empty data folder, with the
// bed's arguments but for one option (and a fault of the cloud service when
// given): the program stops at the failing step, names it and exits 1, and
// the failure line leads with the real cause.
struct FailureCase {
  const char* name;
  std::vector<std::string> replace;  // option, value (none: the bed's own arguments)
  int failingStep;
  std::string failure;  // the start of the failure line
  std::string cause;    // found in the failure line itself
  std::function<void(CloudServiceDouble&, bool)> fault = {};
};

void expectFailures(LocalBed& bed, const std::vector<FailureCase>& cases) {
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = bed.coreArguments(false);
    if (!c.replace.empty()) *valueOf(args, c.replace[0]) = c.replace[1];
    TempDir data("halvio-e2e");
    *valueOf(args, "--data") = data.path();
    if (c.fault) c.fault(bed.cloud(), true);
    CoreRunResult run = runAgainst(bed, args);
    if (c.fault) c.fault(bed.cloud(), false);
    const std::string output = joined(run.lines);
    EXPECT_EQ(run.exitCode, 1) << output;
    for (int step = 1; step < c.failingStep; ++step)
      EXPECT_TRUE(startsWith(stepLine(run, step), std::to_string(step) + ". ") &&
                  stepLine(run, step).find("FAILED") == std::string::npos)
          << output;
    const std::string failed = stepLine(run, c.failingStep);
    EXPECT_TRUE(startsWith(failed, c.failure)) << output;
    EXPECT_NE(failed.find(c.cause), std::string::npos) << output;
    // The Model's internal codes go to the log; a TLS failure is not called a
    // reply that is not HTTP.
    EXPECT_EQ(failed.find("error type"), std::string::npos) << output;
    EXPECT_EQ(failed.find("Model state"), std::string::npos) << output;
    if (c.cause == "certificate") {
      EXPECT_EQ(failed.find("Non-HTTP"), std::string::npos) << output;
    }
    // Never the Model's "wrong credentials" text in front of another cause.
    if (c.failingStep == 1 && c.cause != "401") {
      EXPECT_EQ(failed.find("FAILED: sign in: Invalid"), std::string::npos) << output;
    }
    // The cause once: not again inside the Model's message that only wraps it.
    const std::string signInFailed = "1. FAILED: sign in: ";
    if (c.failingStep == 1 && startsWith(failed, signInFailed)) {
      const std::size_t end = failed.find(" (", signInFailed.size());
      const std::string cause = failed.substr(signInFailed.size(), end - signInFailed.size());
      ASSERT_FALSE(cause.empty()) << output;
      EXPECT_EQ(failed.find(cause, signInFailed.size() + cause.size()), std::string::npos) << output;
    }
    EXPECT_EQ(stepLine(run, c.failingStep + 1), "") << output;
    // The log is named on the last line when it holds details of the
    // failure, never for one the step's line says in full (a name that is
    // not there).
    const bool saidInFull = failed.find("no device called") != std::string::npos ||
                            failed.find(" has no ") != std::string::npos ||
                            failed.find(" is ambiguous") != std::string::npos ||
                            failed.find("is a file, not a folder") != std::string::npos ||
                            failed.find("is a folder, not a file") != std::string::npos;
    const std::string named = "the details are in the core's log: " + data.path() + "/core.log";
    if (saidInFull) {
      EXPECT_EQ(output.find("core's log"), std::string::npos) << output;
    } else {
      ASSERT_FALSE(run.lines.empty());
      EXPECT_EQ(run.lines.back(), named) << output;
      EXPECT_GT(boost::filesystem::file_size(data.path() + "/core.log"), 0u);
    }
  }
}

TEST(CoreFlow, SignInAndDeviceListFailuresLeadWithTheirCause) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(testBed());
  bed.start();
  // A CA the service's certificate does not come from: the sign-in must not
  // trust the service.
  TempDir otherPki("halvio-pki");
  TestCa otherCa(otherPki.path(), "other");
  TempDir secrets("halvio-secrets");
  writeFile(secrets.path() + "/wrong", "not-the-password\n", 0600);
  expectFailures(bed, {
      {"wrong password", {"--password-file", secrets.path() + "/wrong"}, 1,
       "1. FAILED: sign in: wrong user name or password: the service refused the sign-in of alice", ""},
      {"service certificate from another CA", {"--ca", otherCa.caFile()}, 1, "1. FAILED: sign in: ", "certificate"},
      {"no service at the address", {"--cloud", "https://127.0.0.1:9"}, 1, "1. FAILED: sign in: ", "refused"},
      {"a peer that does not speak HTTP", {}, 1, "1. FAILED: sign in: the cloud service at " + bed.cloudUrl().substr(8),
       "sent a reply that is not valid HTTP",
       [](CloudServiceDouble& cloud, bool on) { cloud.setNonHttp(on); }},
      {"device list cut off", {}, 2, "2. FAILED: devices: ", "(the device list could not be fetched)",
       [](CloudServiceDouble& cloud, bool on) { cloud.dropMidList(on); }},
      {"unknown device", {"--device", "Garage NAS"}, 2,
       "2. FAILED: devices: no device called \"Garage NAS\" (the account has: Home NAS)", ""},
  });
}

TEST(CoreFlow, LaterFailuresNameTheirStep) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(testBed());
  bed.start();
  expectFailures(bed,
                 {
                     {"cellular network: no local network and no tunnel",
                      {"--connection-type", "cellular"},
                      3,
                      "3. FAILED: connect: Home NAS cannot be reached: the local network is not tried "
                      "(connection type cellular), and the peer network is not signed in",
                      "host not found"},
                     {"no network: the connection type is named",
                      {"--connection-type", "none"},
                      3,
                      "3. FAILED: connect: Home NAS cannot be reached: the local network is not tried "
                      "(connection type none)",
                      ""},
                     {"missing folder",
                      {"--folder", "Public/Holiday 2023"},
                      5,
                      "5. FAILED: folder listing: the folder \"Public/Holiday 2023\" of Home NAS could not be "
                      "listed: \"Public\" has no folder \"Holiday 2023\"",
                      ""},
                     {"missing share",
                      {"--folder", "Private/Holiday 2024"},
                      5,
                      "5. FAILED: folder listing: the folder \"Private/Holiday 2024\" of Home NAS could not be "
                      "listed: Home NAS has no share \"Private\"",
                      ""},
                     {"missing file",
                      {"--download", "Public/Archive/photos-2022.zip"},
                      6,
                      "6. FAILED: download: \"Public/Archive/photos-2022.zip\" could not be downloaded from Home "
                      "NAS: \"Public/Archive\" has no file \"photos-2022.zip\"",
                      ""},
                     {"a file as the folder",
                      {"--folder", "Public/Holiday 2024/beach.jpg"},
                      5,
                      "5. FAILED: folder listing: the folder \"Public/Holiday 2024/beach.jpg\" of Home NAS could "
                      "not be listed: \"Public/Holiday 2024/beach.jpg\" is a file, not a folder",
                      ""},
                     {"a folder as the download",
                      {"--download", "Public/Holiday 2024/Day trips"},
                      6,
                      "6. FAILED: download: \"Public/Holiday 2024/Day trips\" could not be downloaded from Home "
                      "NAS: \"Public/Holiday 2024/Day trips\" is a folder, not a file (--download needs a file)",
                      ""},
                 });
}

// What a failed step cannot leave out: --expect-media says why nothing was
// paired (a folder the media server does not list), and a download that
// fails names the file and the device before the cause (here the file
// cache's: a folder stands where the copy goes).
TEST(CoreFlow, FailuresSayWhyAndAboutWhat) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(testBed());
  bed.start();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string inTheWay;  // a file made in the data folder first
    int step;
    std::string failed;  // the step's line begins so
    std::string why;     // and holds this
  };
  const Case cases[] = {
      {"media expected of a folder without media",
       {"--folder", "Public/Documents/Old", "--expect-media"},
       "",
       5,
       "5. FAILED: folder listing: no entry of folder Public/Documents/Old (0 folders, 1 file) was paired with an "
       "item of the media server of Home NAS: ",
       "the media server has no item of it that matches an entry (its name, and a file's size)"},
      {"a download the cache cannot hold",
       {"--download", "Public/Documents/readme.txt"},
       "documents/Cache/smb/halvio-nas/Public/Documents/readme.txt/in the way",
       6,
       "6. FAILED: download: \"Public/Documents/readme.txt\" could not be downloaded from Home NAS: ",
       "cannot put a cache file in place"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data("halvio-e2e");
    if (!c.inTheWay.empty()) {
      boost::filesystem::create_directories(
          boost::filesystem::path(data.path() + "/" + c.inTheWay).parent_path());
      writeFile(data.path() + "/" + c.inTheWay, "in the way\n", 0600);
    }
    std::vector<std::string> args = LocalBed::withOptions(bed.coreArguments(false), {"--data", data.path()});
    const auto download = std::find(args.begin(), args.end(), "--download");
    if (download != args.end()) args.erase(download, download + 2);
    args.erase(std::remove(args.begin(), args.end(), "--expect-media"), args.end());
    args = LocalBed::withOptions(args, c.args);
    const CoreRunResult run = runAgainst(bed, args);
    const std::string output = joined(run.lines) + joined(run.errorLines);
    EXPECT_EQ(run.exitCode, 1) << output;
    EXPECT_TRUE(startsWith(stepLine(run, c.step), c.failed)) << output;
    EXPECT_NE(stepLine(run, c.step).find(c.why), std::string::npos) << output;
  }
}

// A device whose SMB server refuses the account's credentials answers over
// SMB all the same: it is connected, and the connect step says what the
// server refused (the shares step tries as guest where that helps).
TEST(CoreFlow, ADeviceThatRefusesTheAccountsCredentialsIsConnected) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed::Options options = testBed();
  options.smbPassword = "not-the-accounts";
  LocalBed bed(options);
  bed.start();
  TempDir data("halvio-refused");
  const CoreRunResult run = runAgainst(bed, LocalBed::withOptions(bed.coreArguments(false), {"--data", data.path()}));
  const std::string output = joined(run.lines) + joined(run.errorLines);
  EXPECT_TRUE(startsWith(stepLine(run, 3), "3. connected to Home NAS over the local network (LAN) at 127.0.0.2"))
      << output;
  ASSERT_FALSE(details(run, 3).empty()) << output;
  EXPECT_EQ(details(run, 3)[0],
            "SMB user: alice (the device's); its SMB server did not take these credentials: Logon failure")
      << output;
}

// Without --connection-type the run takes the network this computer is on,
// as the application finds it: here a namespace with loopback alone, so no
// network, and the local network is not tried.
TEST(CoreFlow, WithoutAConnectionTypeTheRunTakesThisComputersNetwork) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(testBed());
  bed.start();
  std::vector<std::string> args = bed.coreArguments(false);
  const auto type = std::find(args.begin(), args.end(), "--connection-type");
  ASSERT_NE(type, args.end());
  args.erase(type, type + 2);
  const CoreRunResult run = runAgainst(bed, args);
  const std::string output = joined(run.lines) + joined(run.errorLines);
  EXPECT_EQ(run.exitCode, 1) << output;
  EXPECT_TRUE(startsWith(stepLine(run, 3), "3. FAILED: connect: Home NAS cannot be reached: the local network is not "
                                           "tried (connection type none)"))
      << output;
}

// The device's SMB server matches names without regard to case: a share,
// folder or file named in another case is found (an exact match first), and
// printed as the device writes it.
TEST(CoreFlow, NamesAreFoundWithoutRegardToCase) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(testBed());
  bed.start();
  std::vector<std::string> args = bed.coreArguments(false);
  auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  *valueOf(args, "--folder") = "public/holiday 2024";
  *valueOf(args, "--download") = upper(bed.largeFile());
  CoreRunResult run = runAgainst(bed, args);
  const std::string output = joined(run.lines);
  EXPECT_EQ(run.exitCode, 0) << output << joined(run.errorLines);
  EXPECT_TRUE(startsWith(stepLine(run, 5), "5. folder Public/Holiday 2024: 1 folder, ")) << output;
  EXPECT_TRUE(startsWith(stepLine(run, 6), "6. downloaded " + bed.largeFile() + " into the cache: ")) << output;
}

// The cache holds what the application's own cache size setting in the same
// data folder allows, in megabytes of 1,000,000 bytes: a larger file is
// refused before any byte moves, naming the setting and the value it needs.
TEST(CoreFlow, TheCacheLimitIsTheApplicationsSettingInTheDataFolder) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(testBed());
  bed.start();
  const std::vector<std::string> args = bed.coreArguments(false);
  const std::string settings = bed.dataDir() + "/config/halvio.conf";
  boost::filesystem::create_directories(bed.dataDir() + "/config");
  struct Case {
    const char* setting;
    int exitCode;
    std::string step6;
    std::string warning;  // on standard error
  };
  const Case cases[] = {
      // The bed's large file is 8 MiB, more than 8 MB.
      {"[General]\ncachesize_preference=8\n", 1,
       "6. FAILED: download: \"" + bed.largeFile() +
           "\" could not be downloaded from Home NAS: the file (8388608 bytes (8.4 MB)) is larger than the file "
           "cache can hold "
       "(8000000 bytes (8.0 MB)): the limit is the application's cache size, cachesize_preference=8 (MB) "
       "in " +
           settings + "; set it to 9 or more to download this file",
       ""},
      {"[General]\ncachesize_preference=9\n", 0,
       "6. downloaded " + bed.largeFile() + " into the cache: ", ""},
      // A value that is no size is said, as the file holds it, and the
      // default used.
      {"[General]\ncachesize_preference=abc\n", 3, "6. downloaded " + bed.largeFile() + " into the cache: ",
       "halvio-core: warning: the cache size is not understood: cachesize_preference is \"abc\" in " +
           settings + ", not a whole number of megabytes from 1 to 999999999999: 1000 (MB) is used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    std::ofstream(settings) << c.setting;
    const CoreRunResult run = runAgainst(bed, args);
    const std::string output = joined(run.lines);
    EXPECT_EQ(run.exitCode, c.exitCode) << output;
    EXPECT_TRUE(startsWith(stepLine(run, 6), c.step6)) << output;
    if (!c.warning.empty()) {
      EXPECT_EQ(std::count(run.errorLines.begin(), run.errorLines.end(), c.warning), 1)
          << joined(run.errorLines);
    }
  }
}

// Names are matched as the device's smbd matches them, beyond ASCII, and
// devices too; a name that several match without regard to case is named
// as ambiguous with its matches, not reported missing. No line of the
// output holds a control byte (smbd gives a name with one a short name of
// its own; the escaping itself is shown in the report's test).
TEST(CoreFlow, NamesMatchAsTheDeviceMatchesThemAndSeveralMatchesAreAmbiguous) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(testBed());
  bed.start();
  const std::string folder = bed.sharePath() + "/Case";
  boost::filesystem::create_directories(folder);
  writeFile(folder + "/Dup.txt", "first\n", 0644);
  writeFile(folder + "/DUP.txt", "second\n", 0644);
  writeFile(folder + "/\xc3\x89t\xc3\xa9.txt", "summer\n", 0644);  // "Été.txt"
  writeFile(folder + "/red\x1b[31mname.txt", "colour\n", 0644);
  const std::string share = bed.mediaFolder().substr(0, bed.mediaFolder().find('/'));
  struct Case {
    const char* name;
    std::vector<std::string> replace;  // option, value
    int exitCode;
    int step;
    std::string line;  // the start of that step's line
  } cases[] = {
      {"ambiguous file", {"--download", share + "/Case/dup.txt"}, 1, 6,
       "6. FAILED: download: \"" + share + "/Case/dup.txt\" could not be downloaded from Home NAS: the name "
       "\"dup.txt\" is ambiguous: \"" + share + "/Case\" has \""},
      {"beyond ASCII", {"--download", share + "/case/\xc3\xa9t\xc3\xa9.txt"}, 0, 6,
       "6. downloaded " + share + "/Case/\xc3\x89t\xc3\xa9.txt into the cache: 7 bytes"},
      {"the device without regard to case", {"--device", "home nas"}, 0, 2, "2. devices: 1"},
      {"a listing with a control byte", {"--folder", share + "/Case"}, 0, 5, "5. folder " + share + "/Case: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = bed.coreArguments(false);
    args = LocalBed::withOptions(args, c.replace);
    args.erase(std::remove(args.begin(), args.end(), "--expect-media"), args.end());
    TempDir data("halvio-e2e-names");
    *valueOf(args, "--data") = data.path();
    CoreRunResult run = runAgainst(bed, args);
    const std::string output = joined(run.lines) + joined(run.errorLines);
    EXPECT_EQ(run.exitCode, c.exitCode) << output;
    EXPECT_TRUE(startsWith(stepLine(run, c.step), c.line)) << output;
    for (const std::string& line : run.lines)
      EXPECT_EQ(line.find_first_of(std::string("\x1b\r\0", 3)), std::string::npos) << line;
    if (c.exitCode == 1) {
      EXPECT_NE(stepLine(run, c.step).find("\"Dup.txt\""), std::string::npos) << output;
      EXPECT_NE(stepLine(run, c.step).find("\"DUP.txt\""), std::string::npos) << output;
    }
  }
}

// Steps that cannot be written (standard output on a full disk) fail the
// run that worked otherwise, named on standard error.
TEST(CoreFlow, StepsThatCannotBeWrittenFailTheRun) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(testBed());
  bed.start();
  std::vector<std::string> command = {"sh", "-c", "exec \"$0\" \"$@\" > /dev/full", HALVIO_CORE_PROGRAM};
  const std::vector<std::string> args = bed.coreArguments(false);
  command.insert(command.end(), args.begin(), args.end());
  const CommandResult result = runCommandWithEnv(command, {}, {}, std::chrono::seconds(120));
  EXPECT_EQ(result.exitCode, 1) << result.output;
  EXPECT_NE(result.output.find("halvio-core: cannot write the steps to standard output: No space left on device"),
            std::string::npos)
      << result.output;
}

// A listing that cannot be stored for the offline view is still shown; a
// warning on standard error says so and the run ends with status 3.
TEST(CoreFlow, AListingThatCannotBeStoredIsShownWithAWarning) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(testBed());
  bed.start();
  std::vector<std::string> args = bed.coreArguments(false);
  CoreRunResult first = runAgainst(bed, args);
  ASSERT_EQ(first.exitCode, 0) << joined(first.lines) << joined(first.errorLines);
  alterDatabase(bed.dataDir(), "ALTER TABLE files RENAME TO files_gone");

  CoreRunResult run = runAgainst(bed, args);
  const std::string output = joined(run.lines);
  EXPECT_EQ(run.exitCode, 3) << output << joined(run.errorLines);
  EXPECT_TRUE(startsWith(stepLine(run, 5), "5. folder Public/Holiday 2024: 1 folder, ")) << output;
  EXPECT_TRUE(startsWith(stepLine(run, 6), "6. downloaded ")) << output;
  ASSERT_FALSE(run.errorLines.empty()) << output;
  EXPECT_TRUE(startsWith(run.errorLines[0], "halvio-core: warning: the offline copy of folder Public/Holiday 2024 "
                                            "was not stored in the data folder " + bed.dataDir() + ": "))
      << joined(run.errorLines);
  // The warning stands apart from the entries a script reads: on standard
  // error only.
  for (const std::string& line : run.lines) EXPECT_EQ(line.find("warning"), std::string::npos) << line;
  EXPECT_NE(run.errorLines[0].find("files"), std::string::npos) << run.errorLines[0];
  EXPECT_EQ(run.errorLines.back(), "halvio-core: 1 warning (see above)") << joined(run.errorLines);
}

// A folder whose pictures, sounds or videos the media server paired none of
// (it does not list the folder: the bed's server scanned the share before
// the folder was made) is listed all the same, with a warning saying so and
// why, and status 3; a folder with no such file (documents) pairs nothing
// with nothing to say.
TEST(CoreFlow, AFolderTheMediaServerPairedNothingOfIsAWarning) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(testBed());
  bed.start();
  boost::filesystem::create_directories(bed.sharePath() + "/Unlisted");
  writeFile(bed.sharePath() + "/Unlisted/pier.jpg", "\xff\xd8\xff\xe0 not scanned \xff\xd9", 0644);
  writeFile(bed.sharePath() + "/Unlisted/notes.txt", "notes\n", 0644);
  struct Case {
    const char* folder;
    int exitCode;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"Public/Unlisted", 3,
       {"halvio-core: warning: no entry of folder Public/Unlisted (0 folders, 2 files) was paired with an item of "
        "the media server of Home NAS: the media server does not list this folder",
        "halvio-core: 1 warning (see above)"}},
      {"Public/Documents/Old", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    std::vector<std::string> args = bed.coreArguments(false);
    const auto download = std::find(args.begin(), args.end(), "--download");
    ASSERT_NE(download, args.end());
    args.erase(download, download + 2);
    args.erase(std::remove(args.begin(), args.end(), "--expect-media"), args.end());
    args = LocalBed::withOptions(args, {"--folder", c.folder});
    const CoreRunResult run = runAgainst(bed, args);
    const std::string output = joined(run.lines) + joined(run.errorLines);
    EXPECT_EQ(run.exitCode, c.exitCode) << output;
    EXPECT_TRUE(startsWith(stepLine(run, 5), std::string("5. folder ") + c.folder + ": 0 folders, ")) << output;
    EXPECT_NE(stepLine(run, 5).find(", 0 paired with media items"), std::string::npos) << output;
    EXPECT_EQ(run.errorLines, c.warnings) << output;
  }
}

// A control server that takes the sign-in and the event channel's but never
// answers the request for the tunnel address: the device at home does not
// wait for the peer network. Every step works over the local network long
// before the limit the peer network's sign-in would have run to, the run
// says the sign-in was given up at its end, and the server hears the node's
// registration end (no re-register).
TEST(CoreFlow, APeerNetworkSilentOnItsTunnelAddressDelaysNothingAtHome) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(testBed());
  bed.start();
  PeernetControlDouble control;
  control.addAccount("alice-p2p", sha1Hex(bed.options().password));
  control.faultCommand(6, PeernetFault::kSilence);
  const std::string where = "127.0.0.1:" + std::to_string(control.port());
  // runAgainst gives --timeout 120.
  const std::vector<std::string> args = LocalBed::withOptions(bed.coreArguments(false), {"--peer-control", where});
  const auto began = std::chrono::steady_clock::now();
  const CoreRunResult run = runAgainst(bed, args);
  const auto took = std::chrono::steady_clock::now() - began;
  const std::string output = joined(run.lines) + joined(run.errorLines);
  EXPECT_EQ(run.exitCode, 0) << output;
  // Waiting for the tunnel address would take the whole 120 s; the bound
  // leaves room for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(60)) << output;
  EXPECT_EQ(stepLine(run, 3),
            "3. connected to Home NAS over the local network (LAN) at 127.0.0.2, media server found")
      << output;
  EXPECT_TRUE(startsWith(stepLine(run, 6), "6. downloaded ")) << output;
  EXPECT_EQ(details(run, 1), std::vector<std::string>{"peer network: signing in at " + where +
                                                      "; devices on the local network do not wait for it"})
      << output;
  EXPECT_NE(std::find(run.lines.begin(), run.lines.end(),
                      "peer network: still signing in at " + where + " when the run ended; the sign-in is given up"),
            run.lines.end())
      << output;
  ASSERT_TRUE(control.waitForCommand(12, 1, 10000)) << output;
  std::vector<int> commands = control.commands();
  EXPECT_EQ(commands, (std::vector<int>{1, 11, 6, 12})) << output;
}

// A media server that answers the control check but sends its Browse
// replies a byte a second costs the pairing, not the folder: the listing
// comes from SMB at the run's limit for the pairing, with a warning that
// names the server and why. With --expect-media the folder step itself
// fails, under its own number, with that cause. (minidlna is stopped; a
// server of the test's own takes its port.)
TEST(CoreFlow, ASlowMediaServerCostsThePairingNotTheListing) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  // The run's limit is short: smbd lists its shares itself, not through the
  // helpers it would start on demand (seconds on a loaded machine).
  LocalBed::Options options = testBed();
  options.smbdRpcHelpersOnDemand = false;
  LocalBed bed(options);
  bed.start();
  bed.stopDevice();
  bed.startSmbd();
  ScriptedHttpServer::Options where;
  where.address = "127.0.0.2";
  where.port = 8200;
  ScriptedHttpServer slow(where, [](const HttpRequestRecord& request) {
    ScriptedReply reply;
    if (!request.hasHeader("SOAPACTION")) {
      reply.bytes = httpReply(400, "Bad Request", "");  // the control check's answer
      return reply;
    }
    reply.bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 600\r\n\r\n";
    reply.trickled = std::string(600, ' ');
    return reply;
  });
  std::vector<std::string> args = bed.coreArguments(false);
  const auto download = std::find(args.begin(), args.end(), "--download");
  ASSERT_NE(download, args.end());
  args.erase(download, download + 2);
  args.erase(std::remove(args.begin(), args.end(), "--expect-media"), args.end());
  args.insert(args.end(), {"--timeout", "3"});
  const CoreRunResult run = runCore(HALVIO_CORE_PROGRAM, args, printing());
  const std::string output = joined(run.lines) + joined(run.errorLines);
  EXPECT_EQ(run.exitCode, 3) << output;
  EXPECT_NE(stepLine(run, 3).find("media server found"), std::string::npos) << output;
  EXPECT_TRUE(startsWith(stepLine(run, 5), "5. folder Public/Holiday 2024: 1 folder, ")) << output;
  EXPECT_NE(stepLine(run, 5).find(", 0 paired with media items"), std::string::npos) << output;
  EXPECT_NE(std::find(run.errorLines.begin(), run.errorLines.end(),
                      "halvio-core: warning: no entry was paired with a media item: the media server at "
                      "127.0.0.2:8200 did not answer within 3 s"),
            run.errorLines.end())
      << output;
  EXPECT_FALSE(slow.requests().empty());

  args.push_back("--expect-media");
  const CoreRunResult expecting = runCore(HALVIO_CORE_PROGRAM, args, printing());
  const std::string expectingOutput = joined(expecting.lines) + joined(expecting.errorLines);
  EXPECT_EQ(expecting.exitCode, 1) << expectingOutput;
  EXPECT_TRUE(startsWith(stepLine(expecting, 5),
                         "5. FAILED: folder listing: no entry of folder Public/Holiday 2024 (1 folder, "))
      << expectingOutput;
  EXPECT_NE(stepLine(expecting, 5).find(") was paired with an item of the media server of Home NAS: the media "
                                        "server at 127.0.0.2:8200 did not answer within 3 s"),
            std::string::npos)
      << expectingOutput;
  EXPECT_EQ(stepLine(expecting, 6), "") << expectingOutput;
}

// What the run prints for the user to use is what the user's programs take:
// the "cached at" path opens as printed, as it is where it holds a '%', a
// blank or an "é", and through the shell where it holds a control byte and
// is quoted as ls quotes it. The names in the steps' lines stay one to one,
// and each entry of the listing reads back, two blanks in a name included.
TEST(CoreFlow, PrintedCachePathsOpenAsPrinted) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(testBed());
  bed.start();
  const std::string folder = bed.sharePath() + "/Odd";
  boost::filesystem::create_directories(folder);
  const std::string name = "100% #1 +\xc3\xa9.txt";
  writeFile(folder + "/" + name, "one hundred\n", 0644);
  writeFile(folder + "/a  b.txt", "two blanks\n", 0644);
  TempDir parent("halvio-e2e-paths");
  struct Case {
    std::string dataDir;
    std::string printedDataDir;  // as the "cached at" line begins
  } cases[] = {
      {parent.path() + "/50% data \xc3\xa9", parent.path() + "/50% data \xc3\xa9"},
      {parent.path() + "/line\nbreak", "$'" + parent.path() + "/line\\nbreak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataDir);
    std::vector<std::string> args = LocalBed::withOptions(
        bed.coreArguments(false),
        {"--data", c.dataDir, "--folder", "Public/Odd", "--download", "Public/Odd/" + name});
    args.erase(std::remove(args.begin(), args.end(), "--expect-media"), args.end());
    const CoreRunResult run = runAgainst(bed, args);
    const std::string output = joined(run.lines) + joined(run.errorLines);
    ASSERT_EQ(run.exitCode, 0) << output;
    const std::vector<std::string> entries = details(run, 5);
    EXPECT_NE(std::find(entries.begin(), entries.end(), "100%25 #1 +\xc3\xa9.txt  12 bytes"), entries.end())
        << output;
    EXPECT_NE(std::find(entries.begin(), entries.end(), "a%20%20b.txt  11 bytes"), entries.end()) << output;
    EXPECT_TRUE(startsWith(stepLine(run, 6), "6. downloaded Public/Odd/100%25 #1 +\xc3\xa9.txt into the cache: "))
        << output;
    ASSERT_EQ(details(run, 6).size(), 1u) << output;
    const std::string cachedAt = "cached at ";
    ASSERT_TRUE(startsWith(details(run, 6)[0], cachedAt + c.printedDataDir)) << output;
    const std::string printed = details(run, 6)[0].substr(cachedAt.size());
    if (printed.rfind("$'", 0) == 0) {
      const CommandResult shell = runCommand({"bash", "-c", "cat -- " + printed});
      EXPECT_EQ(shell.exitCode, 0) << shell.output;
      EXPECT_EQ(shell.output, "one hundred\n") << printed;
    } else {
      EXPECT_EQ(readFile(printed), "one hundred\n") << printed;
    }
  }
}

// Every name the device lists is listed once, under a form of its own that
// reads back to it: a lone UTF-16 surrogate (what Samba makes of a file
// system's CESU-8 bytes) is neither a cut name nor another file's, and
// invisible, direction and space characters are escaped as the one table of
// both programs says. The file with a lone surrogate is asked for under that
// name (and fails there, as the device answers), and the plain "mid" beside
// "mid<U+DC00>dle.txt" keeps its own size.
TEST(CoreFlow, EveryNameIsListedOnceUnderAFormOfItsOwn) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(testBed());
  bed.start();
  const std::string folder = bed.sharePath() + "/Sur";
  boost::filesystem::create_directories(folder);
  std::vector<std::string> expected;
  for (const auto& odd : halvio::test::oddNames()) {
    const std::string content = "bytes of " + odd.printed + "\n";
    writeFile(folder + "/" + odd.name, content, 0644);
    expected.push_back(odd.printed + "  " + std::to_string(content.size()) + " bytes");
  }
  writeFile(folder + "/mid", "nine byte", 0644);
  expected.push_back("mid  9 bytes");
  const std::string surrogate = halvio::test::oddNames().front().name;
  ASSERT_EQ(surrogate, "mid\xED\xB0\x80" "dle.txt");

  // The device lists "mid<U+DC00>dle.txt" but takes no lone surrogate in a
  // request (this smbd refuses the name it listed): the download fails on
  // its own name, never on the cut "mid"; the real "mid" downloads its 9
  // bytes.
  for (const std::string& name : {surrogate, std::string("mid")}) {
    SCOPED_TRACE(name);
    const bool opens = name == "mid";
    std::vector<std::string> args = LocalBed::withOptions(
        bed.coreArguments(false), {"--folder", "Public/Sur", "--download", "Public/Sur/" + name});
    args.erase(std::remove(args.begin(), args.end(), "--expect-media"), args.end());
    const CoreRunResult run = runAgainst(bed, args);
    const std::string output = joined(run.lines) + joined(run.errorLines);
    // The folder holds a picture's name ("résumé 📷.jpg") its media server
    // does not list: a warning, after the entries, and status 3.
    EXPECT_EQ(run.exitCode, opens ? 3 : 1) << output;
    EXPECT_NE(std::find(run.errorLines.begin(), run.errorLines.end(),
                        "halvio-core: warning: no entry of folder Public/Sur (0 folders, " +
                            std::to_string(expected.size()) +
                            " files) was paired with an item of the media server of Home NAS: the media server "
                            "does not list this folder"),
              run.errorLines.end())
        << output;
    EXPECT_TRUE(startsWith(stepLine(run, 5), "5. folder Public/Sur: 0 folders, " +
                                                 std::to_string(expected.size()) + " files"))
        << output;
    std::vector<std::string> entries = details(run, 5);
    std::vector<std::string> want = expected;
    std::sort(entries.begin(), entries.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(entries, want) << output;
    if (!opens) {
      EXPECT_TRUE(startsWith(stepLine(run, 6), "6. FAILED: download: ")) << output;
      EXPECT_EQ(output.find("the cached copy has"), std::string::npos) << output;
      continue;
    }
    EXPECT_TRUE(startsWith(stepLine(run, 6), "6. downloaded Public/Sur/mid into the cache: ")) << output;
    ASSERT_EQ(details(run, 6).size(), 1u) << output;
    const std::string cachedAt = "cached at ";
    ASSERT_TRUE(startsWith(details(run, 6)[0], cachedAt)) << output;
    EXPECT_EQ(readFile(details(run, 6)[0].substr(cachedAt.size())), "nine byte") << output;
  }
}

// A name from outside is quoted in the log at its 300 bytes, whatever line
// quotes it: a device alias of 10,003 bytes gives no line cut by the rule
// for lines longer than 4 KiB, and each line that names the device quotes
// the alias's start with how much was left out.
TEST(CoreFlow, ALongDeviceAliasIsQuotedInTheLog) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed::Options options = testBed();
  options.deviceName = "Long NAS " + std::string(9994, 'N');
  ASSERT_EQ(options.deviceName.size(), 10003u);
  LocalBed bed(options);
  bed.start();
  const CoreRunResult run = runAgainst(bed, bed.coreArguments());
  const std::string output = joined(run.lines) + joined(run.errorLines);
  EXPECT_EQ(run.exitCode, 0) << output;
  const std::string log = readFile(bed.dataDir() + "/core.log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.find("bytes left out"), std::string::npos) << log.substr(0, 6000);
  std::size_t quoting = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LT(line.size(), 2000u) << line.substr(0, 400);
    if (line.find("Long NAS NNN") != std::string::npos) {
      ++quoting;
      EXPECT_NE(line.find("NNN... (9"), std::string::npos) << line.substr(0, 400);
    }
  }
  EXPECT_GT(quoting, 0u) << log.substr(0, 6000);
}

// A media server that hangs (minidlna stopped with SIGSTOP) costs only its
// own check, which runs beside the connect within the run's limit: the
// device connects, the folder is listed from SMB, and the run ends with a
// warning naming the server (status 3), never a failed connect and never
// "no media server".
TEST(CoreFlow, AFrozenMediaServerIsAWarningNotAFailedConnect) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed::Options options = testBed();
  options.smbdRpcHelpersOnDemand = false;  // the shares step well within the short limit
  LocalBed bed(options);
  bed.start();
  bed.freezeMedia();
  std::vector<std::string> args = bed.coreArguments(false);
  const auto download = std::find(args.begin(), args.end(), "--download");
  ASSERT_NE(download, args.end());
  args.erase(download, download + 2);
  args.erase(std::remove(args.begin(), args.end(), "--expect-media"), args.end());
  args = LocalBed::withOptions(args, {"--folder", bed.mediaFolder(), "--timeout", "5"});
  const CoreRunResult run = runCore(HALVIO_CORE_PROGRAM, args, printing());
  bed.thawMedia();
  const std::string output = joined(run.lines) + joined(run.errorLines);
  EXPECT_EQ(run.exitCode, 3) << output;
  EXPECT_EQ(stepLine(run, 3),
            "3. connected to Home NAS over the local network (LAN) at 127.0.0.2, its media server did not answer")
      << output;
  EXPECT_TRUE(startsWith(stepLine(run, 5), "5. folder Public/Holiday 2024: 1 folder, ")) << output;
  EXPECT_NE(std::find(run.errorLines.begin(), run.errorLines.end(),
                      "halvio-core: warning: no entry was paired with a media item: the media server at "
                      "127.0.0.2:8200 did not answer within 5 s"),
            run.errorLines.end())
      << output;
  EXPECT_EQ(output.find("no media server"), std::string::npos) << output;

  // A stop while the connect waits for the frozen check belongs to the
  // connect, whatever the check made of the stop's closed socket.
  bed.freezeMedia();
  CoreRunHooks hooks = printing();
  hooks.signal = SIGINT;
  hooks.signalAfterLine = "2. devices";
  hooks.signalDelay = std::chrono::milliseconds(2000);
  const CoreRunResult stopped = runCore(HALVIO_CORE_PROGRAM, args, hooks);
  bed.thawMedia();
  const std::string stoppedOutput = joined(stopped.lines) + joined(stopped.errorLines);
  EXPECT_EQ(stopped.exitCode, 128 + SIGINT) << stoppedOutput;
  EXPECT_EQ(stepLine(stopped, 3), "3. FAILED: connect: stopped by SIGINT") << stoppedOutput;
  EXPECT_EQ(stoppedOutput.find("did not answer"), std::string::npos) << stoppedOutput;
}

// One process per data folder: a second one started while the first runs
// ends at once, naming the folder; once the first has ended, the folder is
// free again.
TEST(CoreFlow, ASecondProcessOnTheSameDataFolderEndsAtOnce) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(testBed());
  bed.start();
  std::vector<std::string> args = bed.coreArguments();
  args.insert(args.end(), {"--timeout", "120"});
  CommandResult second;
  CoreRunHooks hooks = printing();
  hooks.onWaitingForStop = [&](pid_t first) {
    std::vector<std::string> argv{HALVIO_CORE_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    second = runCommand(argv, "", std::chrono::seconds(20));
    bed.stopDevice();
    (void)first;
    return true;
  };
  CoreRunResult run = runCore(HALVIO_CORE_PROGRAM, args, hooks);
  EXPECT_EQ(run.exitCode, 0) << joined(run.lines);
  EXPECT_FALSE(second.timedOut);
  EXPECT_EQ(second.exitCode, 2) << second.output;
  EXPECT_NE(second.output.find("halvio-core: the data folder " + bed.dataDir() +
                               " is in use by another process (pid "),
            std::string::npos)
      << second.output;
  // It touched nothing: the first run's log has no line of it.
  EXPECT_EQ(readFile(bed.dataDir() + "/core.log").find("in use"), std::string::npos);
}

// SIGINT or SIGTERM ends the run cleanly with 128 + the signal, and the data
// folder is usable again at once.
TEST(CoreFlow, ASignalEndsTheRunWithItsStatus) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(testBed());
  bed.start();
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::vector<std::string> args = bed.coreArguments();
    TempDir data("halvio-e2e");
    *valueOf(args, "--data") = data.path();
    CoreRunHooks hooks = printing();
    hooks.onWaitingForStop = [sig](pid_t core) {
      ::kill(core, sig);
      return false;  // it waits for a line that never comes
    };
    const auto started = std::chrono::steady_clock::now();
    CoreRunResult run = runCore(HALVIO_CORE_PROGRAM, args, hooks);
    const std::string output = joined(run.lines);
    EXPECT_EQ(run.exitCode, 128 + sig) << output;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(stepLine(run, 7), std::string("7. FAILED: offline listing: stopped by ") +
                                    (sig == SIGINT ? "SIGINT" : "SIGTERM"))
        << output;
    ASSERT_FALSE(run.errorLines.empty());
    EXPECT_NE(run.errorLines[0].find("stopping"), std::string::npos) << joined(run.errorLines);
  }
}

// Usage errors end the program before it does anything (not even its data
// folder is set up), with status 2 and the cause on standard error; --help
// prints the usage on standard output and exits 0.
TEST(CoreFlow, RefusesIncompleteOptionsBeforeDoingAnything) {
  TempDir data("halvio-e2e");
  const std::string folder = data.path() + "/data";
  const std::string ca = data.path() + "/ca.pem";
  writeFile(ca, "-----BEGIN CERTIFICATE-----\n", 0600);
  const std::vector<std::string> complete = {
      "--cloud", "https://127.0.0.1:8443", "--ca", ca,       "--user", "alice", "--password",
      "pw",      "--connection-type",      "wifi", "--data", folder};
  auto run = [](std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), HALVIO_CORE_PROGRAM);
    return runCommand(args, input);
  };
  auto without = [&](const std::string& option) {
    std::vector<std::string> args = complete;
    auto it = std::find(args.begin(), args.end(), option);
    args.erase(it, it + 2);
    return args;
  };
  // more takes the place of the same options in args (one given twice is
  // a usage error of its own, below).
  auto with = [&](std::vector<std::string> args, const std::vector<std::string>& more) {
    return LocalBed::withOptions(std::move(args), more);
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {"no --cloud", without("--cloud"), "missing --cloud"},
      {"no --user", without("--user"), "missing --user"},
      {"no --data", without("--data"), "missing --data"},
      {"no --cloud and no --data", [&] {
         std::vector<std::string> args = without("--cloud");
         const auto dataOption = std::find(args.begin(), args.end(), "--data");
         args.erase(dataOption, dataOption + 2);
         return args;
       }(), "missing --cloud and --data"},
      // Standard input is a pipe here: there is no terminal to ask on.
      {"no password", without("--password"), "missing --password or --password-file"},
      {"unknown option last", with(complete, {"--bogus"}), "unknown option --bogus"},
      {"bad connection type", with(complete, {"--connection-type", "ethernet"}),
       "--connection-type must be wifi, cellular or none"},
      {"timeout out of range", with(complete, {"--timeout", "inf"}), "--timeout must be a number of seconds"},
      {"an empty file to download", with(complete, {"--download", ""}), "--download is empty"},
      {"an empty device", with(complete, {"--device="}), "--device is empty"},
      {"a second download", with(complete, {"--download", "Public/a.txt", "--download", "Public/b.txt"}),
       "--download is given twice; it takes one value"},
      {"a value for the help", with(complete, {"--help=x"}), "--help takes no value"},
      {"the service in clear", with(complete, {"--cloud", "http://127.0.0.1:8080"}),
       "--cloud needs an https address, not \"http://127.0.0.1:8080\""},
      {"a CA bundle that is not there", with(complete, {"--ca", "/nonexistent.pem"}),
       "--ca /nonexistent.pem cannot be read: No such file or directory"},
      {"a folder as the peer network's CA", with(complete, {"--peer-ca", data.path()}),
       "--peer-ca " + data.path() + " cannot be read: it is a folder, not a file"},
      // A file is named as a path the user takes back: as it is, or quoted
      // as a shell takes it where it holds a control byte.
      {"a CA bundle under a folder with a '%'", with(complete, {"--ca", data.path() + "/50% off/ca.pem"}),
       "--ca " + data.path() + "/50% off/ca.pem cannot be read: No such file or directory\n"},
      {"a CA bundle whose name holds a newline", with(complete, {"--ca", data.path() + "/c\na.pem"}),
       "--ca $'" + data.path() + "/c\\na.pem' cannot be read: No such file or directory\n"},
      // A value is shown one to one.
      {"a connection type with a control byte", with(complete, {"--connection-type", "wi\x1b[2Jfi%"}),
       "--connection-type must be wifi, cellular or none, not \"wi%1B[2Jfi%25\"\n"},
      {"the password and the stream both on standard input",
       with(without("--password"), {"--password-file", "-", "--stream", "Public/clip.mp4"}),
       "--stream serves until standard input ends; it cannot be combined with --password-file -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult result = run(c.args);
    EXPECT_EQ(result.exitCode, 2) << result.output;
    EXPECT_NE(result.output.find("halvio-core: " + c.error), std::string::npos) << result.output;
    EXPECT_FALSE(boost::filesystem::exists(folder)) << "the data folder was set up";
  }
  CommandResult help = run({"--user", "alice", "--help"});
  EXPECT_EQ(help.exitCode, 0) << help.output;
  EXPECT_EQ(help.output.rfind("usage: halvio-core ", 0), 0u) << help.output;
}

}  // namespace
}  // namespace halvio::test
