/*
 * Runs minidlnad on the loopback interface over a media folder in a temp directory. start writes
 * the configuration, launches the server, and returns once its log reports the scan as finished
 * and its port accepts connections. Media files therefore have to be in place before start, as
 * inotify is turned off. freeze and thaw suspend and resume the server process, and stop ends it
 * together with its scanner.
 */
#include "peers/minidlna_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "peers/child_process.h"
#include "peers/port_wait.h"

namespace halvio::test {
namespace {

// Processes the server forked (its scanner), read from /proc.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  // The kernel lists the child pids of the main thread here, separated by spaces. If the process
  // is gone the first read fails and the result is empty.
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child;
  while (in >> child) children.push_back(child);
  return children;
}

void makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + path);
}

}  // namespace

MinidlnaServer::MinidlnaServer()
    : m_root("halvio-dlna"), m_mediaDir(m_root.path() + "/media"), m_dbDir(m_root.path() + "/db") {
  makeDir(m_mediaDir);
  makeDir(m_dbDir);
}

MinidlnaServer::~MinidlnaServer() { stop(); }

// Tells whether a process is held, not whether it still lives: a server that crashed after start
// counts as running until stop is called.
bool MinidlnaServer::running() const { return m_process != nullptr; }

int MinidlnaServer::pid() const { return m_process ? m_process->pid() : -1; }

std::string MinidlnaServer::log() const {
  return readFile(m_dbDir + "/minidlna.log") + readFile(m_root.path() + "/output.log");
}

bool MinidlnaServer::scanFinished() const {
  return readFile(m_dbDir + "/minidlna.log").find("Scanning " + m_mediaDir + " finished") !=
         std::string::npos;
}

void MinidlnaServer::start(std::chrono::seconds timeout) {
  if (m_process) throw std::logic_error("minidlna already started");
  const std::string conf = m_root.path() + "/minidlna.conf";
  writeFile(conf, "port=" + std::to_string(kPort) +
                      "\n"
                      "network_interface=lo\n"
                      "inotify=no\n"
                      "media_dir=" +
                      m_mediaDir +
                      "\n"
                      "db_dir=" +
                      m_dbDir +
                      "\n"
                      "log_dir=" +
                      m_dbDir +
                      "\n"
                      "friendly_name=halvio-test\n"
                      "notify_interval=900\n"
                      "enable_tivo=no\n"
                      "strict_dlna=no\n");
  m_process = std::make_unique<ChildProcess>(
      std::vector<std::string>{
          findProgram({"/usr/sbin/minidlnad", "/usr/bin/minidlnad", "/usr/local/sbin/minidlnad"}, "minidlnad",
                      "minidlna"),
          "-S", "-f", conf, "-P", m_root.path() + "/minidlna.pid"},
      m_root.path() + "/output.log");

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!scanFinished()) {
    if (!m_process->running()) {
      // Dropping the process lets start be called again; log() reads files, so it still works
      // afterwards.
      m_process.reset();
      throw std::runtime_error("minidlna exited during start-up:\n" + log());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      const std::string text = log();
      stop();
      throw std::runtime_error("minidlna did not finish its scan in time:\n" + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The scan runs in a child of its own: on a loaded machine it can finish
  // before the server itself listens.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Grants at least a second even if the scan used up the timeout: with 200 ms left the wait is
  // still up to 1000 ms.
  if (!waitForTcpPort("127.0.0.1", kPort, std::max(left, std::chrono::milliseconds(1000)))) {
    const std::string text = log();
    stop();
    throw std::runtime_error("minidlna finished its scan but does not listen on its port:\n" + text);
  }
}

void MinidlnaServer::freeze() {
  // running() reaps a server that has exited, so the signal can't reach a stranger that got its
  // pid. A stopped process can't catch or ignore SIGSTOP; the kernel still accepts TCP connections
  // for it, but no answer comes.
  if (m_process && m_process->running()) ::kill(m_process->pid(), SIGSTOP);
}

void MinidlnaServer::thaw() {
  if (m_process && m_process->running()) ::kill(m_process->pid(), SIGCONT);
}

void MinidlnaServer::stop() {
  if (!m_process) return;
  // A stopped process acts on SIGTERM only after SIGCONT, so without this a frozen server would
  // sit out the five seconds below and then be killed.
  thaw();
  // A scanner still running is the server's child, not ours: end it by its id
  // too, so that nothing outlives the test.
  if (m_process->running()) {
    // Has to come before the server is stopped: once it is gone, its children pass to another
    // parent and can't be found through its pid.
    for (pid_t scanner : childrenOf(m_process->pid())) ::kill(scanner, SIGKILL);
  }
  m_process->stop(std::chrono::seconds(5));
  m_process.reset();
}

std::string MinidlnaServer::controlUrl(const std::string& host) const {
  return host + ":" + std::to_string(kPort) + "/ctl/ContentDir";
}

}  // namespace halvio::test
