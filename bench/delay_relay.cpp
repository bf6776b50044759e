#include "delay_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <vector>

namespace halvio::bench {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in ipv4(const std::string& address, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
    throw std::invalid_argument("delay relay: not a numeric IPv4 address: " + address);
  return addr;
}

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool sendAll(int fd, const uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One direction of a connection: a reader that stamps what arrives, a writer
// that passes it on when its time has come.
class Pump {
 public:
  Pump(int from, int to, std::chrono::microseconds delay, std::size_t window)
      : from_(from), to_(to), delay_(delay), window_(window) {}

  void start() {
    reader_ = std::thread([this] { readLoop(); });
    writer_ = std::thread([this] { writeLoop(); });
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
  }

  void join() {
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
  }

  bool finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return readerDone_ && writerDone_;
  }

 private:
  struct Piece {
    Clock::time_point due;
    std::vector<uint8_t> bytes;  // empty: the end of the stream
  };

  void readLoop() {
    std::vector<uint8_t> buffer(256 * 1024);
    for (;;) {
      const ssize_t n = ::recv(from_, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      Piece piece{Clock::now() + delay_, {}};
      if (n > 0) piece.bytes.assign(buffer.begin(), buffer.begin() + n);
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || queued_ < window_; });
      if (stopping_) break;
      queued_ += piece.bytes.size();
      queue_.push_back(std::move(piece));
      changed_.notify_all();
      if (n <= 0) break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    readerDone_ = true;
  }

  void writeLoop() {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      const Clock::time_point due = queue_.front().due;
      if (changed_.wait_until(lock, due, [&] { return stopping_.load(); })) break;
      Piece piece = std::move(queue_.front());
      queue_.pop_front();
      queued_ -= piece.bytes.size();
      changed_.notify_all();
      lock.unlock();
      if (piece.bytes.empty()) {
        ::shutdown(to_, SHUT_WR);  // the end of the stream, passed on
        break;
      }
      if (!sendAll(to_, piece.bytes.data(), piece.bytes.size())) {
        ::shutdown(from_, SHUT_RD);  // the other side is gone: stop reading too
        break;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    writerDone_ = true;
  }

  const int from_;
  const int to_;
  const std::chrono::microseconds delay_;
  const std::size_t window_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> queue_;
  std::size_t queued_ = 0;
  std::atomic<bool> stopping_{false};
  bool readerDone_ = false;
  bool writerDone_ = false;
  std::thread reader_;
  std::thread writer_;
};

}  // namespace

struct DelayRelay::Link {
  Link(int clientFd, int serverFd, std::chrono::microseconds delay, std::size_t window)
      : client(clientFd), server(serverFd), up(clientFd, serverFd, delay, window), down(serverFd, clientFd, delay, window) {
    up.start();
    down.start();
  }
  ~Link() {
    up.stop();
    down.stop();
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    up.join();
    down.join();
    ::close(client);
    ::close(server);
  }
  bool finished() { return up.finished() && down.finished(); }

  int client;
  int server;
  Pump up;
  Pump down;
};

DelayRelay::DelayRelay(const std::string& listenAddress, const std::string& targetAddress, uint16_t targetPort,
                       std::chrono::microseconds delay, std::size_t window)
    : targetAddress_(targetAddress), targetPort_(targetPort), delay_(delay), window_(window) {
  ipv4(targetAddress, targetPort);  // checked now rather than at the first connection
  if (::pipe(wakeFds_) != 0) throw std::runtime_error("delay relay: pipe failed");
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("delay relay: socket failed");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = ipv4(listenAddress, 0);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("delay relay: cannot listen on " + listenAddress);
  }
  socklen_t length = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

DelayRelay::~DelayRelay() {
  stop_ = true;
  const char wake = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFds_[1], &wake, 1);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    links_.clear();
  }
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

void DelayRelay::acceptLoop() {
  while (!stop_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) return;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target = ipv4(targetAddress_, targetPort_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    noDelay(client);
    noDelay(server);
    ++accepted_;
    std::lock_guard<std::mutex> lock(mutex_);
    // Links whose both directions have ended are done with.
    links_.remove_if([](const std::unique_ptr<Link>& link) { return link->finished(); });
    links_.push_back(std::make_unique<Link>(client, server, delay_, window_));
  }
}

}  // namespace halvio::bench
