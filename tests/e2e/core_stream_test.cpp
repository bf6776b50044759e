// halvio-core --stream against the whole local test bed: the address it
// prints serves the share's file to curl (whole, and byte ranges) until its
// standard input ends; a signal stops it as cleanly, a player mid-body
// included; a path the share does not have fails the step with its cause.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/core/listing_entry.h"
#include "e2e/core_run.h"
#include "e2e/e2e_test_support.h"
#include "e2e/local_bed.h"
#include "peers/child_process.h"
#include "peers/temp_dir.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

constexpr char kAddressPrefix[] = "http://127.0.0.1:8787/";

// The lines from the one starting with prefix on (empty when none does),
// without the peer network's line: it comes between any two steps.
std::vector<std::string> linesFrom(const CoreRunResult& run, const std::string& prefix) {
  auto it = std::find_if(run.lines.begin(), run.lines.end(),
                         [&](const std::string& line) { return startsWith(line, prefix); });
  std::vector<std::string> lines;
  std::copy_if(it, run.lines.end(), std::back_inserter(lines),
               [](const std::string& line) { return !startsWith(line, "peer network: "); });
  return lines;
}

// The bed's arguments without the download, streaming path instead.
std::vector<std::string> streamArguments(const LocalBed& bed, const std::string& path) {
  std::vector<std::string> args = bed.coreArguments(false);
  auto download = std::find(args.begin(), args.end(), "--download");
  if (download != args.end()) args.erase(download, download + 2);
  args.insert(args.end(), {"--stream", path, "--timeout", "120"});
  return args;
}

struct Fetched {
  int exitCode = -1;
  std::string body;
  std::string messages;
};

Fetched fetch(const std::string& url, const std::vector<std::string>& options, const std::string& into) {
  std::vector<std::string> argv{"curl", "-sS", "--max-time", "60", "-o", into};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(url);
  const CommandResult result = runCommand(argv, "", std::chrono::seconds(70));
  return {result.exitCode, readFile(into), result.output};
}

TEST(CoreStream, ServesTheFileUntilStandardInputEnds) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(testBed());
  bed.start();
  const std::string expected = readFile(bed.sharePath() + "/Archive/photos-2023.zip");
  ASSERT_EQ(expected.size(), 8u * 1024 * 1024);
  TempDir work("halvio-e2e-stream");
  Fetched whole, middle, last;
  CoreRunHooks hooks = printing();
  hooks.closeInputAfter = [&](const std::string& line, pid_t) {
    if (!startsWith(line, kAddressPrefix)) return false;
    whole = fetch(line, {}, work.path() + "/whole");
    middle = fetch(line, {"-r", "1000000-1999999"}, work.path() + "/middle");
    last = fetch(line, {"-r", "-4096"}, work.path() + "/last");
    return true;
  };
  CoreRunResult run = runCore(HALVIO_CORE_PROGRAM, streamArguments(bed, bed.largeFile()), hooks);
  const std::string output = joined(run.lines);
  EXPECT_EQ(run.exitCode, 0) << output << bed.logs();

  const std::vector<std::string> stream = linesFrom(run, "6. ");
  ASSERT_EQ(stream.size(), 3u) << output;
  EXPECT_EQ(stream[0], "6. streaming " + bed.largeFile() +
                           ", 8388608 bytes (8.4 MB), until standard input ends (Ctrl-D) or Ctrl-C, at:");
  // The address alone on its line, the file's name last.
  EXPECT_TRUE(startsWith(stream[1], kAddressPrefix)) << output;
  EXPECT_EQ(stream[1].substr(stream[1].rfind('/')), "/photos-2023.zip") << output;
  EXPECT_EQ(stream[2], "     standard input ended; the streaming server is stopped") << output;

  EXPECT_EQ(whole.exitCode, 0) << whole.messages;
  EXPECT_TRUE(whole.body == expected) << "the streamed file differs from the share's: " << whole.body.size()
                                      << " bytes";
  EXPECT_EQ(middle.exitCode, 0) << middle.messages;
  EXPECT_TRUE(middle.body == expected.substr(1000000, 1000000)) << middle.body.size() << " bytes";
  EXPECT_EQ(last.exitCode, 0) << last.messages;
  EXPECT_TRUE(last.body == expected.substr(expected.size() - 4096)) << last.body.size() << " bytes";
  EXPECT_TRUE(run.errorLines.empty()) << joined(run.errorLines);
}

// The address printed is the address a player opens, for names that need
// escaping in a URL (a blank, "é", '%', '#', '+'): curl gets the file's
// bytes and ffprobe reads it as the sound it is. The step's line names the
// file for a person (its '%' one to one as %25); the address is not escaped
// again.
TEST(CoreStream, ThePrintedAddressOpensInCurlAndFfprobe) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(testBed());
  bed.start();
  const std::string sound = readFile(bed.sharePath() + "/Music/song.wav");
  ASSERT_FALSE(sound.empty());
  struct Case {
    std::string name;
    std::string shown;    // in the step's line
    std::string encoded;  // the address's last part
  } cases[] = {
      {"my song \xc3\xa9.wav", "my song \xc3\xa9.wav", "my%20song%20%C3%A9.wav"},
      {"100%.wav", "100%25.wav", "100%25.wav"},
      {"a#b+c%25d.wav", "a#b+c%2525d.wav", "a%23b%2Bc%2525d.wav"},
  };
  TempDir work("halvio-e2e-stream-names");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(bed.sharePath() + "/Music/" + c.name, sound, 0644);
    std::vector<std::string> args =
        LocalBed::withOptions(streamArguments(bed, "Public/Music/" + c.name), {"--folder", "Public/Music"});
    args.erase(std::remove(args.begin(), args.end(), "--expect-media"), args.end());
    Fetched fetched;
    CommandResult probe;
    CoreRunHooks hooks = printing();
    hooks.closeInputAfter = [&](const std::string& line, pid_t) {
      if (!startsWith(line, kAddressPrefix)) return false;
      fetched = fetch(line, {}, work.path() + "/fetched");
      probe = runCommand({"ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of",
                          "default=noprint_wrappers=1:nokey=1", line},
                         "", std::chrono::seconds(60));
      return true;
    };
    const CoreRunResult run = runCore(HALVIO_CORE_PROGRAM, args, hooks);
    const std::string output = joined(run.lines) + joined(run.errorLines);
    EXPECT_EQ(run.exitCode, 0) << output;
    const std::vector<std::string> stream = linesFrom(run, "6. ");
    ASSERT_EQ(stream.size(), 3u) << output;
    EXPECT_EQ(stream[0], "6. streaming Public/Music/" + c.shown + ", " +
                             byteCountText(static_cast<std::int64_t>(sound.size())) +
                             ", until standard input ends (Ctrl-D) or Ctrl-C, at:")
        << output;
    EXPECT_TRUE(startsWith(stream[1], kAddressPrefix)) << output;
    EXPECT_EQ(stream[1].substr(stream[1].rfind('/') + 1), c.encoded) << output;
    EXPECT_EQ(fetched.exitCode, 0) << fetched.messages;
    EXPECT_TRUE(fetched.body == sound) << fetched.body.size() << " bytes: " << fetched.messages;
    EXPECT_EQ(probe.exitCode, 0) << probe.output;
    EXPECT_EQ(probe.output, "wav\n") << probe.output;
  }
}

// Another program holds port 8787 (a second user's application, another
// halvio-core): the run streams all the same, at an address on another free
// port of 127.0.0.1 that it prints, and the other program's port is left
// alone.
TEST(CoreStream, APortInUseIsLeftForAnotherFreePort) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(testBed());
  bed.start();
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  // An earlier test's players may leave the port in TIME_WAIT; a listener
  // holds it all the same.
  const int reuse = 1;
  ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8787);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  const std::string expected = readFile(bed.sharePath() + "/Music/song.wav");
  TempDir work("halvio-e2e-stream-port");
  Fetched whole;
  std::string streamed;
  CoreRunHooks hooks = printing();
  hooks.closeInputAfter = [&](const std::string& line, pid_t) {
    if (!startsWith(line, "http://127.0.0.1:")) return false;
    streamed = line;
    whole = fetch(line, {}, work.path() + "/whole");
    return true;
  };
  const CoreRunResult run = runCore(HALVIO_CORE_PROGRAM, streamArguments(bed, "Public/Music/song.wav"), hooks);
  ::close(holder);
  const std::string output = joined(run.lines) + joined(run.errorLines);
  EXPECT_EQ(run.exitCode, 0) << output;
  ASSERT_FALSE(streamed.empty()) << output;
  EXPECT_FALSE(startsWith(streamed, kAddressPrefix)) << streamed;
  EXPECT_GT(std::atoi(streamed.c_str() + std::string("http://127.0.0.1:").size()), 0) << streamed;
  EXPECT_EQ(whole.exitCode, 0) << whole.messages;
  EXPECT_TRUE(whole.body == expected) << whole.body.size() << " bytes";
}

// SIGINT or SIGTERM while a player is mid-body: the server closes the
// player's connection (curl: partial file, 18), the run ends at once with
// 128 + the signal, the step itself having worked.
TEST(CoreStream, ASignalStopsTheStreamWithAPlayerConnected) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(testBed());
  bed.start();
  TempDir work("halvio-e2e-stream");
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::vector<std::string> args = streamArguments(bed, bed.largeFile());
    TempDir data("halvio-e2e");
    *(std::find(args.begin(), args.end(), "--data") + 1) = data.path();
    const std::string body = work.path() + "/partial-" + std::to_string(sig);
    int playerStatus = -1;
    long long playerBytes = -1;
    CoreRunHooks hooks = printing();
    hooks.closeInputAfter = [&](const std::string& line, pid_t core) {
      if (!startsWith(line, kAddressPrefix)) return false;
      // A slow player: still mid-body when the signal comes. Once the server
      // is gone it may still read what the loopback buffers hold (megabytes
      // on an idle machine) at its rate: at 512 KiB/s even the whole 8 MiB
      // file takes 16 s, so 40 s is ample and a hanging player still fails.
      ChildProcess player({"curl", "-sS", "--limit-rate", "512K", "-o", body, line}, body + ".log");
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (readFile(body).size() < 64 * 1024 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::kill(core, sig);
      if (player.waitFor(std::chrono::seconds(40))) playerStatus = player.status();
      playerBytes = static_cast<long long>(readFile(body).size());
      return false;  // its input stays open: only the signal ends it
    };
    const auto started = std::chrono::steady_clock::now();
    CoreRunResult run = runCore(HALVIO_CORE_PROGRAM, args, hooks);
    const std::string output = joined(run.lines);
    const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
    EXPECT_EQ(run.exitCode, 128 + sig) << output;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(80));
    const std::vector<std::string> stream = linesFrom(run, "6. ");
    ASSERT_EQ(stream.size(), 4u) << output;
    EXPECT_TRUE(startsWith(stream[0], "6. streaming ")) << output;
    EXPECT_EQ(stream[2], "     stopped by " + name + "; the streaming server is stopped") << output;
    EXPECT_EQ(stream[3], "stopped by " + name + " after the last step") << output;
    // The player ends with the run, never hanging on a stopped server. What
    // it got before the stop depends on how much of the file the system
    // already held for it (loopback buffers can hold most of it): a player
    // cut off mid-body says so (the stopping server resets its connections:
    // curl's 56, or 18 for a short body), one that got every byte succeeds.
    ASSERT_TRUE(WIFEXITED(playerStatus)) << "curl status " << playerStatus << ": " << readFile(body + ".log");
    EXPECT_GE(playerBytes, 64 * 1024);
    if (playerBytes < 8 * 1024 * 1024)
      EXPECT_TRUE(WEXITSTATUS(playerStatus) == 56 || WEXITSTATUS(playerStatus) == 18)
          << "curl status " << playerStatus << ": " << readFile(body + ".log");
    else
      EXPECT_EQ(WEXITSTATUS(playerStatus), 0) << readFile(body + ".log");
  }
}

// A file the folder does not have, or a folder: the step fails naming it, the
// run ends with 1 and nothing is served. (Missing folders and shares fail on
// the way there as the folder step's do.)
TEST(CoreStream, APathThatIsNoFileFailsTheStep) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(testBed());
  bed.start();
  struct Case {
    std::string path;
    std::string failure;
  };
  const Case cases[] = {
      {"Public/Archive/photos-2022.zip",
       "6. FAILED: stream: \"Public/Archive/photos-2022.zip\" could not be streamed from Home NAS: "
       "\"Public/Archive\" has no file \"photos-2022.zip\""},
      {"Public/Holiday 2024/Day trips",
       "6. FAILED: stream: \"Public/Holiday 2024/Day trips\" could not be streamed from Home NAS: "
       "\"Public/Holiday 2024/Day trips\" is a folder, not a file (--stream needs a "
       "file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> args = streamArguments(bed, c.path);
    TempDir data("halvio-e2e");
    *(std::find(args.begin(), args.end(), "--data") + 1) = data.path();
    bool served = false;
    CoreRunHooks hooks = printing();
    hooks.closeInputAfter = [&](const std::string& line, pid_t) {
      served = served || startsWith(line, kAddressPrefix);
      return served;
    };
    CoreRunResult run = runCore(HALVIO_CORE_PROGRAM, args, hooks);
    const std::string output = joined(run.lines);
    EXPECT_EQ(run.exitCode, 1) << output;
    EXPECT_FALSE(served) << output;
    const std::vector<std::string> failed = linesFrom(run, "6. ");
    ASSERT_FALSE(failed.empty()) << output;
    EXPECT_EQ(failed[0], c.failure) << output;
  }
}

}  // namespace
}  // namespace halvio::test
