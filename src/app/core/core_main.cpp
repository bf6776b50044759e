// halvio-core: drives the core end to end against a cloud account service and
// its devices, printing one line per step (see coreUsage()).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "app/core/core_flow.h"
#include "app/core/core_options.h"
#include "app/core/core_password.h"
#include "app/core/data_folder_lock.h"
#include "app/core/peer_manager_choice.h"
#include "app/core/program_version.h"
#include "app/core/step_report.h"
#include "app/core/stop_request.h"
#include "model/network_connection_type.h"
#include "model/program_end.h"
#include "p2p/p2p_manager.h"
#include "platform/exchange_abort.h"
#include "platform/linux_reachability.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/printable_text.h"
#include "platform/seconds_text.h"
#include "platform/process_init.h"

namespace {

constexpr int kUsageError = 2;

// An unbuffered output stream buffer on a file descriptor; the cause of the
// first write that failed is kept (error()).
class FdOutBuf : public std::streambuf {
 public:
  explicit FdOutBuf(int fd) : m_fd(fd) {}
  // 0 while every write worked, else the errno of the first that failed.
  int error() const { return m_error; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    std::streamsize done = 0;
    while (done < size) {
      const ssize_t n = ::write(m_fd, data + done, static_cast<std::size_t>(size - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (m_error == 0) m_error = n < 0 ? errno : EIO;
        break;
      }
      done += n;
    }
    return done;
  }

 private:
  int m_fd;
  int m_error = 0;
};

// Both descriptors are the same terminal (a shell's default).
bool sameTerminal(int a, int b) {
  struct stat first {
  }, second{};
  return ::isatty(a) && ::isatty(b) && ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 &&
         first.st_rdev == second.st_rdev;
}

// The help (or the version) on standard output; a write that fails (a full disk, a closed
// pipe) is status 1, named on standard error.
int printUsage(const std::string& text) {
  std::cout << text << std::flush;
  if (std::cout) return 0;
  std::cerr << "halvio-core: cannot write the help to standard output\n";
  return 1;
}

// error is written for the terminal already (names one to one, paths as
// paths), as the option reader and the data folder's lock write it. The
// usage line follows, as the application and the scripts give it.
int usageError(const std::string& error) {
  std::cerr << "halvio-core: " << error << "\n"
            << coreSynopsis() << "Try 'halvio-core --help' for more information.\n";
  return kUsageError;
}

// The size of the log (standard error once redirectLog sent it to a file);
// -1 when it is no regular file.
long long logSize() {
  struct stat info {};
  if (::fstat(STDERR_FILENO, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return static_cast<long long>(info.st_size);
}

// Sends the core's log (standard error) to file, so that the steps stay
// readable; "-" keeps it on standard error. The file is appended to, and
// moved aside as FILE.old once it passes its size (halvio::logToFile).
bool redirectLog(const std::string& file, std::string& error) {
  return file == "-" || halvio::logToFile(file, halvio::kLogFileLimit, error);
}

}  // namespace

int main(int argc, char** argv) {
  halvio::initProcess();
  CoreOptions options;
  std::string error;
  switch (parseCoreOptions(argc, argv, options, error)) {
    case CoreCommand::Help:
      return printUsage(coreUsage());
    case CoreCommand::Version:
      return printUsage(programVersion("halvio-core"));
    case CoreCommand::Error:
      return usageError(error);
    case CoreCommand::Run:
      break;
  }
  // Without --connection-type the run takes the network this computer is
  // on, as the application finds it.
  if (!options.connectionTypeGiven) options.connectionType = connectionTypeOf(halvio::classifyNetwork({}));
  // Everything the run needs is checked before anything is sent.
  if (!checkOptionFiles(options, error)) return usageError(error);
  if (!readCorePassword(options, std::cin, STDIN_FILENO, error)) return usageError(error);
  // The data folder (HALVIO_HOME of the run), a folder of this user's only,
  // and this run's alone until it ends: the application takes the same lock.
  const std::unique_ptr<DataFolderLock> lock = DataFolderLock::take(options.dataDir, error);
  if (!lock) {
    std::cerr << "halvio-core: " << error << "\n";
    return kUsageError;
  }
  ::setenv("HALVIO_HOME", options.dataDir.c_str(), 1);
  if (!halvio::prepareDataFolders(error)) {
    std::cerr << "halvio-core: " << error << "\n";
    return kUsageError;
  }

  // Warnings and notices go to the standard error the program was started
  // with, also when the log takes its place.
  const int terminalErr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (!redirectLog(options.logFile, error)) {
    std::cerr << "halvio-core: " << error << "\n";
    return kUsageError;
  }
  // What this run adds to the log: the details of a failure, when there are any.
  const long long logAtStart = options.logFile == "-" ? -1 : logSize();
  const std::size_t movedAtStart = halvio::logFilesMovedAside();
  FdOutBuf warningsBuf(terminalErr >= 0 ? terminalErr : STDERR_FILENO);
  std::ostream warnings(&warningsBuf);

  // Before any thread of the core starts: every thread inherits the mask.
  StopRequest stop;
  SignalWatcher watcher(stop, terminalErr);
  // A stop gives up every exchange in flight (a sign-in, a share list, a
  // download): each ends at once, its socket closed, and no new one starts.
  const StopRequest::Registration abandon = stop.whenRequested([] { halvio::abortExchanges(); });

  // The steps go to standard output unbuffered, line by line; a write that
  // fails (a full disk, a closed pipe) fails the run.
  FdOutBuf stepsBuf(STDOUT_FILENO);
  std::ostream steps(&stepsBuf);
  const int errFd = terminalErr >= 0 ? terminalErr : STDERR_FILENO;
  StepReport report(steps, warnings, sameTerminal(STDOUT_FILENO, errFd));
  if (::isatty(errFd)) report.setProgressTerminal(&warnings);
  int rc = CoreFlow::kFailed;
  bool failureSaidInFull = false;
  try {
    CoreFlow flow(options, report, std::cin, ::isatty(STDIN_FILENO) != 0, stop);
    rc = flow.run();
    failureSaidInFull = flow.failureSaidInFull();
    // A run that failed leaves the device and the service as they are: the
    // Model's end talks to neither (a device that stopped answering would
    // hold it for its whole reply limit).
    if (rc != CoreFlow::kWorked && rc != CoreFlow::kWorkedWithWarnings) halvio::abortExchanges();
  } catch (const std::exception& e) {
    report.failed("core", e.what());
    rc = CoreFlow::kFailed;
  }
  // However the run ended (a failed step, a stop by signal), the peer
  // network sees the node leave and every tunnel closes; a service that does
  // not answer holds the end for kPeerSignOutWait at most, a second after a stop.
  const auto signOutLimit = stop.requested() ? kPeerSignOutAfterStopLimit : kPeerSignOutWait;
  const PeerSignOut signOut = signOutPeerManager(installedPeerManager(), signOutLimit);
  // "Signed out" only when the control server took the node's unregister.
  const std::string signOutError = signOut == PeerSignOut::kSignedOut ? installedPeerManager()->logoutError() : "";
  if (signOut == PeerSignOut::kSignedOut && signOutError.empty()) report.note("signed out of the peer network");
  if (!signOutError.empty()) {
    report.warn(CoreWarning::kPeerSignOut, "the peer network did not confirm the sign-out: " + signOutError);
    if (rc == CoreFlow::kWorked) rc = CoreFlow::kWorkedWithWarnings;
  }
  if (signOut == PeerSignOut::kTimedOut) {
    report.warn(CoreWarning::kPeerSignOut, "the peer network did not take the sign-out within " + halvio::secondsText(signOutLimit) +
                " s; ending without waiting for it");
    if (rc == CoreFlow::kWorked) rc = CoreFlow::kWorkedWithWarnings;
  }
  // The flow has released the Model; work it gave up on (a share list or a
  // connect to a device that does not answer, after the step's time limit
  // or a stop) may still run on the core's task queues: its exchanges are
  // given up, and it is waited for (a wait that cannot be woken, the
  // Model's wait for a device's connect, may still outlast the limit).
  halvio::abortExchanges();
  const int workLeft = waitForCoreWork(kCoreWorkEndLimit);
  if (workLeft > 0) {
    report.warn(CoreWarning::kCoreWorkLeft, coreWorkLeftText(workLeft, kCoreWorkEndLimit) + "; ending without waiting for " +
                (workLeft == 1 ? "it" : "them"));
    if (rc == CoreFlow::kWorked) rc = CoreFlow::kWorkedWithWarnings;
  }
  if (stepsBuf.error() != 0) {
    warnings << "halvio-core: cannot write the steps to standard output: " << std::strerror(stepsBuf.error())
             << std::endl;
    if (rc == CoreFlow::kWorked || rc == CoreFlow::kWorkedWithWarnings) rc = CoreFlow::kFailed;
  }
  if (report.warnings())
    warnings << "halvio-core: " << report.warnings() << " warning" << (report.warnings() == 1 ? "" : "s")
             << " (see above)" << std::endl;
  // The failed step said the cause; the log is named, on the last line, only
  // when this run wrote details of it there (the exchanges, the codes),
  // which then end with the failure itself. A failure the step's line says
  // in full (a name that is not there) has none, whatever else was logged.
  if (rc == CoreFlow::kFailed && !failureSaidInFull && logAtStart >= 0 &&
      (logSize() > logAtStart || halvio::logFilesMovedAside() > movedAtStart)) {
    HALVIO_LOG("Core: the run failed: " << halvio::quotedForLog(report.lastFailure()));
    report.note("the details are in the core's log: " + PrintedText::path(options.logFile));
  }
  // A sign-out or a task still running uses what the static destructors
  // would destroy: none of them may run under it.
  if (signOut == PeerSignOut::kTimedOut || workLeft > 0) endWithoutStaticDestructors(rc);
  return rc;
}
