// The local test bed: the cloud account service double, a device with its
// HTTP side, a real smbd with a sample share and minidlna over the same files,
// and a second device away from home behind the peer-network doubles and the
// far-end node, all inside the private network namespace scripts/testbed runs
// this program in (see e2e/local_bed.h and e2e/away_device.h).
//
//   halvio_testbed [--serve]         serve until Ctrl-C (SIGINT/SIGTERM/SIGHUP)
//   halvio_testbed --check           start, list the share with smbclient, stop;
//                                    also the default when stdin is not a terminal
//   halvio_testbed --core PROGRAM .. start, run halvio-core PROGRAM against each
//                                    device (the bed's options, then the extra
//                                    ones): stopping the device at home, or
//                                    killing the away device's node, when it
//                                    waits for that; exits with the worse status
//   halvio_testbed --run CMD...      start, run CMD inside the namespace (with
//                                    HALVIO_TESTBED_* variables), stop; exits
//                                    with CMD's status
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "e2e/core_run.h"
#include "e2e/local_bed.h"
#include "peers/child_process.h"
#include "peers/smbd_server.h"
#include "platform/process_init.h"
#include "support/host_names.h"

extern char** environ;

namespace {

using halvio::test::CommandResult;
using halvio::test::LocalBed;
using halvio::test::SmbdServer;

std::string shellQuoted(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    bool plain =
        a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-=%:") ==
        std::string::npos;
    out += (out.empty() ? "" : " ") + (plain ? a : "'" + a + "'");
  }
  return out;
}

void printHowToReach(const LocalBed& bed) {
  // The bed's network, and its name files: the cloud service's name
  // resolves only there.
  const std::string self = "/proc/" + std::to_string(::getpid());
  const std::string ns = "nsenter --net=" + self + "/ns/net --mount=" + self + "/ns/mnt";
  auto client = halvio::test::smbclientCommand(bed.smbd(), bed.smbd().shareName());
  client.erase(client.begin() + 4, client.begin() + 6);  // the private client config: not needed by hand
  const char* program = std::getenv("HALVIO_CORE");
  auto coreCommand = [&](LocalBed::Target target) {
    std::vector<std::string> core{program && *program ? program : "halvio-core"};
    auto args = bed.coreArguments(false, target);  // the device stays up while the bed serves
    core.insert(core.end(), args.begin(), args.end());
    return core;
  };
  const std::vector<std::string> core = coreCommand(LocalBed::Target::kHome);
  // Streaming: the same sign-in, the file served instead of downloaded.
  std::vector<std::string> stream = core;
  auto download = std::find(stream.begin(), stream.end(), "--download");
  if (download != stream.end()) stream.erase(download, download + 2);
  stream.insert(stream.end(), {"--stream", bed.playableFile()});
  std::cout << "reach the share of \"" << bed.options().deviceName << "\" from this namespace with:\n  " << ns << " "
            << shellQuoted(client) << "\n"
            << "run the core against \"" << bed.options().deviceName << "\" (on the local network) with:\n  " << ns
            << " " << shellQuoted(core) << "\n";
  if (bed.hasAwayDevice())
    std::cout << "run the core against \"" << bed.options().awayDeviceName
              << "\" (away from home: through the peer network's tunnel; nothing else here reaches it) with:\n  "
              << ns << " " << shellQuoted(coreCommand(LocalBed::Target::kAway)) << "\n";
  // The application against the bed: signed in, both devices, the away one
  // through the tunnel (a display of this session's, or offscreen).
  const char* app = std::getenv("HALVIO_APP");
  std::vector<std::string> application{"env", "HALVIO_HOME=" + bed.dataDir(LocalBed::Target::kHome) + "-app",
                                       app && *app ? app : "halvio",
                                       "--cloud-url",
                                       bed.cloudUrl(),
                                       "--ca-file",
                                       bed.caFile(),
                                       "--user",
                                       bed.options().user,
                                       "--password-file",
                                       bed.passwordFile(),
                                       "--network",
                                       "online"};
  const std::vector<std::string> peer = bed.peerArguments();
  application.insert(application.end(), peer.begin(), peer.end());
  std::cout << "run the application against both devices (with a display; else add QT_QPA_PLATFORM=offscreen "
               "after env and --tour FOLDER at the end) with:\n  "
            << ns << " " << shellQuoted(application) << "\n";
  std::cout << "stream a file of the share (its address is printed; Ctrl-D or Ctrl-C stops it) with:\n  " << ns
            << " " << shellQuoted(stream) << "\n"
            << "and play or fetch that address inside the namespace too, e.g.:\n  " << ns
            << " ffplay -nodisp -autoexit ADDRESS    or    " << ns << " curl -o song.wav ADDRESS\n"
            << "or run any program inside it:\n  " << ns << " PROGRAM ARGS...\n";
}

int check(const SmbdServer& smbd) {
  CommandResult list = halvio::test::runCommand(halvio::test::smbclientCommand(smbd));
  auto lsCmd = halvio::test::smbclientCommand(smbd, smbd.shareName());
  lsCmd.insert(lsCmd.end(), {"-c", "ls; ls Archive\\*"});
  CommandResult ls = halvio::test::runCommand(lsCmd);
  bool ok = list.exitCode == 0 && list.output.find(smbd.shareName()) != std::string::npos &&
            ls.exitCode == 0 && ls.output.find("Documents") != std::string::npos &&
            ls.output.find("photos-2023.zip") != std::string::npos;
  // What smbclient says on the way (its try of the old browse service on
  // port 139, which the bed does not run) is shown only when the check fails.
  if (ok) {
    std::cout << "smbclient lists the share \"" << smbd.shareName()
              << "\" and its files (Documents, Archive/photos-2023.zip)\n";
  } else {
    std::cout << "smbclient -L:\n" << list.output << "smbclient ls:\n" << ls.output;
  }
  std::cout << "test bed check: " << (ok ? "ok" : "FAILED") << "\n";
  if (!ok) std::cout << smbd.log();
  return ok ? 0 : 1;
}

// Runs argv with the terminal, the bed's variables and default signals; the
// bed itself keeps SIGINT blocked meanwhile, so Ctrl-C ends only the program.
int runInside(const LocalBed& bed, std::vector<std::string> argv) {
  const SmbdServer& smbd = bed.smbd();
  ::setenv("HALVIO_TESTBED_SMB_ADDRESS", smbd.address().c_str(), 1);
  ::setenv("HALVIO_TESTBED_SMB_PORT", std::to_string(smbd.port()).c_str(), 1);
  ::setenv("HALVIO_TESTBED_SMB_SHARE", smbd.shareName().c_str(), 1);
  ::setenv("HALVIO_TESTBED_SMB_USER", smbd.user().c_str(), 1);
  ::setenv("HALVIO_TESTBED_SMB_PASSWORD", smbd.password().c_str(), 1);
  ::setenv("HALVIO_TESTBED_CLOUD_URL", bed.cloudUrl().c_str(), 1);
  ::setenv("HALVIO_TESTBED_CLOUD_CA", bed.caFile().c_str(), 1);
  ::setenv("HALVIO_TESTBED_USER", bed.options().user.c_str(), 1);
  ::setenv("HALVIO_TESTBED_PASSWORD_FILE", bed.passwordFile().c_str(), 1);
  // The peer network of the away device, one variable per option:
  // HALVIO_TESTBED_PEER_CONTROL, _PEER_EVENTS, _PEER_NOTIFY, _PEER_DIRECTORY
  // and _PEER_CA hold the values of --peer-control, ... and --peer-ca.
  const std::vector<std::string> peer = bed.peerArguments();
  for (std::size_t i = 0; i + 1 < peer.size(); i += 2) {
    std::string name = "HALVIO_TESTBED_" + peer[i].substr(2);
    for (char& ch : name) ch = ch == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ::setenv(name.c_str(), peer[i + 1].c_str(), 1);
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "test bed: cannot start " << argv[0] << ": " << std::strerror(rc) << "\n";
    return 127;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs halvio-core against one of the bed's devices, its lines indented
// under the bed's own. The bed stops the device itself when the core waits
// for that: the device at home is stopped (its smbd and minidlna), the node
// of the device away from home is killed (as a crashed device).
int runCoreOn(LocalBed& bed, LocalBed::Target target, const std::vector<std::string>& command) {
  const bool away = target == LocalBed::Target::kAway;
  const std::string name = away ? bed.options().awayDeviceName : bed.options().deviceName;
  // The extra options take the place of the bed's own (a second one is a
  // usage error).
  const std::vector<std::string> args = LocalBed::withOptions(
      bed.coreArguments(true, target), std::vector<std::string>(command.begin() + 1, command.end()));
  std::cout << "\nhalvio-core against \"" << name << "\" "
            << (away ? "(away from home: reachable only through the peer network's tunnel)"
                     : "(at home: on the local network)")
            << ":\n"
            << std::flush;
  halvio::test::CoreRunHooks hooks;
  hooks.onLine = [](const std::string& line) { std::cout << "  " << line << std::endl; };
  hooks.onErrorLine = [](const std::string& line) { std::cerr << "  " << line << std::endl; };
  hooks.onWaitingForStop = [&bed, away](pid_t) {
    if (away) {
      bed.killAwayNode();
      std::cout << "  (test bed: the away device's node is killed: its tunnel drops, it is offline)" << std::endl;
    } else {
      bed.stopDevice();
      std::cout << "  (test bed: the device's smbd and minidlna are stopped)" << std::endl;
    }
    return true;
  };
  auto result = halvio::test::runCore(command.front(), args, hooks);
  const char* verdict = result.exitCode == 0 ? "every step worked"
                        : result.exitCode == 3 ? "every step worked, with warnings"
                                               : "FAILED";
  std::cout << "\nhalvio-core, \"" << name << "\": " << verdict << " (exit status " << result.exitCode << ")\n"
            << std::flush;
  return result.exitCode;
}

// Both ways of reaching a device, one after the other: the device at home,
// then the one away from home. The worse status of the two.
// halvio-core's status for a usage error: its command line's fault, the
// same against either device, and none of the peers'.
constexpr int kCoreUsageError = 2;

int runCore(LocalBed& bed, const std::vector<std::string>& command) {
  const int home = runCoreOn(bed, LocalBed::Target::kHome, command);
  if (home == kCoreUsageError) {
    std::cout << "\ntest bed: halvio-core refused its command line (status 2); \"" << bed.options().awayDeviceName
              << "\" is not tried\n";
    return home;
  }
  const int away = runCoreOn(bed, LocalBed::Target::kAway, command);
  auto failed = [](int rc) { return rc != 0 && rc != 3; };
  std::cout << "\ntest bed: \"" << bed.options().deviceName << "\" (LAN) "
            << (failed(home) ? "FAILED" : "worked") << ", \"" << bed.options().awayDeviceName << "\" (tunnel) "
            << (failed(away) ? "FAILED" : "worked") << "\n";
  if (failed(home)) return home;
  if (failed(away)) return away;
  return home != 0 ? home : away;
}

// Serves until a stop signal. SIGUSR1 and SIGUSR2 take the cloud service
// out of reach and back, as a home without the internet sees it: its name
// unresolvable with no name server reachable, or its port dropping every
// SYN.
void serveUntilStopped(LocalBed& bed, const sigset_t& signals) {
  std::cout << "take the cloud service out of reach and back: kill -USR1 " << ::getpid()
            << " (its name unresolvable, no name server reachable), kill -USR2 " << ::getpid()
            << " (its port dropping every packet)\n"
            << std::flush;
  bool nameCut = false, portCut = false;
  for (;;) {
    int sig = 0;
    ::sigwait(&signals, &sig);
    if (sig != SIGUSR1 && sig != SIGUSR2) return;
    bool& cut = sig == SIGUSR1 ? nameCut : portCut;
    try {
      if (!cut) {
        bed.cutCloud(sig == SIGUSR1 ? LocalBed::CloudOutage::kNameUnresolvable : LocalBed::CloudOutage::kPortDropped);
        cut = true;
      } else {
        bed.restoreCloud();  // both ways back
        nameCut = portCut = false;
      }
      std::cout << "test bed: the cloud service is " << (nameCut || portCut ? "out of reach (" : "reachable again")
                << (nameCut ? "its name is unresolvable" : "") << (nameCut && portCut ? ", " : "")
                << (portCut ? "its port drops every packet" : "") << (nameCut || portCut ? ")" : "") << "\n"
                << std::flush;
    } catch (const std::exception& e) {
      std::cout << "test bed: " << e.what() << "\n" << std::flush;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the cloud service's host name resolves in the bed's
  // own namespaces (scripts/testbed gives it a network namespace of its own).
  halvio::test::enterPrivateNames();
  halvio::initProcess();
  // Ctrl-C, SIGTERM and SIGHUP are taken with sigwait, so they stop the bed
  // cleanly instead of killing it with its peers left running.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&stopSignals, sig);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::vector<std::string> args(argv + 1, argv + argc);
  bool checkOnly = !::isatty(0);
  std::vector<std::string> program, core;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--check" || args[i] == "--serve") {
      checkOnly = args[i] == "--check";
    } else if ((args[i] == "--run" || args[i] == "--core") && i + 1 < args.size()) {
      (args[i] == "--run" ? program : core).assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else {
      std::cerr << "usage: scripts/testbed BUILD_DIR [--serve | --check | --core [ARGS...] | --run PROGRAM "
                   "ARGS...]\n";
      return 2;
    }
  }

  try {
    LocalBed::Options options;
    options.tourSamples = true;  // the application's tour plays a video and backs up photos
    options.awayDevice = true;   // and a second device, reached through the tunnel
    LocalBed bed(options);
    bed.start();
    std::cout << bed.description();
    // How to reach the bed by hand: only for a bed that stays up to serve.
    if (core.empty() && program.empty() && !checkOnly) printHowToReach(bed);
    std::cout.flush();
    int rc = 0;
    if (!core.empty()) {
      rc = runCore(bed, core);
      // The peers' logs tell why a device failed; a usage error is no
      // device's.
      if (rc != 0 && rc != 3 && rc != kCoreUsageError) std::cout << bed.logs();
    } else if (!program.empty()) {
      rc = runInside(bed, program);
    } else if (checkOnly) {
      rc = check(bed.smbd());
    } else {
      std::cout << "test bed: up; Ctrl-C stops it\n" << std::flush;
      serveUntilStopped(bed, stopSignals);
    }
    bed.stopDevice();
    std::cout << "test bed: stopped\n";
    return rc;
  } catch (const std::exception& e) {
    std::cerr << "test bed: " << e.what() << "\n";
    return 1;
  }
}
