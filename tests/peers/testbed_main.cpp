// The local test bed: a Samba "device" with a sample share, on 127.0.0.1:445
// of the private network namespace scripts/testbed runs this program in.
//
//   halvio_testbed              serve until Ctrl-C (SIGINT/SIGTERM/SIGHUP)
//   halvio_testbed --check      start, list the share with smbclient, stop;
//                               also the default when stdin is not a terminal
//   halvio_testbed --run CMD... start, run CMD inside the namespace (with
//                               HALVIO_TESTBED_* variables), stop; exits with
//                               CMD's status
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "peers/child_process.h"
#include "peers/smbd_server.h"
#include "platform/process_init.h"

extern char** environ;

namespace {

using halvio::test::CommandResult;
using halvio::test::SmbdServer;

void fillSampleShare(const std::string& root) {
  namespace fs = boost::filesystem;
  for (const char* dir : {"Documents", "Documents/Old", "Photos/2024", "Music", "Videos"})
    fs::create_directories(root + "/" + dir);
  using halvio::test::writeFile;
  writeFile(root + "/Documents/readme.txt", "Files on the test bed's device.\n");
  writeFile(root + "/Documents/Old/notes.txt", "An older note.\n");
  writeFile(root + "/Documents/report with spaces.txt", "Names may carry spaces.\n");
  std::mt19937 gen(7);
  auto bytes = [&gen](std::size_t n) {
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    return data;
  };
  writeFile(root + "/Photos/2024/beach.jpg", bytes(200 * 1024));
  writeFile(root + "/Photos/2024/hills.jpg", bytes(150 * 1024));
  writeFile(root + "/Music/song.mp3", bytes(3 * 1024 * 1024));
  writeFile(root + "/Videos/holiday.mp4", bytes(48 * 1024 * 1024));  // the larger one
}

std::string shellQuoted(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    bool plain = a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-=%") ==
                 std::string::npos;
    out += (out.empty() ? "" : " ") + (plain ? a : "'" + a + "'");
  }
  return out;
}

void printHowToReach(const SmbdServer& smbd) {
  const std::string ns = "nsenter --net=/proc/" + std::to_string(::getpid()) + "/ns/net";
  auto client = halvio::test::smbclientCommand(smbd, smbd.shareName());
  client.erase(client.begin() + 4, client.begin() + 6);  // the private client config: not needed by hand
  std::cout << "test bed: Samba device at " << smbd.address() << ":" << smbd.port() << " (SMB1/NT1), share \""
            << smbd.shareName() << "\" (" << smbd.sharePath() << "), user \"" << smbd.user() << "\", password \""
            << smbd.password() << "\"\n"
            << "reach it from this namespace with:\n  " << ns << " " << shellQuoted(client) << "\n"
            << "or run any program inside it:\n  " << ns << " PROGRAM ARGS...\n";
}

int check(SmbdServer& smbd) {
  CommandResult list = halvio::test::runCommand(halvio::test::smbclientCommand(smbd));
  auto lsCmd = halvio::test::smbclientCommand(smbd, smbd.shareName());
  lsCmd.insert(lsCmd.end(), {"-c", "ls; ls Videos\\*"});
  CommandResult ls = halvio::test::runCommand(lsCmd);
  std::cout << "smbclient -L:\n" << list.output << "smbclient ls:\n" << ls.output;
  bool ok = list.exitCode == 0 && list.output.find(smbd.shareName()) != std::string::npos && ls.exitCode == 0 &&
            ls.output.find("Documents") != std::string::npos && ls.output.find("holiday.mp4") != std::string::npos;
  std::cout << "test bed check: " << (ok ? "ok" : "FAILED") << "\n";
  if (!ok) std::cout << smbd.log();
  return ok ? 0 : 1;
}

// Runs argv with the terminal, the bed's variables and default signals; the
// bed itself keeps SIGINT blocked meanwhile, so Ctrl-C ends only the program.
int runInside(const SmbdServer& smbd, std::vector<std::string> argv) {
  ::setenv("HALVIO_TESTBED_SMB_ADDRESS", smbd.address().c_str(), 1);
  ::setenv("HALVIO_TESTBED_SMB_PORT", std::to_string(smbd.port()).c_str(), 1);
  ::setenv("HALVIO_TESTBED_SMB_SHARE", smbd.shareName().c_str(), 1);
  ::setenv("HALVIO_TESTBED_SMB_USER", smbd.user().c_str(), 1);
  ::setenv("HALVIO_TESTBED_SMB_PASSWORD", smbd.password().c_str(), 1);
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

}  // namespace

int main(int argc, char** argv) {
  halvio::initProcess();
  // Ctrl-C, SIGTERM and SIGHUP are taken with sigwait, so they stop the bed
  // cleanly instead of killing it with smbd left running.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSignals, sig);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::vector<std::string> args(argv + 1, argv + argc);
  bool checkOnly = !::isatty(0);
  std::vector<std::string> program;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--check") {
      checkOnly = true;
    } else if (args[i] == "--run" && i + 1 < args.size()) {
      program.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else {
      std::cerr << "usage: halvio_testbed [--check] [--run PROGRAM ARGS...]\n";
      return 2;
    }
  }

  try {
    halvio::test::SmbdOptions options;
    options.share.name = "Public";
    SmbdServer smbd(options);
    fillSampleShare(smbd.sharePath());
    smbd.start();
    std::cout << "test bed: smbd up in " << smbd.startDuration().count() << " ms\n";
    printHowToReach(smbd);
    std::cout.flush();
    int rc = 0;
    if (!program.empty()) {
      rc = runInside(smbd, program);
    } else if (checkOnly) {
      rc = check(smbd);
    } else {
      std::cout << "test bed: up; Ctrl-C stops it\n" << std::flush;
      int sig = 0;
      ::sigwait(&stopSignals, &sig);
    }
    bool clean = smbd.stop();
    std::cout << "test bed: stopped" << (clean ? "" : " (some processes did not exit)") << "\n";
    return rc != 0 ? rc : (clean ? 0 : 1);
  } catch (const std::exception& e) {
    std::cerr << "test bed: " << e.what() << "\n";
    return 1;
  }
}
