// halvio-core: drives the core end to end against a cloud account service and
// its devices, printing one line per step (see coreUsage()).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "app/core_flow.h"
#include "app/core_options.h"
#include "app/step_report.h"
#include "platform/process_init.h"

namespace {

// Sends the core's log (standard error) to file, so that the steps stay
// readable; "-" keeps it on standard error.
bool redirectLog(const std::string& file, std::string& error) {
  if (file == "-") return true;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
    error = "cannot write the log " + file + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

// The last lines of the log, shown under a failed step.
std::vector<std::string> logTail(const std::string& file, std::size_t count) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
    if (lines.size() > count) lines.erase(lines.begin());
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  halvio::initProcess();
  CoreOptions options;
  std::string error;
  if (!parseCoreOptions(argc, argv, options, error)) {
    if (!error.empty()) std::cerr << "halvio-core: " << error << "\n";
    std::cerr << coreUsage();
    return error.empty() ? 0 : 2;
  }
  // The core's data folders (database, file cache) live below HALVIO_HOME,
  // a folder of this user's only.
  boost::system::error_code ec;
  boost::filesystem::create_directories(options.dataDir, ec);
  if (ec || ::chmod(options.dataDir.c_str(), 0700) != 0) {
    std::cerr << "halvio-core: cannot make the data folder " << options.dataDir << ": "
              << (ec ? ec.message() : std::strerror(errno)) << "\n";
    return 2;
  }
  ::setenv("HALVIO_HOME", options.dataDir.c_str(), 1);
  if (!redirectLog(options.logFile, error)) {
    std::cerr << "halvio-core: " << error << "\n";
    return 2;
  }

  StepReport report(std::cout);
  int rc = 1;
  try {
    CoreFlow flow(options, report, std::cin);
    rc = flow.run();
  } catch (const std::exception& e) {
    report.failed("core", e.what());
    rc = 1;
  }
  if (rc != 0 && options.logFile != "-") {
    const std::vector<std::string> tail = logTail(options.logFile, 15);
    if (!tail.empty()) report.note("last lines of the core's log (" + options.logFile + "):");
    for (const auto& line : tail) report.detail(line);
  }
  return rc;
}
