#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "peers/child_process.h"
#include "peers/temp_dir.h"

namespace halvio::test {

// A real tinyproxy (HTTP proxy with CONNECT) on 127.0.0.1:kPort of the test
// process's private network namespace, with its config, log and pid file in a
// temp folder. CONNECT is allowed to every port; with a user set, clients must
// send Basic credentials ("BasicAuth"). Runs in the foreground as our child
// and is stopped by its pid. Not thread-safe: use it from one thread.
class TinyproxyServer {
 public:
  static constexpr std::uint16_t kPort = 8888;

  // Empty user: no authentication.
  explicit TinyproxyServer(std::string user = {}, std::string password = {});
  ~TinyproxyServer();
  TinyproxyServer(const TinyproxyServer&) = delete;
  TinyproxyServer& operator=(const TinyproxyServer&) = delete;

  // Starts it and returns once the port accepts connections. Throws
  // std::runtime_error (with the log) when it does not come up in time.
  void start(std::chrono::seconds timeout = std::chrono::seconds(10));
  void stop();
  int pid() const { return process_ ? process_->pid() : -1; }
  std::string log() const;

 private:
  TempDir root_;
  std::string user_;
  std::string password_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace halvio::test
