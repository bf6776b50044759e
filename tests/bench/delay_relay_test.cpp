// The benchmarks' delay relay: bytes pass intact and in order, each direction
// no earlier than its delay, and an end of stream is passed on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "delay_relay.h"
#include "support/netns.h"

namespace {

using Clock = std::chrono::steady_clock;

// An echo server on 127.0.0.1 for one connection: sends back what it reads
// until the end of the stream, then ends its own.
class EchoServer {
 public:
  EchoServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 1) != 0)
      throw std::runtime_error("echo server: cannot listen");
    socklen_t length = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      std::vector<char> buffer(65536);
      for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        if (::send(fd, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    });
  }
  ~EchoServer() {
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
  }
  uint16_t port() const { return port_; }

 private:
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool readExactly(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

TEST(DelayRelay, DelaysEachDirectionAndPassesBytesAndTheEndOnIntact) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  EchoServer echo;
  constexpr auto kDelay = std::chrono::milliseconds(30);
  // A window smaller than the data: the sender is held back, nothing is lost.
  halvio::bench::DelayRelay relay("127.0.0.1", "127.0.0.1", echo.port(), kDelay, 1 << 20);
  const int fd = connectTo(relay.port());

  // One byte there and back crosses the relay twice.
  char byte = 'x';
  const auto start = Clock::now();
  ASSERT_EQ(::send(fd, &byte, 1, 0), 1);
  char back = 0;
  ASSERT_TRUE(readExactly(fd, &back, 1));
  EXPECT_EQ(back, 'x');
  EXPECT_GE(Clock::now() - start, 2 * kDelay);

  std::vector<char> data(4 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4093);
  std::thread sender([&] {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::vector<char> echoed(data.size());
  const bool whole = readExactly(fd, echoed.data(), echoed.size());
  sender.join();
  EXPECT_TRUE(whole);
  EXPECT_TRUE(echoed == data);
  char more = 0;
  EXPECT_EQ(::recv(fd, &more, 1, 0), 0);  // the echo server's end, passed on
  ::close(fd);
  EXPECT_EQ(relay.connections(), 1);
}

}  // namespace
