// The core's socket helpers on real loopback sockets and socket pairs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "p2p/p2p_test_support.h"
#include "p2p/util/p2p_time.h"
#include "p2p/util/sock.h"
#include "support/netns.h"

namespace {

using halvio::test::SocketPair;

TEST(SockRecv, SilentPeerEndsAtTheTimeOut) {
  SocketPair pair;
  char buffer[16];
  int status = 0;
  const auto start = mono_ms();
  EXPECT_EQ(sock_recv(pair.near(), buffer, sizeof buffer, 300, &status), 0u);
  const auto elapsed = mono_ms() - start;
  EXPECT_EQ(status, SOCK_TIMEOUT);
  EXPECT_GE(elapsed, 290);
  EXPECT_LT(elapsed, 2000);
}

TEST(SockRecv, TwoPartsMakeOneRequest) {
  SocketPair pair;
  std::string first(60, 'a'), second(40, 'b');
  std::thread peer([&] {
    pair.peerWrites(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pair.peerWrites(second);
  });
  char buffer[100];
  int status = 0;
  EXPECT_EQ(sock_recv(pair.near(), buffer, sizeof buffer, 3000, &status), 100u);
  peer.join();
  EXPECT_EQ(status, SOCK_OK);
  EXPECT_EQ(std::string(buffer, 100), first + second);
}

TEST(SockRecv, StatusTable) {
  struct Case {
    const char* name;
    std::string sent;
    bool close;
    std::size_t want;
    int timeout;
    std::size_t got;
    int status;
  };
  const Case cases[] = {
      {"zero bytes asked", "", false, 0, 100, 0, SOCK_OK},
      {"peer closes early", "abc", true, 10, 1000, 3, SOCK_CLOSED},
      {"peer closes early, no time-out", "abc", true, 10, -1, 3, SOCK_CLOSED},
      {"all there, no time-out", "abcdef", false, 6, -1, 6, SOCK_OK},
      {"short and silent", "ab", false, 5, 100, 2, SOCK_TIMEOUT},
  };
  for (const Case& c : cases) {
    SocketPair pair;
    pair.peerWrites(c.sent);
    if (c.close) pair.peerCloses();
    char buffer[16];
    int status = 99;
    EXPECT_EQ(sock_recv(pair.near(), buffer, c.want, c.timeout, &status), c.got) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
  }
}

TEST(SockReadLine, Table) {
  struct Case {
    const char* name;
    std::string sent;
    bool close;
    std::string line;
    int status;
    std::string left;  // what a next read finds
  };
  const Case cases[] = {
      {"CRLF", "abc\r\nnext", false, "abc", SOCK_OK, "next"},
      {"LF only", "abc\nnext", false, "abc", SOCK_OK, "next"},
      {"carriage returns dropped anywhere", "a\rb\r\n", false, "ab", SOCK_OK, ""},
      {"closed after text", "abc", true, "abc", SOCK_CLOSED, ""},
      {"silent after text", "abc", false, "abc", SOCK_TIMEOUT, ""},
      {"empty line", "\r\nrest", false, "", SOCK_OK, "rest"},
  };
  for (const Case& c : cases) {
    SocketPair pair;
    pair.peerWrites(c.sent);
    if (c.close) pair.peerCloses();
    int status = 99;
    EXPECT_EQ(sock_read_line(pair.near(), 100, &status), c.line) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    char rest[16];
    int ignored;
    EXPECT_EQ(std::string(rest, sock_recv(pair.near(), rest, c.left.size(), 100, &ignored)), c.left) << c.name;
  }
}

TEST(SockReadLine, EndlessLineIsCutAt8KiB) {
  SocketPair pair;
  std::thread peer([&] { pair.peerWrites(std::string(64 * 1024, 'x')); });
  int status = 0;
  const std::string line = sock_read_line(pair.near(), 1000, &status);
  EXPECT_EQ(status, SOCK_ERROR);
  EXPECT_EQ(line.size(), SOCK_LINE_MAX);
  ::shutdown(pair.near(), SHUT_RDWR);
  peer.join();
}

TEST(SockAddress, UsableAddresses) {
  struct Case {
    const char* text;
    bool usable;
  };
  sock_set_excluded_address("5.1.2.3");
  for (const Case& c : {Case{"127.0.0.1", false}, Case{"127.9.9.9", false}, Case{"169.254.1.1", false},
                        Case{"0.0.0.0", false}, Case{"5.1.2.3", false}, Case{"192.168.1.20", true},
                        Case{"10.0.0.7", true}, Case{"5.1.2.4", true}}) {
    EXPECT_EQ(sock_is_usable_address(c.text), c.usable) << c.text;
  }
  sock_set_excluded_address(nullptr);
  EXPECT_TRUE(sock_is_usable_address("5.1.2.3"));
}

TEST(SockAddress, ResolveAndText) {
  EXPECT_EQ(sock_resolve("192.168.7.9"), "192.168.7.9");
  EXPECT_EQ(sock_resolve("localhost"), "127.0.0.1");
  EXPECT_EQ(sock_resolve("no-such-host.invalid"), "");
  EXPECT_EQ(sock_resolve(""), "");
  in_addr address{};
  address.s_addr = htonl(0x0A000107);
  EXPECT_EQ(addr_to_text(address), "10.0.1.7");
}

std::uint16_t localPort(int sock) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

TEST(SockOpen, ConnectsSendsAndCloses) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  const int listener = sock_listen(0, false, 4);
  ASSERT_GE(listener, 0);
  // sock_listen with port 0 does not bind: listen() picks a free port.
  const std::uint16_t port = localPort(listener);
  const int client = sock_open_ex(0, "127.0.0.1", port, 64, false, true, true);
  ASSERT_GE(client, 0);
  int keepalive = 0, ttl = 0;
  socklen_t length = sizeof keepalive;
  ::getsockopt(client, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &length);
  length = sizeof ttl;
  ::getsockopt(client, IPPROTO_IP, IP_TTL, &ttl, &length);
  EXPECT_EQ(keepalive, 1);
  EXPECT_EQ(ttl, 64);
  const int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  EXPECT_EQ(sock_send_all(client, "hello\n", 6), 6u);
  int status = 0;
  EXPECT_EQ(sock_read_line(server, 1000, &status), "hello");
  sock_close(client);
  char byte;
  EXPECT_EQ(sock_recv(server, &byte, 1, 1000, &status), 0u);
  EXPECT_LE(status, 0);  // closed (reset: linger is off)
  sock_close(server);
  sock_close(listener);
}

TEST(SockOpen, RefusedConnectionAndBadAddressFail) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  // A port nobody listens on.
  const int probe = sock_listen(0, false, 1);
  const std::uint16_t port = localPort(probe);
  sock_close(probe);
  EXPECT_EQ(sock_open(0, "127.0.0.1", port, 0, false, false), -2);
  EXPECT_EQ(sock_open(0, "not-dotted", port, 0, false, false), -2);
  const int sock = sock_make(0, false);
  EXPECT_EQ(sock_connect_socket(sock, "127.0.0.1", 70000, false, false), -1);
  sock_close(sock);
}

TEST(SockOpen, BindErrorGivesMinusTwo) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  const int first = sock_listen(47001, false, 1);
  ASSERT_GE(first, 0);
  EXPECT_EQ(sock_make(47001, false), -2);
  EXPECT_EQ(sock_make_at("not an address", 47002, false), -2);
  sock_close(first);
}

TEST(SockOpen, ConnectGivesUpAtItsTimeOut) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  // A listener that never accepts: once its queue is full the kernel drops
  // further handshakes, and a connect waits until our time-out.
  const int listener = sock_listen(0, false, 0);
  const std::uint16_t port = localPort(listener);
  std::vector<int> fillers;
  sock_set_connect_timeout(300);
  int result = 0;
  std::int64_t elapsed = 0;
  for (int i = 0; i < 8 && result >= 0; ++i) {
    const auto start = mono_ms();
    result = sock_open(0, "127.0.0.1", port, 0, false, false);
    elapsed = mono_ms() - start;
    if (result >= 0) fillers.push_back(result);
  }
  sock_set_connect_timeout(10000);
  EXPECT_EQ(result, -2);
  EXPECT_GE(elapsed, 290);
  EXPECT_LT(elapsed, 3000);
  for (int fd : fillers) sock_close(fd);
  sock_close(listener);
}

TEST(SockDatagram, SendToAndReceiveWithSender) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  const int receiver = sock_make_at("127.0.0.1", 47010, true);
  ASSERT_GE(receiver, 0);
  const int sender = sock_open(0, "127.0.0.1", 47010, 0, true, true);
  ASSERT_GE(sender, 0);
  EXPECT_EQ(sock_send_to(sender, "ping", 4, nullptr, 0), 4);
  sockaddr_in from{};
  socklen_t from_length = sizeof from;
  int status = 0;
  EXPECT_EQ(sock_recv_datagram(receiver, &status, reinterpret_cast<sockaddr*>(&from), &from_length, 1000), "ping");
  EXPECT_EQ(status, 4);
  EXPECT_EQ(ntohs(from.sin_port), localPort(sender));
  // Back to the sender's address, and a text of at most 2999 bytes.
  const std::string big(3200, 'z');
  EXPECT_GT(sock_send_to(receiver, big.data(), big.size(), reinterpret_cast<sockaddr*>(&from), from_length), 0);
  const std::string text = sock_recv_text(sender, &status, 1000);
  EXPECT_EQ(text.size(), 2999u);
  EXPECT_EQ(status, 2999);
  // Nothing comes: 0 at the time-out.
  EXPECT_EQ(sock_recv_text(sender, &status, 100), "");
  EXPECT_EQ(status, 0);
  sock_close(sender);
  sock_close(receiver);
}

// A UDP link's burst of frames waits for its reader instead of being dropped:
// the kernel's default room holds only about 90 of them.
TEST(SockDatagram, ABurstOfLinkFramesWaitsForItsReader) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  long kernelMost = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> kernelMost;
  if (kernelMost < 2 * 1024 * 1024) GTEST_SKIP() << "net.core.rmem_max is " << kernelMost << ": too little room";
  constexpr int kFrames = 1000;  // 1.4 MB of frames of a full-size link frame each
  const int receiver = sock_make_at("127.0.0.1", 47011, true);
  ASSERT_GE(receiver, 0);
  const int sender = sock_open(0, "127.0.0.1", 47011, 0, true, true);
  ASSERT_GE(sender, 0);
  char frame[1406] = {};
  for (int i = 0; i < kFrames; ++i) {
    std::memcpy(frame, &i, sizeof i);
    ASSERT_EQ(::send(sender, frame, sizeof frame, 0), static_cast<ssize_t>(sizeof frame)) << i;
  }
  int next = 0;
  for (ssize_t n; (n = ::recv(receiver, frame, sizeof frame, MSG_DONTWAIT)) > 0; ++next) {
    int index = -1;
    std::memcpy(&index, frame, sizeof index);
    ASSERT_EQ(index, next);
  }
  EXPECT_EQ(next, kFrames);
  sock_close(sender);
  sock_close(receiver);
}

TEST(SockTimeouts, OneHelperSetsTimevalOptions) {
  EXPECT_EQ(ms_to_timeval(2500).tv_sec, 2);
  EXPECT_EQ(ms_to_timeval(2500).tv_usec, 500000);
  EXPECT_EQ(ms_to_timeval(-5).tv_sec, 0);
  const int sock = sock_make(0, false);
  ASSERT_EQ(sock_set_timeout(sock, SO_RCVTIMEO, 1500), 0);
  timeval value{};
  socklen_t length = sizeof value;
  ::getsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &value, &length);
  EXPECT_EQ(value.tv_sec, 1);
  EXPECT_EQ(value.tv_usec, 500000);
  // The same helper over another setsockopt (as the user-space stack's).
  int seen_option = 0;
  auto fake = [&](int, int level, int option, const void* v, socklen_t size) {
    seen_option = level == SOL_SOCKET && size == sizeof(timeval) ? option : -1;
    return static_cast<const timeval*>(v)->tv_sec == 3 ? 0 : -1;
  };
  EXPECT_EQ(sock_set_timeout_with(fake, 7, SO_SNDTIMEO, 3000), 0);
  EXPECT_EQ(seen_option, SO_SNDTIMEO);
  sock_close(sock);
}

TEST(SockSend, ClosedPeerGivesAnErrorNotASignal) {
  SocketPair pair;
  ::shutdown(pair.near(), SHUT_WR);
  // With the default disposition a send without MSG_NOSIGNAL would end this
  // test program here.
  struct sigaction previous {};
  struct sigaction restore {};
  restore.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &restore, &previous);
  const std::size_t sent = sock_send_all(pair.near(), "abc", 3);
  const ssize_t one = sock_send_to(pair.near(), "x", 1, nullptr, 0);
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(sent, 0u);
  EXPECT_LT(one, 0);
}

TEST(SockSend, APeerThatStopsReadingFailsTheSendAtItsTimeOut) {
  SocketPair pair;
  // Far more than the socket pair's buffers hold; the far end reads nothing.
  const std::string bytes(16u << 20, 'x');
  const int saved = sock_send_timeout();
  sock_set_send_timeout(200);
  errno = 0;
  const std::size_t sent = sock_send_all(pair.near(), bytes.data(), bytes.size());
  const int error = errno;
  sock_set_send_timeout(saved);
  EXPECT_GT(sent, 0u);  // what the buffers took
  EXPECT_LT(sent, bytes.size());
  EXPECT_EQ(error, ETIMEDOUT);
}

}  // namespace
