#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "doubles/peernet/password_digest.h"
#include "p2p/util/p2p_log.h"

namespace halvio::test {

// Polls condition until it holds (true) or timeout_ms passes (false).
inline bool waitUntil(const std::function<bool()>& condition, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// How often the threads of this process that `which` picks (by name and
// thread id) went to sleep so far: the sum of their voluntary context
// switches (/proc/self/task/*/status). A thread that waits for its next due
// time adds one per wake-up; one that naps in short steps adds one per step.
// Load on the machine adds none to a thread that is blocked.
inline long sleepsOfThreads(const std::function<bool(const std::string& name, pid_t tid)>& which) {
  long total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    std::string name;
    std::getline(std::ifstream(entry.path() / "comm"), name);
    if (!which(name, tid)) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
  }
  return total;
}

// The password digest the tunnel tests sign in with (the SHA-1 of "password").
inline constexpr const char* kPasswordDigest = "5baa61e4c9b93f3f0682250b6cf8331b7ee68fd8";

// Two connected stream sockets: the code under test reads `near`, the test
// plays the peer on `far`. Both are closed at the end.
class SocketPair {
 public:
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      near_ = fds[0];
      far_ = fds[1];
    }
  }
  ~SocketPair() {
    if (near_ >= 0) ::close(near_);
    if (far_ >= 0) ::close(far_);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  int near() const { return near_; }
  int far() const { return far_; }
  // The peer writes these bytes.
  void peerWrites(const std::string& bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(far_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // The peer stops writing (the reader sees the close after what was sent).
  void peerCloses() const { ::shutdown(far_, SHUT_WR); }
  // Everything the code under test wrote so far (without waiting).
  std::string peerReads() const {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(far_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int near_ = -1;
  int far_ = -1;
};

// Collects the core's log while it lives (level and text of each message) at
// the given debug level; restores the previous sink and level at the end.
class LogCapture {
 public:
  explicit LogCapture(int level = 0) : level_(p2p_debug_level()) {
    set_debug("debug", level);
    previous_ = log_set_sink([this](int lvl, const std::string& text) { lines_.emplace_back(lvl, text); });
  }
  ~LogCapture() {
    log_set_sink(std::move(previous_));
    set_debug("debug", level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Read after the code under test has returned (the sink runs on its thread).
  const std::vector<std::pair<int, std::string>>& lines() const { return lines_; }
  std::string all() const {
    std::string out;
    for (const auto& line : lines_) out += line.second;
    return out;
  }

 private:
  int level_;
  p2p_log_sink previous_;
  std::vector<std::pair<int, std::string>> lines_;
};

// Two sockets joined to each other: a stream pair, or two UDP sockets on
// 127.0.0.1 connected to each other. Both are closed with the object unless
// taken (set to -1).
struct JoinedSockets {
  explicit JoinedSockets(bool stream) {
    if (stream) {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
        near = fds[0];
        far = fds[1];
      }
      return;
    }
    near = udpBound();
    far = udpBound();
    join(near, far);
    join(far, near);
  }
  ~JoinedSockets() {
    if (near >= 0) ::close(near);
    if (far >= 0) ::close(far);
  }
  JoinedSockets(const JoinedSockets&) = delete;
  JoinedSockets& operator=(const JoinedSockets&) = delete;

  int near = -1;
  int far = -1;

 private:
  static int udpBound() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    return fd;
  }
  static void join(int fd, int to) {
    sockaddr_in at{};
    socklen_t length = sizeof at;
    ::getsockname(to, reinterpret_cast<sockaddr*>(&at), &length);
    ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  }
};

}  // namespace halvio::test
