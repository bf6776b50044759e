// What halvio-core's time limit (--timeout) bounds, and how a stop ends a
// step: a download slower than the limit runs to its end, a device that
// freezes in the middle of one ends it within the limit of its last byte
// (naming the device, its partial file removed, the program ending at once),
// and a signal while a share list waits on a device that hangs ends the run
// at once, with no work of the core left running; so does a connect to a
// device whose SMB port does not answer or sets up no session, at the limit
// or at a signal, and a connect that runs out of time names what it waited
// for. The
// link is slowed with a token-bucket queue on the bed's loopback (the bed's
// namespace is the test process's own); a frozen device is its smbd stopped
// with SIGSTOP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "doubles/cloud/cloud_service_double.h"
#include "e2e/core_run.h"
#include "e2e/e2e_test_support.h"
#include "e2e/local_bed.h"
#include "peers/temp_dir.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

// The loopback of the test's namespace limited to rate (tc's token bucket)
// from slowDown() until it goes. False from slowDown() where tc or its queue
// is not there.
class SlowLink {
 public:
  explicit SlowLink(const std::string& rate) : m_rate(rate) {
    for (const char* path : {"/usr/sbin/tc", "/sbin/tc"}) {
      if (::access(path, X_OK) == 0) m_tc = path;
    }
  }
  ~SlowLink() {
    if (m_on) (void)std::system((m_tc + " qdisc del dev lo root >/dev/null 2>&1").c_str());
  }
  bool slowDown() {
    if (m_tc.empty()) return false;
    // The burst holds a whole loopback packet (64 KiB): a smaller one drops them.
    m_on = std::system((m_tc + " qdisc add dev lo root tbf rate " + m_rate +
                        " burst 256kb latency 1s >/dev/null 2>&1").c_str()) == 0;
    return m_on;
  }

 private:
  std::string m_rate;
  std::string m_tc;
  bool m_on = false;
};

// The device's SMB port (address:port) silent from silence() until it goes:
// a token bucket of 8 bit/s on the bed's loopback takes every packet to it,
// after one large datagram has spent the bucket, and holds them in its
// queue. Nothing is dropped on the way (a local drop would tell the sender's
// kernel, which then gives up within seconds), so a connect to it waits as
// one to a device behind a firewall does: the kernel's SYN retries, about
// two minutes. False from silence() where tc or its queues are not there.
class SilentSmbPort {
 public:
  SilentSmbPort(const std::string& address, int port) : m_address(address), m_port(port) {
    for (const char* path : {"/usr/sbin/tc", "/sbin/tc"}) {
      if (::access(path, X_OK) == 0) m_tc = path;
    }
  }
  ~SilentSmbPort() {
    if (m_on) (void)std::system((m_tc + " qdisc del dev lo root >/dev/null 2>&1").c_str());
  }
  bool silence() {
    if (m_tc.empty()) return false;
    const std::string tc = m_tc + " ";
    const std::string quiet = " >/dev/null 2>&1";
    m_on = std::system((tc + "qdisc add dev lo root handle 1: htb default 20" + quiet).c_str()) == 0;
    if (!m_on) return false;
    const std::string steps[] = {
        "class add dev lo parent 1: classid 1:10 htb rate 8bit ceil 8bit burst 1b cburst 1b",
        "class add dev lo parent 1: classid 1:20 htb rate 10gbit",
        "qdisc add dev lo parent 1:10 handle 10: pfifo limit 10000",
        "filter add dev lo parent 1: protocol ip prio 1 u32 match ip dst " + m_address +
            "/32 match ip dport " + std::to_string(m_port) + " 0xffff flowid 1:10"};
    for (const std::string& step : steps) {
      if (std::system((tc + step + quiet).c_str()) != 0) return false;
    }
    return spendTheBucket();
  }

 private:
  // The one datagram the bucket lets through, so that it has nothing left.
  bool spendTheBucket() const {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(m_port));
    const bool sent = fd >= 0 && ::inet_pton(AF_INET, m_address.c_str(), &to.sin_addr) == 1 &&
                      ::sendto(fd, std::string(60000, 'x').data(), 60000, 0, reinterpret_cast<sockaddr*>(&to),
                               sizeof to) == 60000;
    if (fd >= 0) ::close(fd);
    return sent;
  }

  std::string m_address;
  int m_port;
  std::string m_tc;
  bool m_on = false;
};

// Hooks that slow the link down once the folder step is done (the steps
// before it keep their pace: only the download is slow); slowed says
// whether that worked.
CoreRunHooks slowDownload(SlowLink& link, bool& slowed) {
  CoreRunHooks hooks = printing();
  const auto print = hooks.onLine;
  hooks.onLine = [&link, &slowed, print](const std::string& line) {
    print(line);
    if (startsWith(line, "5. folder ")) slowed = link.slowDown();
  };
  return hooks;
}

// The largest regular file below folder (0 when there is none).
std::uintmax_t largestFile(const std::string& folder) {
  std::uintmax_t largest = 0;
  boost::system::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    boost::system::error_code sizeError;
    if (fs::is_regular_file(it->path(), sizeError)) largest = std::max(largest, fs::file_size(it->path(), sizeError));
  }
  return largest;
}

TEST(CoreTimeLimit, ADownloadSlowerThanTheLimitRunsToItsEnd) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed::Options options = testBed();  // an 8 MiB file
  options.smbdRpcHelpersOnDemand = false;   // the shares step well within the limit
  LocalBed bed(options);
  bed.start();
  // 1 MB/s: more than 8 s for the file, well over the limit (which the
  // share list, started on demand by smbd, needs some of).
  SlowLink link("8mbit");
  bool slowed = false;
  TempDir data("halvio-slow");
  std::vector<std::string> args = bed.coreArguments(false);
  args = LocalBed::withOptions(args, {"--data", data.path(), "--timeout", "5"});
  Clock::time_point downloaded{};
  CoreRunHooks hooks = slowDownload(link, slowed);
  const auto slowing = hooks.onLine;
  hooks.onLine = [&](const std::string& line) {
    slowing(line);
    if (startsWith(line, "6. ")) downloaded = Clock::now();
  };
  const auto started = Clock::now();
  const CoreRunResult run = runCore(HALVIO_CORE_PROGRAM, args, hooks);
  const std::string output = joined(run.lines) + joined(run.errorLines);
  if (!slowed) GTEST_SKIP() << "no tc token-bucket queue here";

  EXPECT_EQ(run.exitCode, 0) << output;
  EXPECT_TRUE(hasLineStarting(run.lines, "6. downloaded " + bed.largeFile() + " into the cache: 8388608 bytes"))
      << output;
  // The link really was slower than the limit.
  EXPECT_GT(downloaded - started, std::chrono::seconds(7)) << output;
}

TEST(CoreTimeLimit, AFrozenDeviceEndsTheDownloadWithinTheLimitOfItsLastByte) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed::Options options;  // a 24 MiB file: about 12 s at the rate below
  options.smbdRpcHelpersOnDemand = false;  // the shares step well within the limit
  LocalBed bed(options);
  bed.start();
  SlowLink link("16mbit");
  bool slowed = false;
  TempDir data("halvio-frozen");
  std::vector<std::string> args = bed.coreArguments(false);
  args = LocalBed::withOptions(args, {"--data", data.path(), "--timeout", "4"});

  // Once 2 MiB have arrived, every process of the device's smbd (its own
  // process group) stops, the one serving the download included.
  const pid_t smbd = bed.smbd().pid();
  std::atomic<bool> ended{false};
  std::atomic<bool> frozen{false};
  Clock::time_point frozenAt{};
  std::thread freezer([&] {
    while (!ended.load()) {
      if (largestFile(data.path()) >= (2u << 20)) {
        frozenAt = Clock::now();
        ::kill(-smbd, SIGSTOP);
        frozen.store(true);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const CoreRunResult run = runCore(HALVIO_CORE_PROGRAM, args, slowDownload(link, slowed));
  ended.store(true);
  freezer.join();
  if (frozen.load()) ::kill(-smbd, SIGCONT);
  const std::string output = joined(run.lines) + joined(run.errorLines);
  if (!slowed) GTEST_SKIP() << "no tc token-bucket queue here";

  ASSERT_TRUE(frozen.load()) << output;
  EXPECT_EQ(run.exitCode, 1) << output;
  // The line names the file and the device before the cause.
  const auto failed = std::find_if(run.lines.begin(), run.lines.end(),
                                   [](const std::string& line) { return startsWith(line, "6. FAILED: download: \""); });
  ASSERT_NE(failed, run.lines.end()) << output;
  EXPECT_NE(failed->find("\" could not be downloaded from Home NAS: the device stopped answering: no reply within 4 s; "
                         "the partial download is removed"),
            std::string::npos)
      << output;
  // Within the limit of the last byte and at once after it, not after the
  // SMB client's own 15 s reply limit (the bound leaves room for a loaded
  // machine).
  EXPECT_LT(run.endedAt - frozenAt, std::chrono::seconds(11)) << output;
  std::cout << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(run.endedAt - frozenAt).count()
            << " ms after the freeze\n";
  // Nothing of the file is left, under any name.
  EXPECT_LT(largestFile(data.path()), std::uintmax_t(1) << 20) << output;
  EXPECT_FALSE(hasLineStarting(run.errorLines, "halvio-core: warning")) << output;
}

TEST(CoreTimeLimit, ASignalWhileAShareListWaitsOnAHangingDeviceEndsTheRunAtOnce) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed::Options options = testBed();
  // The device connects (its session is set up) and hangs at the share list.
  options.hangingSmb = true;
  options.hangingSmbAfterSession = true;
  LocalBed bed(options);
  bed.start();
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    TempDir data("halvio-stop-shares");
    std::vector<std::string> args = bed.coreArguments(false);
    args = LocalBed::withOptions(args, {"--data", data.path(), "--timeout", "30"});
    CoreRunHooks hooks = printing();
    hooks.signal = signal;
    hooks.signalAfterLine = "3. connected";
    hooks.signalDelay = std::chrono::milliseconds(1000);
    const CoreRunResult run = runCore(HALVIO_CORE_PROGRAM, args, hooks);
    const std::string output = joined(run.lines) + joined(run.errorLines);

    EXPECT_EQ(run.exitCode, 128 + signal) << output;
    EXPECT_TRUE(hasLineStarting(run.lines, "4. FAILED: shares: stopped by SIG")) << output;
    // The share list's request was given up: no task of the core is left
    // to wait for.
    EXPECT_FALSE(hasLineStarting(run.errorLines, "halvio-core: warning")) << output;
    ASSERT_NE(run.signalledAt, Clock::time_point{}) << output;
    EXPECT_LT(run.endedAt - run.signalledAt, std::chrono::seconds(5)) << output;
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(run.endedAt - run.signalledAt);
    std::cout << "ended " << after.count() << " ms after the signal\n";
  }
}

// A run against a device whose SMB server sets up no session: the connect
// step fails, its line beginning with failure, and nothing says
// "connected", names the SMB user or goes on. A signal (while the session
// waits) ends the run at once. Either way the session is given up at the
// program's end: nothing of the core is left to wait for.
struct NoSessionCase {
  const char* name;
  int signal;  // 0: none
  const char* timeout;
  const char* failure;
};

void expectNoSession(LocalBed& bed, const NoSessionCase& c) {
  SCOPED_TRACE(c.name);
  TempDir data("halvio-no-session");
  std::vector<std::string> args = bed.coreArguments(false);
  args = LocalBed::withOptions(args, {"--data", data.path(), "--timeout", c.timeout});
  CoreRunHooks hooks = printing();
  // The device's address is found at once; its SMB port then holds the
  // step.
  hooks.signal = c.signal;
  hooks.signalAfterLine = "2. devices";
  hooks.signalDelay = std::chrono::milliseconds(1500);
  const CoreRunResult run = runCore(HALVIO_CORE_PROGRAM, args, hooks);
  const std::string output = joined(run.lines) + joined(run.errorLines);

  EXPECT_EQ(run.exitCode, c.signal != 0 ? 128 + c.signal : 1) << output;
  EXPECT_TRUE(hasLineStarting(run.lines, c.failure)) << output;
  EXPECT_FALSE(hasLineStarting(run.lines, "3. connected")) << output;
  EXPECT_FALSE(hasLineStarting(run.lines, "     SMB user")) << output;
  EXPECT_FALSE(hasLineStarting(run.lines, "4. ")) << output;
  EXPECT_FALSE(hasLineStarting(run.errorLines, "halvio-core: warning")) << output;
  if (c.signal != 0) {
    ASSERT_NE(run.signalledAt, Clock::time_point{}) << output;
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(run.endedAt - run.signalledAt);
    EXPECT_LT(after, std::chrono::seconds(5)) << output;
    std::cout << "ended " << after.count() << " ms after the signal\n";
  }
}

// A device whose SMB port does not answer (a firewall, a device switched
// off behind a switch) is not connected: the connect step's SMB session
// waits on it until the time limit, which names the port and what it did
// not do, or a signal.
TEST(CoreTimeLimit, AConnectToADeviceThatDoesNotAnswerEndsAtTheLimitAndAtASignal) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(testBed());
  bed.start();
  SilentSmbPort port(bed.smbd().address(), bed.smbd().port());
  if (!port.silence()) GTEST_SKIP() << "no tc token-bucket queue with filters here";
  for (const NoSessionCase& c : {
           NoSessionCase{"the time limit", 0, "5",
                         "3. FAILED: connect: Home NAS did not connect within the time limit (5 s): its SMB server "
                         "at 127.0.0.2:445 set up no session (connect to 127.0.0.2:445: no answer within 5 s: "},
           NoSessionCase{"Ctrl+C", SIGINT, "5", "3. FAILED: connect: stopped by SIGINT"},
       })
    expectNoSession(bed, c);
}

// A device whose SMB server sets up no session is not connected, however
// its address was found. Its port takes the connection and answers nothing
// (the step's limit ends it, or a signal), then refuses it.
TEST(CoreTimeLimit, ADeviceWithoutAnSmbSessionFailsTheConnect) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed::Options options = testBed();
  options.hangingSmb = true;
  LocalBed bed(options);
  bed.start();
  for (const NoSessionCase& c : {
           NoSessionCase{"no reply", 0, "2",
                         "3. FAILED: connect: Home NAS did not connect within the time limit (2 s): its SMB server "
                         "at 127.0.0.2:445 set up no session (read from 127.0.0.2:445: no whole reply within 2 s: "},
           NoSessionCase{"Ctrl+C while no reply comes", SIGINT, "30", "3. FAILED: connect: stopped by SIGINT"},
       })
    expectNoSession(bed, c);
  bed.releaseHangingSmb();  // from now on the port refuses connections
  expectNoSession(bed, {"refused", 0, "30",
                        "3. FAILED: connect: Home NAS is not connected: its SMB server at 127.0.0.2:445 set up no "
                        "session (connect: Connection refused)"});
}

// A connect step that runs out of time names what the connect was still
// waiting for: here the device's port 10000, which answers its check a byte
// a second. The service's answers come 0.6 s late each, so that the search
// for the device's address reaches the check well within the step's 3 s and
// the check (3 s of its own) is still running when the step ends.
TEST(CoreTimeLimit, AConnectThatRunsOutOfTimeNamesWhatItWaitsFor) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed::Options options = testBed();
  options.port10000Trickles = true;
  LocalBed bed(options);
  bed.start();
  bed.cloud().setDelay(std::chrono::milliseconds(600));
  TempDir data("halvio-trickling-check");
  std::vector<std::string> args = bed.coreArguments(false);
  args = LocalBed::withOptions(args, {"--data", data.path(), "--timeout", "3"});
  const CoreRunResult run = runCore(HALVIO_CORE_PROGRAM, args, printing());
  const std::string output = joined(run.lines) + joined(run.errorLines);

  EXPECT_EQ(run.exitCode, 1) << output;
  EXPECT_TRUE(hasLineStarting(run.lines,
                              "3. FAILED: connect: Home NAS did not connect within the time limit (3 s; now "
                              "connecting): still waiting for the device's answer at 127.0.0.2:10000 (the check "
                              "of its serial)"))
      << output;
}

}  // namespace
}  // namespace halvio::test
