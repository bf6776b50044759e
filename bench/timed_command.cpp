/*
 * Runs an external command to its end and reports its exit, wall time, CPU time, peak memory and
 * output. runTimed prepares the redirections in a Spawner, starts the child, and blocks in wait4
 * while a Watchdog thread holds the time limit. The output files are read only after the child has
 * been waited for.
 */
#include "timed_command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "peers/temp_dir.h"

extern char** environ;

namespace halvio::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Owns posix_spawn's attribute and file-action objects. The child starts with
// the signal state of a fresh program whatever this process ignores (SIGPIPE).
class Spawner {
 public:
  Spawner() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, so these are put back to their defaults
    // explicitly.
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~Spawner() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  void redirect(int fd, const std::string& path, int flags) {
    ::posix_spawn_file_actions_addopen(&actions_, fd, path.c_str(), flags, 0644);
  }

  pid_t spawn(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("empty command line");
    // The pointers borrow argv's strings, which outlive the call, and the list must end with a
    // null pointer.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions_, &attr_, args.data(), environ);
    // posix_spawnp returns the error number itself, so the message uses rc and not errno.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Kills the child when the limit passes before disarm(). The wait itself stays
// a plain blocking wait4, so short commands are timed without polling delays.
class Watchdog {
 public:
  Watchdog(pid_t pid, std::chrono::seconds limit)
      : thread_([this, pid, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          // The predicate covers spurious wakeups and a disarm() that came before the wait began.
          // The result is false only when the limit passed with disarmed_ still unset.
          if (!done_.wait_for(lock, limit, [this] { return disarmed_; })) {
            fired_ = true;
            ::kill(pid, SIGKILL);
          }
        }) {}
  // Also covers leaving by an exception, since destroying a joinable std::thread would terminate
  // the process. A second disarm() finds nothing to join.
  ~Watchdog() { disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Returns whether the watchdog killed the child.
  bool disarm() {
    {
      // The lock must be released before the join, because the thread needs the mutex to leave its
      // wait. After the join, fired_ can be read without it.
      std::lock_guard<std::mutex> lock(mutex_);
      disarmed_ = true;
    }
    done_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool disarmed_ = false;
  bool fired_ = false;
  // Declared last, so the mutex, the condition variable and the flags exist before the thread that
  // uses them starts.
  std::thread thread_;
};

}  // namespace

TimedResult runTimed(const std::vector<std::string>& argv, const std::string& scratchDir,
                     std::chrono::seconds limit) {
  // Files instead of pipes: a command with much output cannot block on a full pipe while this
  // process sits in wait4. Each run truncates them.
  const std::string outPath = scratchDir + "/command.out";
  const std::string errPath = scratchDir + "/command.err";
  Spawner spawner;
  spawner.redirect(0, "/dev/null", O_RDONLY);
  spawner.redirect(1, outPath, O_WRONLY | O_CREAT | O_TRUNC);
  spawner.redirect(2, errPath, O_WRONLY | O_CREAT | O_TRUNC);

  TimedResult result;
  const auto begin = Clock::now();
  const pid_t pid = spawner.spawn(argv);
  Watchdog watchdog(pid, limit);
  int status = 0;
  rusage usage{};
  pid_t waited;
  // A signal handled in this process can interrupt the wait, which is then simply repeated.
  do {
    waited = ::wait4(pid, &status, 0, &usage);
  } while (waited < 0 && errno == EINTR);
  // Taken before disarm(), so that joining the watchdog thread is not counted as the command's
  // time.
  result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  result.timedOut = watchdog.disarm();
  // If the wait failed, exitCode stays -1 and the usage figures stay 0. A child killed by SIGKILL
  // (9) reports 137.
  if (waited == pid) {
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.exitCode = 128 + WTERMSIG(status);
    result.maxRssKiB = usage.ru_maxrss;
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    result.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }
  result.output = halvio::test::readFile(outPath);
  result.errors = halvio::test::readFile(errPath);
  return result;
}

}  // namespace halvio::bench
