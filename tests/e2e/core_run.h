#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace halvio::test {

// What halvio-core printed and how it ended.
struct CoreRunResult {
  int exitCode = -1;                    // exit status, or 128 + signal
  std::vector<std::string> lines;       // its standard output, line by line
  std::vector<std::string> errorLines;  // its standard error (warnings), line by line
  // When CoreRunHooks::signal was sent (default: never) and when the program
  // had ended.
  std::chrono::steady_clock::time_point signalledAt{};
  std::chrono::steady_clock::time_point endedAt{};
};

// The line with which halvio-core, its standard input not a terminal, says
// that it waits for a line once the device is stopped; and the question it
// asks instead on a terminal (never seen here: its input is a pipe).
extern const char* const kWaitingForStopNote;
extern const char* const kStopDevicePrompt;

// What the caller does while the program runs.
struct CoreRunHooks {
  std::function<void(const std::string&)> onLine;       // each line of standard output, as it comes
  std::function<void(const std::string&)> onErrorLine;  // each line of standard error
  // Called at the waiting note with the program's pid; true: write the line
  // that says the device was stopped (after stopping it), false: write none.
  std::function<bool(pid_t)> onWaitingForStop;
  // Called with each line of standard output and the program's pid, after
  // onLine; true: close its standard input (the program sees its end).
  std::function<bool(const std::string&, pid_t)> closeInputAfter;
  // Called with the program's pid once it has started, before its output is
  // read (e.g. to hand the pid to a thread that signals it on an event).
  std::function<void(pid_t)> onStart;
  std::string input;  // written to its standard input first (e.g. a password line)
  // A signal sent to the program signalDelay after the first line of its
  // standard output that starts with signalAfterLine (after its start when
  // that is empty); 0: none. Sent only while the program still writes.
  int signal = 0;
  std::string signalAfterLine;
  std::chrono::milliseconds signalDelay{0};
};

// Runs program with args as a child (same network namespace) and collects its
// output while handing it to the hooks. Throws std::runtime_error when the
// program cannot be started.
CoreRunResult runCore(const std::string& program, const std::vector<std::string>& args, const CoreRunHooks& hooks);

}  // namespace halvio::test
