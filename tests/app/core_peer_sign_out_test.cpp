// halvio-core signs out of the peer network however its run ends: it is run
// against the cloud service double and the peer-network doubles, and the
// control double must see the node's unregister once the program is gone.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_test_support.h"
#include "doubles/support/trickle_server.h"
#include "p2p/manager_test_support.h"
#include "p2p/util/device_identifier.h"
#include "peers/temp_dir.h"

extern char** environ;

namespace halvio::test {
namespace {

constexpr const char* kCoreAccount = "alice-p2p";  // the cloud double's peer-network name of alice
constexpr const char* kCoreIdentifier = "5A6B7C8D-1E2F-4A3B-9C4D-5E6F7A8B9C0D";

struct CoreExit {
  int status = -1;  // exit status, or 128 + signal
  std::string output;
};

// Runs halvio-core with args, standard output and error together; onStarted
// gets the pid at once (from this thread).
CoreExit runCoreProgram(const std::vector<std::string>& args, const std::function<void(pid_t)>& onStarted) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  std::vector<char*> argv;
  std::vector<std::string> all{HALVIO_CORE_PROGRAM};
  all.insert(all.end(), args.begin(), args.end());
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  CoreExit result;
  if (spawned != 0) {
    ::close(out[0]);
    return result;
  }
  onStarted(pid);
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

class CorePeerSignOut : public ManagerBed {
 protected:
  void SetUp() override {
    ManagerBed::SetUp();
    // The peer network knows the program's node by the identifier kept in
    // its data folder, and the directory knows the account.
    data_ = std::make_unique<TempDir>("halvio-core-exit");
    const std::string documents = data_->path() + "/documents";
    ::mkdir(documents.c_str(), 0700);
    writeFile(documents + "/" + kDeviceIdentifierFile, std::string(kCoreIdentifier) + "\n", 0600);
    control_.addUser("_SUB_" + std::string(kCoreAccount) + "_" + kCoreIdentifier, sha1Hex(kPassword));
    directory_ = std::make_unique<DirectoryDouble>(*certificate_, kCoreAccount, sha1Hex(kPassword));
    CloudDevice device;
    device.username = "nas_1234";
    device.alias = "Away NAS";
    device.id = "1234";
    cloud_.service->addDevice(device);
  }

  std::vector<std::string> coreArgs() const {
    const auto hostPort = [](int port) { return "127.0.0.1:" + std::to_string(port); };
    return {"--cloud", cloud_.service->baseUrl(), "--ca", cloud_.ca.caFile(), "--user", kUser,
            "--password", kPassword, "--data", data_->path(), "--timeout", "20",
            "--connection-type", "wifi", "--peer-control", hostPort(control_.port()),
            "--peer-events", hostPort(events_.port()), "--peer-notify", hostPort(notify_.port()),
            "--peer-directory", directory_->address(), "--peer-ca", ca_->caFile()};
  }

  std::string coreLog() const { return readFile(data_->path() + "/core.log"); }

  CloudBed cloud_;
  std::unique_ptr<TempDir> data_;
};

TEST_F(CorePeerSignOut, TheNodeLeavesWhenTheRunFailsOrIsStopped) {
  struct EndCase {
    const char* how;
    bool stopAtRegistration;  // SIGTERM as the control server sees the registration
    int status;
    bool silentToSignOut;  // the control server takes the unregister and never answers it
  };
  const EndCase cases[] = {
      {"a failed step (the device cannot be reached)", false, 1, false},
      {"SIGTERM during the sign-in", true, 128 + SIGTERM, false},
      {"a sign-out the server never answers", false, 1, true},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.how);
    control_.faultCommand(12, c.silentToSignOut ? PeernetFault::kSilence : PeernetFault::kNone);
    const int unregisters_before = commandCount(12);
    const std::size_t registration = static_cast<std::size_t>(commandCount(1)) + 1;
    std::thread stopper;
    std::atomic<bool> registered{false};
    const CoreExit run = runCoreProgram(coreArgs(), [&](pid_t pid) {
      if (!c.stopAtRegistration) return;
      stopper = std::thread([&, pid] {
        if (control_.waitForCommand(1, registration, 20000)) {
          registered = true;
          ::kill(pid, SIGTERM);
        }
      });
    });
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(c.status, run.status) << run.output << coreLog();
    if (c.stopAtRegistration && run.output.find("peer network: signed in") == std::string::npos) {
      // The stop ended the sign-in's last requests (the directory's), or
      // the run's end gave it up: it is not reported signed in, and the
      // node leaves all the same.
      EXPECT_TRUE(run.output.find("peer network: NOT signed in") != std::string::npos ||
                  run.output.find("the sign-in is given up") != std::string::npos)
          << run.output;
    } else if (c.silentToSignOut) {
      // Said only when the server took it; otherwise what happened.
      EXPECT_EQ(std::string::npos, run.output.find("signed out of the peer network")) << run.output;
      EXPECT_NE(std::string::npos,
                run.output.find("halvio-core: warning: the peer network did not confirm the sign-out: the control "
                                "server 127.0.0.1:" +
                                std::to_string(control_.port()) + ": no whole answer to the sign-out within 0.5 s\n"))
          << run.output;
    } else {
      EXPECT_NE(std::string::npos, run.output.find("peer network: signed in")) << run.output;
      EXPECT_NE(std::string::npos, run.output.find("\nsigned out of the peer network\n")) << run.output;
    }
    EXPECT_EQ(unregisters_before + 1, commandCount(12)) << "the control server saw the node leave\n" << coreLog();
    if (c.stopAtRegistration) {
      EXPECT_TRUE(registered.load());
    }
  }
}

// A control server that answers the sign-in a byte at a time: the sign-in
// ends at --timeout and says so, and SIGTERM while it trickles ends the run;
// the server sees the program close the connection before its trickle ends.
TEST_F(CorePeerSignOut, AControlServerThatTricklesEndsAtTheLimitAndAtASignal) {
  struct TrickleCase {
    const char* how;
    const char* timeout;
    bool signal;  // SIGTERM once the first trickled byte is out
    int status;
    const char* said;
  };
  const TrickleCase cases[] = {
      {"at the limit", "1", false, 1, "no whole answer to the sign-in within 1 s"},
      {"at SIGTERM", "60", true, 128 + SIGTERM, "stopped before its answer to the sign-in was whole"},
  };
  for (const TrickleCase& c : cases) {
    SCOPED_TRACE(c.how);
    TrickleServer trickling(
        [](int, const std::string&) {
          return TrickleServer::Reply{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "x"};
        },
        std::chrono::milliseconds(50), 600);  // 30 s
    std::vector<std::string> args = coreArgs();
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--peer-control") args[i + 1] = "127.0.0.1:" + std::to_string(trickling.port());
      if (args[i] == "--timeout") args[i + 1] = c.timeout;
    }
    std::thread stopper;
    const CoreExit run = runCoreProgram(args, [&](pid_t pid) {
      if (!c.signal) return;
      stopper = std::thread([&trickling, pid] {
        if (trickling.waitForFirstDrip(std::chrono::seconds(30))) ::kill(pid, SIGTERM);
      });
    });
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(c.status, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(c.said)) << run.output;
    ASSERT_TRUE(trickling.waitForEnd(std::chrono::seconds(40)));
    EXPECT_EQ(1, trickling.endedByClient());
    EXPECT_EQ(0, trickling.endedByCap());
  }
}

// A control server that takes the sign-in and the event channel's but sends
// the tunnel address a byte at a time, or resets it: the peer network's
// sign-in fails (at --timeout for the trickle) and the registration the
// server answered is ended: its unregister (12) goes on a new connection by
// itself, and the password's digest is not sent again after the failure
// (the reset's one re-register comes only after the pause).
TEST_F(CorePeerSignOut, AFailedSignInLeavesNoRegistrationBehind) {
  struct Case {
    const char* how;
    PeernetFault fault;
    std::vector<int> commands;
    int connections;
  };
  const Case cases[] = {
      {"the tunnel address trickled", PeernetFault::kTrickle, {1, 11, 6, 12}, 3},
      {"the tunnel address reset", PeernetFault::kReset, {1, 11, 6, 11, 6, 12}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const std::size_t before = control_.requests().size();
    const int connections = control_.connectionsAccepted();
    control_.faultCommand(6, c.fault);
    std::vector<std::string> args = coreArgs();
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--timeout") args[i + 1] = "5";
    const CoreExit run = runCoreProgram(args, [](pid_t) {});
    control_.faultCommand(6, PeernetFault::kNone);
    EXPECT_EQ(1, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("peer network: NOT signed in")) << run.output;
    const std::vector<PeernetRequest> log = control_.requests();
    std::vector<int> commands;
    for (std::size_t i = before; i < log.size(); ++i) commands.push_back(log[i].command());
    EXPECT_EQ(c.commands, commands) << run.output << coreLog();
    EXPECT_EQ(c.connections, control_.connectionsAccepted() - connections);
    // A re-register never follows a failure at once.
    for (std::size_t i = before + 1; i < log.size(); ++i) {
      if (log[i].command() == 11 && log[i - 1].command() == 6) {
        EXPECT_GE(log[i].received - log[i - 1].received, std::chrono::milliseconds(1900));
      }
    }
  }
}

}  // namespace
}  // namespace halvio::test
