#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "peers/child_process.h"
#include "peers/temp_dir.h"

namespace halvio::test {

// A real Dante SOCKS 5 server (danted) on 127.0.0.1:kPort of the test
// process's private network namespace, requiring the user name and password
// method (RFC 1929), with its config, log and pid file in a temp folder.
//
// How it authenticates: danted's "username" method checks the system's own
// password database (getpwnam, getspnam and crypt; no PAM). The helper never
// touches the system's files: danted runs in a private mount namespace of its
// own (unshare -m) where copies of /etc/passwd and /etc/shadow, each with one
// added user (kUser, its password hashed with "openssl passwd -6"), are
// bind-mounted over the originals. The mounts vanish with the process. This
// needs root, as the private network namespace of the tests does.
//
// Runs in the foreground as our child (the pid we hold is danted's mother
// process after unshare and sh exec it); stopping it by that pid ends its
// helper processes too. Not thread-safe: use it from one thread.
class DantedServer {
 public:
  static constexpr std::uint16_t kPort = 1080;
  static constexpr const char* kUser = "halviosocks";

  explicit DantedServer(std::string password);
  ~DantedServer();
  DantedServer(const DantedServer&) = delete;
  DantedServer& operator=(const DantedServer&) = delete;

  // Starts it and returns once the port accepts connections. Throws
  // std::runtime_error (with the log) when it does not come up in time.
  void start(std::chrono::seconds timeout = std::chrono::seconds(10));
  void stop();
  int pid() const { return process_ ? process_->pid() : -1; }
  std::string log() const;

 private:
  void writeUserFiles();

  TempDir root_;
  std::string password_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace halvio::test
