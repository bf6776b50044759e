/*
 * Starts a program as a child with its three standard streams on pipes and turns its output into
 * lines while it runs. One thread does everything: a poll loop feeds two line readers, whose
 * callbacks run the caller's hooks, answer the stop note, close the child's input or set the time
 * for a signal. A hook that takes long therefore holds up reading and the signal alike. The loop
 * ends when both output streams have ended; only then is the child reaped and its status turned
 * into a result.
 */
#include "e2e/core_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

extern char** environ;

namespace halvio::test {

const char* const kWaitingForStopNote = "waiting for a line on standard input once the device is stopped";
const char* const kStopDevicePrompt = "stop the device now, then press Enter";

namespace {

// Both ends of a pipe, closed when they go out of scope.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    // Close-on-exec keeps the child from inheriting the parent's ends: holding the write end of
    // its own input, it would never see that input end.
    if (::pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  // Idempotent; a later write to a closed end writes nothing.
  void close(int end) {
    if (fd[end] >= 0) ::close(fd[end]);
    fd[end] = -1;
  }
};

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a program that is gone shows in its exit status
    done += static_cast<std::size_t>(n);
  }
}

// Splits what arrives on one descriptor into lines.
struct LineReader {
  // Keeps an unfinished line between reads: "ab\ncd" emits "ab" and holds "cd", and a following
  // "e\n" emits "cde".
  int fd;
  std::string pending;
  std::vector<std::string>* lines;
  std::function<void(const std::string&)> onLine;

  void emit(const std::string& line) {
    lines->push_back(line);
    if (onLine) onLine(line);
  }
  // false at the end of the stream.
  bool read() {
    char buffer[4096];
    // One read per call, made after poll reported the descriptor, so that a quiet stream does not
    // block the other.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      // A last line without a newline still counts as a line.
      if (!pending.empty()) emit(pending);
      pending.clear();
      return false;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      emit(line);
    }
    return true;
  }
};

bool startsWithText(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

CoreRunResult runCore(const std::string& program, const std::vector<std::string>& args, const CoreRunHooks& hooks) {
  Pipe input, output, errors;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, input.fd[0], STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, output.fd[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, errors.fd[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive an exec; the child starts with none of either, whatever
  // the caller has set.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // These pointers reach into argv's strings, so argv must stay unchanged until the spawn.
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, raw.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself; errno is not used.
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  // The parent drops its copies of the child's ends; with the write ends still open here, the
  // readers would never see the end of the output.
  input.close(0);
  output.close(1);
  errors.close(1);
  if (hooks.onStart) hooks.onStart(pid);
  writeAll(input.fd[1], hooks.input);

  CoreRunResult result;
  using Clock = std::chrono::steady_clock;
  // When the signal is due: from the start, or once its line has come.
  std::optional<Clock::time_point> signalDue;
  if (hooks.signal != 0 && hooks.signalAfterLine.empty()) signalDue = Clock::now() + hooks.signalDelay;
  LineReader out{output.fd[0], {}, &result.lines, [&](const std::string& line) {
                   // Only the first matching line sets the time; later ones do not postpone it.
                   if (hooks.signal != 0 && !signalDue && !hooks.signalAfterLine.empty() &&
                       startsWithText(line, hooks.signalAfterLine))
                     signalDue = Clock::now() + hooks.signalDelay;
                   if (hooks.onLine) hooks.onLine(line);
                   if (hooks.closeInputAfter && hooks.closeInputAfter(line, pid)) input.close(1);
                   if (line != kWaitingForStopNote) return;
                   // Without a hook the note is answered at once.
                   if (!hooks.onWaitingForStop || hooks.onWaitingForStop(pid)) writeAll(input.fd[1], "\n");
                 }};
  LineReader err{errors.fd[0], {}, &result.errorLines, hooks.onErrorLine};
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    // poll skips a negative descriptor, so a finished stream no longer wakes the loop.
    pollfd fds[2] = {{outOpen ? out.fd : -1, POLLIN, 0}, {errOpen ? err.fd : -1, POLLIN, 0}};
    int wait = -1;
    if (signalDue && result.signalledAt == Clock::time_point{}) {
      // Rounded up: 0.4 ms left waits 1 ms, where rounding down would give 0 and signal too early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*signalDue - Clock::now()).count();
      if (left <= 0) {
        // Not reaped yet: the pid is still the program's.
        ::kill(pid, hooks.signal);
        result.signalledAt = Clock::now();
      } else {
        wait = static_cast<int>(left);
      }
    }
    const int ready = ::poll(fds, 2, wait);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event counts, as a hang-up may come without POLLIN; the read then finds the end.
    if (fds[0].revents) outOpen = out.read();
    if (fds[1].revents) errOpen = err.read();
  }
  // Closed before waiting, or a child still reading its input could keep waitpid from returning.
  input.close(1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.endedAt = Clock::now();
  // An exit status passes through; death by SIGINT (2) gives 130.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace halvio::test
