#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace halvio::bench {

// A TCP relay that delays each direction by a fixed time: a link with that
// one-way latency (round trip: twice the delay) for benchmarks, where the
// private network namespace has no netem.
//
// It accepts connections on listenAddress (an ephemeral port, see port()) and
// opens one to target for each. Every piece of bytes read on one side is
// written to the other side `delay` after it arrived, in order; an end of
// stream is passed on the same way. At most `window` bytes per direction wait
// in the relay (a link's flow control): a faster sender then waits, as on a
// real link with that much in flight.
//
// Threads: one accepting, two per direction of each connection. Numeric IPv4
// addresses only. The destructor stops everything, closes every socket and
// joins every thread. Not copyable; its methods may be called from any thread.
class DelayRelay {
 public:
  DelayRelay(const std::string& listenAddress, const std::string& targetAddress, uint16_t targetPort,
             std::chrono::microseconds delay, std::size_t window = std::size_t(16) << 20);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  uint16_t port() const { return port_; }
  std::chrono::microseconds delay() const { return delay_; }
  // Connections accepted so far.
  int connections() const { return accepted_; }

 private:
  struct Link;

  void acceptLoop();

  const std::string targetAddress_;
  const uint16_t targetPort_;
  const std::chrono::microseconds delay_;
  const std::size_t window_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;  // guards links_
  std::list<std::unique_ptr<Link>> links_;
  std::thread acceptor_;
};

}  // namespace halvio::bench
