/*
 * Starts programs with posix_spawnp, waits for them by polling with a deadline, and finds or stops
 * processes by the text of their command lines in /proc. ChildProcess holds one long-lived child:
 * its waits and signals go through reap, which collects the wait status once and remembers it.
 * runCommandWithEnv handles a one-shot command on its own, with two pipes, a poll loop and a
 * bounded wait. Both launch through SpawnSetup, whose file actions have to be added before spawn
 * is called.
 */
#include "peers/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "peers/temp_dir.h"

extern char** environ;

namespace halvio::test {
namespace {

using Clock = std::chrono::steady_clock;

// RAII for a file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Also called early, to close one end of a pipe while the object lives on. Setting -1 keeps the
  // destructor from closing the same number again after the system may have given it to another
  // file.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// util-linux's setpriv (Debian's essential util-linux package).
constexpr const char* kSetpriv = "/usr/bin/setpriv";

// Owns posix_spawn's attribute and file-action objects.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
    // A child gets the signal state of a fresh program, whatever this process
    // blocked or ignored (tests ignore SIGPIPE; smbd must see it as usual).
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    // An ignored signal stays ignored across exec, so clearing the mask alone is not enough. The
    // two flags below make the spawn apply the mask and these defaults.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }

  // The argument array only borrows the strings of argv, which have to live until the call
  // returns; the null entry marks its end. posix_spawnp returns the error number instead of
  // setting errno, hence strerror(rc).
  pid_t spawn(const std::vector<std::string>& argv, char** env) {
    if (argv.empty()) throw std::invalid_argument("empty command line");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &actions_, &attr_, args.data(), env);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Follows the shell's convention: a process that exits with 3 gives 3, one ended by SIGKILL (9)
// gives 128 + 9 = 137.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// environ with `extra` ("NAME=value") added or replacing entries of the same name.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Whole names are compared: an extra "LANG=C" drops an inherited "LANG=de" but keeps
    // "LANGUAGE=de". An entry without '=' counts as a name in full, since substr then takes the
    // whole string.
    for (const auto& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Looks at the child before the clock, so a limit of zero still collects one that has already
// exited. True means there is nothing left to wait for, false that the time ran out.
bool waitpidFor(pid_t pid, int& status, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // not our child any more: nothing to wait for
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::string> cmdlineOf(const std::string& pidText) {
  const std::string all = readFile("/proc/" + pidText + "/cmdline");
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument ends with a NUL. "sleep\0600\0" gives "sleep" (start 0, end 5) and "600" (start
  // 6, end 9); start is then 10, the size, so the final NUL adds no empty argument.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& outputPath) {
  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  // File actions run in the order they were added, so the output has to be opened as 1 before 2 is
  // made a copy of it. Appending keeps what an earlier child wrote to the same file.
  const char* out = outputPath.empty() ? "/dev/null" : outputPath.c_str();
  ::posix_spawn_file_actions_addopen(setup.actions(), 1, out, O_WRONLY | O_CREAT | O_APPEND, 0644);
  ::posix_spawn_file_actions_adddup2(setup.actions(), 1, 2);
  // The child is sent SIGTERM should the thread that started it end first:
  // a test program that aborts (a sanitizer's report, a crash) runs no
  // destructor, and a server left running would outlive the whole suite.
  // setpriv sets that, then becomes the program (the same pid).
  std::vector<std::string> command = argv;
  // Where setpriv is not installed the program is started directly, without the signal at its
  // starter's end. The "--" stops setpriv from reading the program's own options.
  if (::access(kSetpriv, X_OK) == 0) command.insert(command.begin(), {kSetpriv, "--pdeathsig", "TERM", "--"});
  pid_ = setup.spawn(command, environ);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exited_) kill();
}

// With WNOHANG, waitpid returns 0 while the child runs, which leaves exited_ false. An error other
// than EINTR counts as exited with status 0, so callers don't wait for ever. Once exited_ is set,
// waitpid is not called again, because the pid may by then belong to another process.
bool ChildProcess::reap(bool block) {
  if (exited_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_ || r < 0) {
    exited_ = true;
    status_ = r == pid_ ? status : 0;
  }
  return exited_;
}

bool ChildProcess::running() { return !reap(false); }

bool ChildProcess::waitFor(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!reap(false)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  // An exited child keeps its pid until it is reaped, so when this returns false the signal below
  // still goes to our own child.
  if (reap(false)) return status_;
  ::kill(pid_, SIGTERM);
  if (waitFor(grace)) return status_;
  return kill();
}

int ChildProcess::kill() {
  if (reap(false)) return status_;
  ::kill(pid_, SIGKILL);
  // SIGKILL can't be caught or ignored, so this wait has no time limit.
  reap(true);
  return status_;
}

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds limit) {
  return runCommandWithEnv(argv, {}, input, limit);
}

CommandResult runCommandWithEnv(const std::vector<std::string>& argv,
                                const std::vector<std::string>& extraEnv, const std::string& input,
                                std::chrono::milliseconds limit) {
  int inPipe[2], outPipe[2];
  // Close-on-exec keeps the child from inheriting the original pipe ends; the copies dup2 makes on
  // 0, 1 and 2 stay open. A child holding its own inWrite would never see the end of its input.
  if (::pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  Fd inRead(inPipe[0]), inWrite(inPipe[1]);
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);

  std::vector<std::string> env = mergedEnvironment(extraEnv);
  std::vector<char*> envp;
  // These pointers lead into env, which must not change before the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnSetup setup;
  ::posix_spawn_file_actions_adddup2(setup.actions(), inRead.get(), 0);
  ::posix_spawn_file_actions_adddup2(setup.actions(), outWrite.get(), 1);
  ::posix_spawn_file_actions_adddup2(setup.actions(), outWrite.get(), 2);
  pid_t pid = setup.spawn(argv, envp.data());
  // The parent has to give up the child's ends: with outWrite still open here, read would never
  // report the end of the output.
  inRead.reset();
  outWrite.reset();

  // Feed the input and drain the output together, so neither side can block
  // the other on a full pipe.
  CommandResult result;
  ::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  // Closing at once gives the child an immediate end of file.
  if (input.empty()) inWrite.reset();
  auto deadline = Clock::now() + limit;
  // Ends when the output reaches its end, the time is up or poll fails. The end comes only when
  // each process holding the write end has closed it, so a background process started by the
  // command can keep this going until the limit.
  while (outRead.get() >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {inWrite.get(), POLLOUT, 0}};
    // Once the input is closed only the first entry is polled, and fds[1].revents stays 0.
    int n = ::poll(fds, inWrite.get() >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (inWrite.get() >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // A non-blocking write takes what fits. With 100000 bytes of input and an empty pipe of
      // 65536, the first call takes 65536 and the other 34464 follow as the child reads.
      ssize_t w = ::write(inWrite.get(), input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // Counting the input as written closes the pipe, while the output is still read to its end.
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();  // reader gone
      if (written >= input.size()) inWrite.reset();
    }
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      char buf[16384];
      ssize_t r = ::read(outRead.get(), buf, sizeof buf);
      if (r > 0) result.output.append(buf, static_cast<std::size_t>(r));
      if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) outRead.reset();
    }
  }
  int status = 0;
  // A command can close its output before it exits, so it gets what remains of the same limit:
  // output that ended after 59 of 60 seconds leaves one second.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (result.timedOut || !waitpidFor(pid, status, std::max(left, std::chrono::milliseconds(0)))) {
    result.timedOut = true;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  result.exitCode = exitCodeOf(status);
  return result;
}

std::vector<pid_t> processesWithArgument(const std::string& needle) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  const pid_t self = ::getpid();
  while (dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    // Keeps entries such as "1234" and skips "self" or "meminfo", so stol below sees digits only.
    if (*name < '1' || *name > '9' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == self) continue;
    for (const auto& arg : cmdlineOf(name)) {
      if (arg.find(needle) != std::string::npos) {
        found.push_back(pid);
        // One match is enough; going on could list the pid twice.
        break;
      }
    }
  }
  ::closedir(proc);
  return found;
}

bool stopProcessesWithArgument(const std::string& needle, std::chrono::milliseconds grace) {
  auto waitUntilGone = [&](std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      // A zombie has an empty command line, so exited processes no longer
      // match even before whoever owns them reaps them.
      if (processesWithArgument(needle).empty()) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  std::vector<pid_t> pids = processesWithArgument(needle);
  if (pids.empty()) return true;
  for (pid_t pid : pids) ::kill(pid, SIGTERM);
  if (waitUntilGone(grace)) return true;
  // Searched afresh instead of reusing pids: some of those have exited, and their numbers may have
  // been taken over by unrelated processes.
  for (pid_t pid : processesWithArgument(needle)) ::kill(pid, SIGKILL);
  return waitUntilGone(std::chrono::seconds(3));
}

std::string findProgram(std::initializer_list<const char*> candidates, const std::string& program,
                        const std::string& package) {
  // The order of the candidates decides: the first executable one wins.
  for (const char* candidate : candidates) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  throw std::runtime_error(program + " not found (install the " + package + " package)");
}

}  // namespace halvio::test
