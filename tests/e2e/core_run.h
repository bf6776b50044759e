#pragma once

#include <functional>
#include <string>
#include <vector>

namespace halvio::test {

// What halvio-core printed and how it ended.
struct CoreRunResult {
  int exitCode = -1;               // exit status, or 128 + signal
  std::vector<std::string> lines;  // its standard output, line by line
};

// The line with which halvio-core asks for its device to be stopped; it then
// waits for a line on its standard input.
extern const char* const kStopDevicePrompt;

// Runs program with args as a child (same network namespace), hands every
// line of its standard output to onLine as it comes, and answers the
// stop-device prompt by calling stopDevice and then writing a line to its
// standard input. Its standard error is left as it is. Throws
// std::runtime_error when the program cannot be started.
CoreRunResult runCore(const std::string& program, const std::vector<std::string>& args,
                      const std::function<void(const std::string&)>& onLine,
                      const std::function<void()>& stopDevice);

}  // namespace halvio::test
