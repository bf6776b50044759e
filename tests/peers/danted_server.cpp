/*
 * Runs danted on the loopback address with user files and a configuration generated in a temp
 * folder. start writes those files, launches a shell script that mounts the user files and turns
 * into danted, then polls the port until it answers, the process exits or time runs out. stop and
 * the destructor end the process, after which start may be called again.
 */
#include "peers/danted_server.h"

#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <vector>

#include "peers/child_process.h"
#include "peers/port_wait.h"

namespace halvio::test {
namespace {

// The lines of a passwd-style file without those of `user`.
std::string withoutUser(const std::string& content, const std::string& user) {
  std::istringstream in(content);
  std::string line, out;
  while (std::getline(in, line)) {
    // The colon makes this match the whole name: "halviosocks:" is dropped, "halviosocks2:" stays.
    if (line.rfind(user + ":", 0) == 0) continue;
    out += line + "\n";
  }
  return out;
}

}  // namespace

DantedServer::DantedServer(std::string password) : root_("halvio-sk"), password_(std::move(password)) {}

DantedServer::~DantedServer() { stop(); }

std::string DantedServer::log() const {
  return readFile(root_.path() + "/danted.log") + readFile(root_.path() + "/output.log");
}

void DantedServer::writeUserFiles() {
  // The password goes to openssl on its standard input, never on a command line.
  const CommandResult hashed = runCommand({"openssl", "passwd", "-6", "-stdin"}, password_ + "\n");
  std::string hash = hashed.output;
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  // "$6$" is the prefix of a SHA-512 crypt hash. The output also holds openssl's error messages,
  // so this keeps such text out of the shadow file.
  if (hashed.exitCode != 0 || hash.rfind("$6$", 0) != 0)
    throw std::runtime_error("cannot hash the SOCKS password");
  const std::string user = kUser;
  // An existing entry is removed before the new one is appended, so the user occurs just once.
  writeFile(
      root_.path() + "/passwd",
      withoutUser(readFile("/etc/passwd"), user) + user + ":x:64999:65534::/nonexistent:/usr/sbin/nologin\n",
      0644);
  writeFile(root_.path() + "/shadow",
            withoutUser(readFile("/etc/shadow"), user) + user + ":" + hash + ":19000:0:99999:7:::\n", 0600);
}

void DantedServer::start(std::chrono::seconds timeout) {
  if (process_) throw std::logic_error("danted already started");
  writeUserFiles();
  const std::string dir = root_.path();
  writeFile(dir + "/danted.conf",
            "logoutput: " + dir +
                "/danted.log\n"
                "internal: 127.0.0.1 port = " +
                std::to_string(kPort) +
                "\n"
                "external: 127.0.0.1\n"
                "socksmethod: username\n"
                "clientmethod: none\n"
                "user.privileged: root\n"
                "user.unprivileged: nobody\n"
                "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n",
            0644);
  // Each step runs only if the one before it succeeded, so danted doesn't start on the system's
  // real user files. exec keeps the shell's pid, which is the one process_ signals.
  const std::string script = "mount --bind " + dir + "/passwd /etc/passwd && mount --bind " + dir +
                             "/shadow /etc/shadow && exec " +
                             findProgram({"/usr/sbin/danted", "/usr/bin/danted"}, "danted", "dante-server") +
                             " -f " + dir + "/danted.conf -p " + dir + "/danted.pid";
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"unshare", "--mount", "--propagation", "private", "sh", "-c", script},
      dir + "/output.log");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!waitForTcpPort("127.0.0.1", kPort, std::chrono::milliseconds(100))) {
    // Checking the process too reports a bad configuration at once instead of after the full
    // timeout.
    if (!process_->running() || std::chrono::steady_clock::now() >= deadline) {
      const std::string text_log = log();
      process_.reset();
      throw std::runtime_error("danted did not start: " + text_log);
    }
  }
}

void DantedServer::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop.
  if (!process_) return;
  process_->stop(std::chrono::seconds(3));
  process_.reset();
}

}  // namespace halvio::test
