#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

namespace halvio::test {

// One program started as an ordinary child of this process (posix_spawn: same
// process group and session, same network namespace, default signal
// dispositions, empty signal mask). The child's standard output and error are
// appended to a file; its standard input is /dev/null. The owner stops it by its
// pid; the destructor stops it if it still runs and reaps it, so no child of
// ours is ever left behind or left a zombie. It is sent SIGTERM when the thread
// that started it ends, so a test program that aborts leaves none either.
// Not thread-safe: one owner.
class ChildProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  ChildProcess(const std::vector<std::string>& argv, const std::string& outputPath);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // True while the child has not exited (reaps it when it has).
  bool running();

  // Sends SIGTERM, waits up to `grace`, then SIGKILL and waits. Returns the
  // wait status (as from waitpid), or the one already collected.
  int stop(std::chrono::milliseconds grace);

  // SIGKILL and wait. Returns the wait status.
  int kill();

  // Waits up to `limit` for the child to exit; returns false if it still runs.
  bool waitFor(std::chrono::milliseconds limit);

  // Wait status once the child has exited (valid after running() is false).
  int status() const { return status_; }

 private:
  bool reap(bool block);

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// Result of a command run to completion.
struct CommandResult {
  int exitCode = -1;      // exit status, or 128 + signal number when killed
  bool timedOut = false;  // killed after the time limit
  std::string output;     // standard output and error, interleaved
};

// Runs argv[0] (searched in PATH) with `input` on its standard input and
// collects its output. A command still running after `limit` is killed.
// Throws std::runtime_error only when it cannot be started. A command that
// exits without reading all its input is fine as long as this process ignores
// SIGPIPE, as every program of ours does (halvio::initProcess).
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

// Same, with extra "NAME=value" entries added to (or replacing in) the
// environment of the child.
CommandResult runCommandWithEnv(const std::vector<std::string>& argv,
                                const std::vector<std::string>& extraEnv, const std::string& input,
                                std::chrono::milliseconds limit);

// Pids of live processes (zombies excluded) one of whose command-line
// arguments contains `needle`; never this process.
std::vector<pid_t> processesWithArgument(const std::string& needle);

// Stops every process found by processesWithArgument(needle), whether or not
// it is our child: SIGTERM, then SIGKILL for those still there after `grace`.
// Returns true when none is left after a further bounded wait.
bool stopProcessesWithArgument(const std::string& needle, std::chrono::milliseconds grace);

// The first of `candidates` that is an executable file; throws "<program> not
// found (install the <package> package)" when none is.
std::string findProgram(std::initializer_list<const char*> candidates, const std::string& program,
                        const std::string& package);

}  // namespace halvio::test
