#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvio::test {

// The listening side that the doubles share: a TCP socket on 127.0.0.1 (any
// free port), an accept thread and one thread per connection, which runs the
// double's serve function and then closes the connection. The destructor
// wakes every wait, shuts every open connection down and joins every thread;
// declare it as the double's last member, so that it ends before what serve
// uses goes.
class LoopbackServer {
 public:
  using Serve = std::function<void(int fd)>;

  // what names the double in the error thrown when it cannot listen.
  LoopbackServer(const std::string& what, Serve serve);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections accepted so far.
  int accepted() const;
  bool stopping() const { return stopping_; }
  // Readable when the server stops: add it to a poll of one's own.
  int wakeFd() const { return wake_[0]; }
  // Waits until fd is readable or the server stops; false when stopping.
  bool waitReadable(int fd) const;

 private:
  void acceptLoop();
  void run(int fd);

  Serve serve_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  int accepted_ = 0;
  std::thread accept_thread_;
};

// Writes all of data; false when the peer went.
bool sendAll(int fd, const char* data, std::size_t size);
inline bool sendAll(int fd, const std::string& data) { return sendAll(fd, data.data(), data.size()); }

}  // namespace halvio::test
