// The descriptor switch and the tunnel's stack over the tap route, against
// the Linux kernel's own sockets at 5.1.2.3.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <algorithm>
#include <vector>

#include <lwipopts.h>

#include "conn_test_support.h"
#include "p2p/adapter/fdshim.h"
#include "p2p/adapter/p2p_adapter.h"
#include "p2p/adapter/tunnel_stream.h"
#include "peers/tap_route.h"
#include "support/netns.h"

namespace {

using halvio::test::TapRoute;
using Clock = std::chrono::steady_clock;

sockaddr_in socketAddress(const std::string& host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  return a;
}

// A kernel socket bound at the tap's address.
int kernelSocket(int type, const std::string& host, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = socketAddress(host, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (type == SOCK_STREAM) ::listen(fd, 64);
  return fd;
}

// Byte at of the stream sendPatternOnce sends.
char patternByte(std::size_t at) { return static_cast<char>(at % 251); }

// Accepts one connection on listener, sends it bytes of patternByte, closes it.
std::thread sendPatternOnce(int listener, std::size_t bytes) {
  return std::thread([listener, bytes] {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<char> block(1 << 16);
    for (std::size_t sent = 0; sent < bytes;) {
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = patternByte(sent + i);
      const ssize_t n = ::send(c, block.data(), std::min(block.size(), bytes - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(c);
  });
}

TEST(DescriptorSwitch, NumbersFrom50000AreStackSocketsAndLowerOnesTheSystems) {
  const int stack = fdshim_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(stack, FDSHIM_OFFSET);
  const int count = fdshim_stack_socket_count();
  EXPECT_GE(count, 1);

  // The same call on a system socket reaches the system.
  const int system = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_LT(system, FDSHIM_OFFSET);
  int type = 0;
  socklen_t length = sizeof type;
  ASSERT_EQ(0, fdshim_getsockopt(system, SOL_SOCKET, SO_TYPE, &type, &length));
  EXPECT_EQ(SOCK_DGRAM, type);
  length = sizeof type;
  ASSERT_EQ(0, fdshim_getsockopt(stack, SOL_SOCKET, SO_TYPE, &type, &length));
  EXPECT_EQ(SOCK_STREAM, type);

  // The stack's own number without the offset names a system descriptor: a
  // pipe end the test makes there is what the switch reaches.
  int pipeFds[2];
  ASSERT_EQ(0, ::pipe(pipeFds));
  length = sizeof type;
  EXPECT_EQ(-1, fdshim_getsockopt(pipeFds[0], SOL_SOCKET, SO_TYPE, &type, &length));
  EXPECT_EQ(ENOTSOCK, errno);
  EXPECT_EQ(0, fdshim_close(pipeFds[0]));
  EXPECT_EQ(-1, ::fcntl(pipeFds[0], F_GETFD));  // closed by the system
  ::close(pipeFds[1]);

  EXPECT_EQ(0, fdshim_close(system));
  EXPECT_EQ(0, fdshim_close(stack));
  EXPECT_EQ(count - 1, fdshim_stack_socket_count());
  EXPECT_EQ(-1, fdshim_close(stack));  // the stack socket is gone
  EXPECT_EQ(EBADF, errno);
}

class TunnelStack : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    tap_ = std::make_unique<TapRoute>();
  }
  std::unique_ptr<TapRoute> tap_;
};

TEST_F(TunnelStack, AMessageWithTwoBuffersSendsTheFirstOnly) {
  const int receiver = kernelSocket(SOCK_DGRAM, tap_->peerAddress(), 7001);
  ASSERT_GE(receiver, 0);
  const int fd = fdshim_socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, FDSHIM_OFFSET);
  sockaddr_in to = socketAddress(tap_->peerAddress(), 7001);
  char first[] = "first", second[] = "second";
  iovec parts[2] = {{first, 5}, {second, 6}};
  msghdr message{};
  message.msg_name = &to;
  message.msg_namelen = sizeof to;
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  EXPECT_EQ(5, fdshim_sendmsg(fd, &message, 0));

  timeval wait{5, 0};
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char got[64];
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  const ssize_t n = ::recvfrom(receiver, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  ASSERT_EQ(5, n);
  EXPECT_EQ("first", std::string(got, 5));
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(tap_->stackAddress().c_str(), inet_ntop(AF_INET, &from.sin_addr, text, sizeof text));

  // And back: the kernel answers, the switch receives into the first buffer
  // with the sender's address.
  ASSERT_EQ(4, ::sendto(receiver, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), fromLength));
  char reply[16] = {0};
  iovec into{reply, sizeof reply};
  sockaddr_in sender{};
  msghdr in{};
  in.msg_name = &sender;
  in.msg_namelen = sizeof sender;
  in.msg_iov = &into;
  in.msg_iovlen = 1;
  ASSERT_EQ(4, fdshim_recvmsg(fd, &in, 0));
  EXPECT_EQ("pong", std::string(reply, 4));
  EXPECT_EQ(to.sin_addr.s_addr, sender.sin_addr.s_addr);
  fdshim_close(fd);
  ::close(receiver);
}

TEST_F(TunnelStack, TwoHundredConnectCloseCyclesLeaveTheStacksSocketAndThreadCounts) {
  const int listener = kernelSocket(SOCK_STREAM, tap_->peerAddress(), 7002);
  ASSERT_GE(listener, 0);
  std::atomic<bool> done{false};
  std::thread acceptor([&] {
    while (!done) {
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) ::close(c);
    }
  });
  const int before = fdshim_stack_socket_count();
  const int threads = halvio::test::threadCount();  // the acceptor included
  for (int i = 0; i < 200; ++i) {
    TunnelStream stream(std::chrono::milliseconds(5000));
    ASSERT_FALSE(stream.connect(tap_->peerAddress(), 7002)) << i;
    ASSERT_GE(stream.nativeHandle(), FDSHIM_OFFSET);
    ASSERT_EQ(before + 1, fdshim_stack_socket_count());
  }
  EXPECT_EQ(before, fdshim_stack_socket_count());
  EXPECT_EQ(threads, halvio::test::threadCount());  // the stack's threads carry every connection
  done = true;
  ::shutdown(listener, SHUT_RDWR);
  acceptor.join();
  ::close(listener);
}

// One request and one reply at a time, as the SMB and HTTP clients use it
// (the stack allows one thread per socket at a time).
TEST_F(TunnelStack, BytesCrossBothWaysAndTheStreamReportsTheirEnd) {
  const int listener = kernelSocket(SOCK_STREAM, tap_->peerAddress(), 7003);
  ASSERT_GE(listener, 0);
  std::string sent(300000, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
  std::thread echo([&] {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char buffer[65536];
    std::size_t echoed = 0;
    ssize_t n;
    while (echoed < sent.size() && (n = ::recv(c, buffer, sizeof buffer, 0)) > 0) {
      ::send(c, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      echoed += static_cast<std::size_t>(n);
    }
    ::close(c);  // then the stream reads the end
  });
  TunnelStream stream(std::chrono::milliseconds(5000));
  ASSERT_FALSE(stream.connect(tap_->peerAddress(), 7003));
  std::string got;
  std::error_code ec;
  char buffer[8192];
  constexpr std::size_t kChunk = 16384;
  for (std::size_t at = 0; at < sent.size(); at += kChunk) {
    const std::size_t size = std::min(kChunk, sent.size() - at);
    for (std::size_t done = 0; done < size;) {
      const long n = stream.writeSome(sent.data() + at + done, size - done, ec);
      ASSERT_GT(n, 0) << ec.message();
      done += static_cast<std::size_t>(n);
    }
    while (got.size() < at + size) {
      const long n = stream.readSome(buffer, sizeof buffer, ec);
      ASSERT_GT(n, 0) << ec.message();
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  EXPECT_EQ(sent, got);
  echo.join();
  EXPECT_EQ(0, stream.readSome(buffer, sizeof buffer, ec));
  ::close(listener);
}

// A stream from the kernel into the stack: the stack acknowledges every
// second segment, and of the acknowledgements it makes while the driver feeds
// it one batch, those a later one supersedes never leave. Every byte arrives
// in order all the same.
TEST_F(TunnelStack, ABulkStreamInLeavesWithoutTheSupersededAcknowledgements) {
  const int listener = kernelSocket(SOCK_STREAM, tap_->peerAddress(), 7005);
  ASSERT_GE(listener, 0);
  constexpr std::size_t kBytes = 8 << 20;
  std::thread sender = sendPatternOnce(listener, kBytes);
  const std::uint64_t thinnedBefore = p2p_adapter_thinned_acks();
  const std::uint64_t inBefore = tap_->framesFromPeer(), outBefore = tap_->framesToPeer();
  TunnelStream stream(std::chrono::milliseconds(15000));
  ASSERT_FALSE(stream.connect(tap_->peerAddress(), 7005));
  std::vector<char> buffer(1 << 16);
  std::size_t got = 0, wrong = 0;
  std::error_code ec;
  for (long n; (n = stream.readSome(buffer.data(), buffer.size(), ec)) > 0;) {
    for (long i = 0; i < n; ++i) wrong += buffer[i] != patternByte(got + i);
    got += static_cast<std::size_t>(n);
  }
  sender.join();
  ::close(listener);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(kBytes, got);
  EXPECT_EQ(0u, wrong);
  EXPECT_GT(p2p_adapter_thinned_acks(), thinnedBefore);
  // Fewer frames went back than the one per two segments the stack makes.
  EXPECT_LT(tap_->framesToPeer() - outBefore, (tap_->framesFromPeer() - inBefore) / 2);
}

// The socket layer tells the stack what the reader took in steps, not on
// every read. A stream of several windows, read in pieces of every size from
// one byte up, must still arrive whole and in time: a step that were never
// told would close the window once its bytes added up to it.
TEST_F(TunnelStack, AStreamOfSeveralWindowsReadInSmallPiecesArrivesWhole) {
  const int listener = kernelSocket(SOCK_STREAM, tap_->peerAddress(), 7006);
  ASSERT_GE(listener, 0);
  constexpr std::size_t kBytes = 3 * TCP_WND + 12345;
  std::thread sender = sendPatternOnce(listener, kBytes);
  constexpr std::size_t kPieces[] = {1, 7, 100, 1359, 1361, 4096, 65536, 300000};
  std::vector<char> buffer(300000);
  std::size_t got = 0, wrong = 0, reads = 0;
  std::error_code ec;
  {
    TunnelStream stream(std::chrono::milliseconds(15000));
    ec = stream.connect(tap_->peerAddress(), 7006);
    for (long n; !ec && (n = stream.readSome(buffer.data(), kPieces[reads++ % std::size(kPieces)], ec)) > 0;) {
      for (long i = 0; i < n; ++i) wrong += buffer[i] != patternByte(got + i);
      got += static_cast<std::size_t>(n);
    }
  }  // closed: a sender still blocked on a shut window gets its reset
  sender.join();
  ::close(listener);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(kBytes, got);
  EXPECT_EQ(0u, wrong);
}

// Data that arrives while the reader is away waits in the stack (chained
// into few messages of the socket's mailbox) and is counted as waiting; read
// in pieces of every size it arrives whole, and the peer's end (a close or a
// reset) comes after the last byte, not in place of any.
TEST_F(TunnelStack, DataThatWaitsForTheReaderIsCountedAndArrivesWholeBeforeThePeersEnd) {
  struct Case {
    const char* name;
    bool reset;  // the peer ends with a reset instead of a close
  };
  const Case cases[] = {{"close", false}, {"reset", true}};
  std::uint16_t port = 7010;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int listener = kernelSocket(SOCK_STREAM, tap_->peerAddress(), port);
    ASSERT_GE(listener, 0);
    constexpr std::size_t kBytes = (1 << 20) + 777;
    std::atomic<bool> end{false};
    std::thread peer([&] {
      const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      std::vector<char> all(kBytes);
      for (std::size_t i = 0; i < kBytes; ++i) all[i] = patternByte(i);
      for (std::size_t sent = 0; sent < kBytes;) {
        const ssize_t n = ::send(s, all.data() + sent, kBytes - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      while (!end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (c.reset) {
        const linger abort{1, 0};
        ::setsockopt(s, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      ::close(s);
    });
    TunnelStream stream(std::chrono::milliseconds(15000));
    std::error_code ec = stream.connect(tap_->peerAddress(), port++);
    int waiting = 0;
    for (const auto until = Clock::now() + std::chrono::seconds(15);
         !ec && waiting < static_cast<int>(kBytes) && Clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      fdshim_ioctl(stream.nativeHandle(), FIONREAD, &waiting);
    }
    EXPECT_EQ(static_cast<int>(kBytes), waiting);
    end = true;
    constexpr std::size_t kPieces[] = {1, 7, 1359, 1361, 4096, 65535, 65536, 65537, 200000};
    std::vector<char> buffer(200000);
    std::size_t got = 0, wrong = 0, reads = 0;
    for (long n; !ec && (n = stream.readSome(buffer.data(), kPieces[reads++ % std::size(kPieces)], ec)) > 0;) {
      for (long i = 0; i < n; ++i) wrong += buffer[i] != patternByte(got + i);
      got += static_cast<std::size_t>(n);
    }
    peer.join();
    ::close(listener);
    EXPECT_EQ(kBytes, got);
    EXPECT_EQ(0u, wrong);
    if (c.reset) {
      EXPECT_EQ(std::errc::connection_reset, ec) << ec.message();
    } else {
      EXPECT_FALSE(ec) << ec.message();
    }
  }
}

// A request of ours lost on the way goes again as soon as the peer's
// duplicate acknowledgements say so, also while the peer streams data back
// (each of its data segments then comes between two of those
// acknowledgements), not only after the stack's retransmission time-out,
// which is 1.5 s or more.
TEST_F(TunnelStack, ALostRequestGoesAgainOnThePeersDuplicateAcknowledgements) {
  static const char kLost[] = "request 05";
  std::atomic<bool> lost{false};
  halvio::test::TapRouteOptions options;
  options.loseToPeer = [&lost](const std::uint8_t* frame, std::size_t length) {
    const std::uint8_t* end = frame + length;
    if (lost || std::search(frame, end, kLost, kLost + sizeof kLost - 1) == end) return false;
    lost = true;  // the first frame that carries it, once
    return true;
  };
  tap_.reset();
  tap_ = std::make_unique<TapRoute>(options);
  const int listener = kernelSocket(SOCK_STREAM, tap_->peerAddress(), 7009);
  ASSERT_GE(listener, 0);
  constexpr int kRequests = 20;
  constexpr std::size_t kRequest = 64;
  Clock::time_point lostArrived{};
  std::thread peer([&] {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // Data back all the time, as a server answering the earlier requests: a
    // piece every millisecond.
    std::thread answers([c] {
      const std::vector<char> piece(16384, 'd');
      while (::send(c, piece.data(), piece.size(), MSG_NOSIGNAL) > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    char buffer[4096];
    std::size_t got = 0;
    for (ssize_t n; got < kRequests * kRequest && (n = ::recv(c, buffer, sizeof buffer, 0)) > 0;) {
      got += static_cast<std::size_t>(n);
      // The stream reads in order: request 5 is here once it went again.
      if (got >= 6 * kRequest && lostArrived == Clock::time_point{}) lostArrived = Clock::now();
    }
    ::shutdown(c, SHUT_RDWR);  // ends the answers, and the stream's reading
    answers.join();
    ::close(c);
  });
  TunnelStream stream(std::chrono::milliseconds(15000));
  std::error_code ec = stream.connect(tap_->peerAddress(), 7009);
  std::vector<char> buffer(1 << 16);
  Clock::time_point lostWritten{};
  bool ended = false;  // the peer has every request and has closed
  int written = 0;
  for (; !ec && !ended && written < kRequests; ++written) {
    char request[kRequest] = {};
    std::snprintf(request, sizeof request, "request %02d", written);
    for (std::size_t done = 0; !ec && done < kRequest;) {
      const long n = stream.writeSome(request + done, kRequest - done, ec);
      if (n > 0) done += static_cast<std::size_t>(n);
    }
    const Clock::time_point at = Clock::now();
    if (written == 5) lostWritten = at;
    // The answers of 5 ms before the next request: the peer's data segments
    // come between the acknowledgements each request brings.
    while (!ec && !ended && Clock::now() - at < std::chrono::milliseconds(5))
      ended = stream.readSome(buffer.data(), buffer.size(), ec) == 0;
  }
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(written, kRequests);
  if (ec) stream.close();  // the peer's reading ends too
  while (!ec && !ended) ended = stream.readSome(buffer.data(), buffer.size(), ec) == 0;  // until the peer ends
  peer.join();
  ::close(listener);
  EXPECT_TRUE(lost);
  ASSERT_NE(lostArrived, Clock::time_point{}) << "the lost request never reached the peer";
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(lostArrived - lostWritten).count();
  EXPECT_LT(waited, 1000) << "the lost request reached the peer " << waited << " ms after it was written";
}

TEST_F(TunnelStack, ARefusedPortAndAHostNameFailClearly) {
  TunnelStream stream(std::chrono::milliseconds(3000));
  EXPECT_EQ(std::errc::connection_refused, stream.connect(tap_->peerAddress(), 7999));
  EXPECT_FALSE(stream.isOpen());
  EXPECT_EQ(std::errc::invalid_argument, stream.connect("nas.local", 80));
}

}  // namespace
