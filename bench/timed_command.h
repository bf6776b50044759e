#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace halvio::bench {

// What one run of a command cost, measured from outside the command.
struct TimedResult {
  int exitCode = -1;        // exit status, or 128 + signal number when killed
  bool timedOut = false;    // killed after the time limit
  double seconds = 0;       // wall time from spawn to exit
  double cpuSeconds = 0;    // user + system CPU time of the command (wait4)
  long maxRssKiB = 0;       // peak resident set size of the command (wait4)
  std::string output;       // standard output
  std::string errors;       // standard error
};

// Runs argv[0] (searched in PATH) with /dev/null as standard input, its output
// and errors going to files below scratchDir, and waits for it with wait4 so
// that the peak memory is the command's own. A command still running after
// `limit` is killed. Throws std::runtime_error when it cannot be started.
// Call from one thread at a time (the output files are reused).
TimedResult runTimed(const std::vector<std::string>& argv, const std::string& scratchDir,
                     std::chrono::seconds limit = std::chrono::seconds(300));

}  // namespace halvio::bench
