/*
 * Runs a real proxy as a child process for tests. Starting writes a config into the temp folder,
 * launches the program on it and polls the port until it answers. A set process_ marks the server
 * as started, and both stopping and a failed start clear it, so the same object can be started
 * again.
 */
#include "peers/tinyproxy_server.h"

#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "peers/child_process.h"
#include "peers/port_wait.h"

namespace halvio::test {

TinyproxyServer::TinyproxyServer(std::string user, std::string password)
    : root_("halvio-tp"), user_(std::move(user)), password_(std::move(password)) {}

// The body runs before the members are destroyed, so the child is stopped while its temp folder
// still exists.
TinyproxyServer::~TinyproxyServer() { stop(); }

std::string TinyproxyServer::log() const {
  return readFile(root_.path() + "/tinyproxy.log") + readFile(root_.path() + "/output.log");
}

void TinyproxyServer::start(std::chrono::seconds timeout) {
  if (process_) throw std::logic_error("tinyproxy already started");
  const std::string conf = root_.path() + "/tinyproxy.conf";
  // No ConnectPort line: CONNECT may reach any port (the HTTP double's port
  // is chosen at run time).
  std::string text = "Port " + std::to_string(kPort) +
                     "\n"
                     "Listen 127.0.0.1\n"
                     "Timeout 30\n"
                     "LogFile \"" +
                     root_.path() +
                     "/tinyproxy.log\"\n"
                     "LogLevel Info\n"
                     "PidFile \"" +
                     root_.path() +
                     "/tinyproxy.pid\"\n"
                     "MaxClients 20\n"
                     "Allow 127.0.0.1\n"
                     "DisableViaHeader Yes\n";
  if (!user_.empty()) text += "BasicAuth " + user_ + " " + password_ + "\n";
  // Mode 0600 because the text may hold the password in clear.
  writeFile(conf, text, 0600);
  // -d: stay in the foreground, so the pid we hold is the proxy's.
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{
          findProgram({"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"}, "tinyproxy", "tinyproxy"), "-d", "-c",
          conf},
      root_.path() + "/output.log");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!waitForTcpPort("127.0.0.1", kPort, std::chrono::milliseconds(100))) {
    // Checked only after a failed probe: a child that has exited ends the wait at once instead of
    // using up the timeout.
    if (!process_->running() || std::chrono::steady_clock::now() >= deadline) {
      const std::string text_log = log();
      process_.reset();
      throw std::runtime_error("tinyproxy did not start: " + text_log);
    }
  }
}

void TinyproxyServer::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop().
  if (!process_) return;
  process_->stop(std::chrono::seconds(3));
  process_.reset();
}

}  // namespace halvio::test
