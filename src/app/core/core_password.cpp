/*
 * Obtains the password from one source and stores it in the options. readCorePassword prefers
 * --password, then standard input or a file, and asks on the terminal only when none was named.
 * For that question EchoOff hides the typing and shares the saved terminal state with a signal
 * handler through globals, so only one may exist at a time.
 */
#include "app/core/core_password.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>

#include "app/core/core_options.h"
#include "app/core/option_reader.h"
#include "platform/printable_text.h"
#include "platform/write_all.h"

namespace {

// The terminal's settings while echo is off, put back by a signal that ends
// the program during the question (tcsetattr may be called from a handler).
int g_echoFd = -1;
struct termios g_savedTerminal;

// Going back to the default action and raising the signal again makes the process end by that
// signal, so its parent sees the true cause, not an ordinary exit.
void restoreEchoAndDie(int signal) {
  if (g_echoFd >= 0) ::tcsetattr(g_echoFd, TCSAFLUSH, &g_savedTerminal);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Echo off on fd for as long as it lives; the signals that would end the
// program put echo back first.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    if (::tcgetattr(fd, &g_savedTerminal) != 0) return;
    struct sigaction action {};
    action.sa_handler = restoreEchoAndDie;
    sigemptyset(&action.sa_mask);
    // The handlers go in before echo is switched off, so no signal can end the program with echo
    // left off. One that arrives before g_echoFd is set finds -1 and leaves the terminal alone.
    for (std::size_t i = 0; i < kSignals; ++i) ::sigaction(kSignalList[i], &action, &m_old[i]);
    struct termios quiet = g_savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the newline, so output after the hidden password starts on a fresh line.
    quiet.c_lflag |= ECHONL;
    g_echoFd = fd;
    m_on = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    if (!m_on) restoreHandlers();
  }
  ~EchoOff() {
    if (!m_on) return;
    ::tcsetattr(g_echoFd, TCSAFLUSH, &g_savedTerminal);
    // Must follow tcsetattr, because it resets the g_echoFd used there.
    restoreHandlers();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool on() const { return m_on; }

 private:
  static constexpr std::size_t kSignals = 4;
  static constexpr int kSignalList[kSignals] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  void restoreHandlers() {
    g_echoFd = -1;
    for (std::size_t i = 0; i < kSignals; ++i) ::sigaction(kSignalList[i], &m_old[i], nullptr);
  }
  struct sigaction m_old[kSignals] {};
  bool m_on = false;
};

// One line from fd, byte by byte, so that nothing after it is consumed.
bool readLine(int fd, std::string& line) {
  line.clear();
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // At end of input or on an error, text already read counts as a line; with none, the read
    // fails.
    if (n <= 0) return !line.empty();
    if (c == '\n') return true;
    line += c;
  }
}

bool askTerminal(const CoreOptions& options, int fd, std::string& password, std::string& error) {
  EchoOff quiet(fd);
  if (!quiet.on()) {
    error = std::string("cannot switch off the terminal's echo: ") + std::strerror(errno);
    return false;
  }
  halvio::writeAll(fd, "Password for " + halvio::printableName(options.user) + " at " +
                           halvio::printableAddress(options.cloudUrl) + ": ");
  if (!readLine(fd, password)) {
    error = "no password was typed";
    return false;
  }
  return true;
}

bool firstLine(std::istream& in, std::string& line) { return static_cast<bool>(std::getline(in, line)); }

}  // namespace

// Before C++17 a static constexpr array indexed at run time needs this definition outside the
// class to link.
constexpr int EchoOff::kSignalList[];

bool readCorePassword(CoreOptions& options, std::istream& in, int terminalFd, std::string& error) {
  if (options.passwordGiven) return true;
  std::string password;
  if (options.passwordFile == "-") {
    if (!firstLine(in, password)) {
      error = "--password-file -: no password on standard input";
      return false;
    }
  } else if (!options.passwordFile.empty()) {
    if (!readPasswordFile("--password-file", options.passwordFile, password, error)) return false;
  } else if (::isatty(terminalFd)) {
    if (!askTerminal(options, terminalFd, password, error)) return false;
  } else {
    error = "missing --password or --password-file (and no terminal to ask for the password on)";
    return false;
  }
  // Drops the carriage return that a line ending in CRLF leaves behind; a line of "\r" alone
  // becomes empty and is refused below.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    error = options.passwordFile.empty()
                ? "the password is empty"
                : "--password-file " + halvio::printablePath(options.passwordFile) + ": the password is empty";
    return false;
  }
  options.password = password;
  return true;
}
