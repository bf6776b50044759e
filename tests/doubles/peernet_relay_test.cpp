// The relay of the peer-network double: the assist request on each end's link
// socket, pairing by connection, try and direction, and byte-exact copying
// both ways over TCP and UDP.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "doubles/peernet/peernet_relay.h"
#include "doubles/peernet_raw_node.h"

namespace halvio::test {
namespace {

using raw::Pairs;

std::string assistRequest(const std::string& user, const std::string& peer, const std::string& connection,
                          int conn_try = 5, int conn_dir = 0) {
  return raw::post("/assist/request", raw::form({{"command", "52"},
                                                 {"register", "reg"},
                                                 {"connection", connection},
                                                 {"conn_try", std::to_string(conn_try)},
                                                 {"conn_dir", std::to_string(conn_dir)},
                                                 {"username", user},
                                                 {"peer", peer}}));
}

// Every byte value, many times, so that any change or loss shows.
std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed + i / 256) & 0xff);
  return out;
}

class RelayTest : public ::testing::Test {
 protected:
  int join(int type, const std::string& user, const std::string& peer, const std::string& connection,
           std::string* answer, int conn_try = 5, int conn_dir = 0, int timeout_ms = 3000) {
    const int fd = raw::dial(type, relay_.address(), relay_.port());
    EXPECT_GE(fd, 0);
    raw::sendAll(fd, assistRequest(user, peer, connection, conn_try, conn_dir));
    // One datagram, or the eight bytes of the answer on a stream (what the
    // other end sends may follow at once).
    *answer = type == SOCK_DGRAM ? raw::receive(fd, timeout_ms) : raw::receiveExactly(fd, 8, timeout_ms);
    return fd;
  }

  PeernetRelay relay_;
};

TEST_F(RelayTest, TcpBytesCrossExactlyBothWays) {
  std::string answer;
  const int phone = join(SOCK_STREAM, "phone", "X", "41", &answer);
  EXPECT_EQ("assist=1", answer);  // the bare body, no HTTP head
  // Sent before the other end is there: waits for it.
  const std::string early = pattern(70000, 1);
  ASSERT_TRUE(raw::sendAll(phone, early));
  const int device = join(SOCK_STREAM, "X", "phone", "41", &answer);
  EXPECT_EQ("assist=1", answer);
  ASSERT_TRUE(relay_.waitForPairs(1, 3000));
  EXPECT_TRUE(early == raw::receiveExactly(device, early.size(), 5000));

  const std::string back = pattern(1 << 20, 7);
  std::thread writer([&] { raw::sendAll(device, back); });
  EXPECT_TRUE(back == raw::receiveExactly(phone, back.size(), 10000));
  writer.join();
  // The relay counts a piece once its send has returned, which can be after
  // the other end has read it.
  const std::uint64_t expected = early.size() + back.size();
  for (int i = 0; i < 300 && relay_.bytesRelayed() < expected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(expected, relay_.bytesRelayed());

  // One end finishing its stream ends the other's reading.
  ::shutdown(phone, SHUT_WR);
  EXPECT_EQ("", raw::receive(device, 3000));
  ::close(phone);
  ::close(device);
}

TEST_F(RelayTest, UdpDatagramsCrossExactlyBothWays) {
  std::string answer;
  const int phone = join(SOCK_DGRAM, "phone", "X", "42", &answer);
  EXPECT_EQ("assist=1", answer);
  // Datagrams sent while alone are kept, in order, for the other end.
  const std::string probe("\xff\xff", 2);
  raw::sendAll(phone, probe);
  raw::sendAll(phone, pattern(1400, 3));
  const int device = join(SOCK_DGRAM, "X", "phone", "42", &answer);
  EXPECT_EQ("assist=1", answer);
  EXPECT_EQ(probe, raw::receive(device, 3000));
  EXPECT_TRUE(pattern(1400, 3) == raw::receive(device, 3000));
  for (unsigned i = 0; i < 20; ++i) {
    const std::string there = pattern(100 + i * 50, i);
    raw::sendAll(device, there);
    EXPECT_TRUE(there == raw::receive(phone, 3000)) << i;
    const std::string back = pattern(1 + i, i + 100);
    raw::sendAll(phone, back);
    EXPECT_TRUE(back == raw::receive(device, 3000)) << i;
  }
  ::close(phone);
  ::close(device);
}

TEST_F(RelayTest, OnlyTheSameConnectionTryAndDirectionPair) {
  std::string answer;
  const int a = join(SOCK_STREAM, "phone", "X", "43", &answer, 5, 0);
  const int other_number = join(SOCK_STREAM, "X", "phone", "44", &answer, 5, 0);
  const int other_try = join(SOCK_STREAM, "X", "phone", "43", &answer, 7, 0);
  const int other_dir = join(SOCK_STREAM, "X", "phone", "43", &answer, 5, 1);
  EXPECT_FALSE(relay_.waitForPairs(1, 300));
  const int b = join(SOCK_STREAM, "X", "phone", "43", &answer, 5, 0);
  ASSERT_TRUE(relay_.waitForPairs(1, 3000));
  raw::sendAll(a, "to b");
  EXPECT_EQ("to b", raw::receiveExactly(b, 4, 3000));
  for (int fd : {other_number, other_try, other_dir}) EXPECT_EQ("", raw::receive(fd, 100));
  for (int fd : {a, b, other_number, other_try, other_dir}) ::close(fd);
  EXPECT_EQ(1, relay_.pairsJoined());
}

TEST_F(RelayTest, RefusedAndInvalidAssistRequests) {
  relay_.scriptAnswer("assist=0");
  std::string answer;
  const int refused = join(SOCK_STREAM, "phone", "X", "45", &answer);
  EXPECT_EQ("assist=0", answer);
  EXPECT_EQ("", raw::receive(refused, 3000));  // and the relay hangs up
  ::close(refused);

  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"another command", raw::post("/assist/request", raw::form({{"command", "2"}, {"connection", "46"}}))},
      {"no connection", raw::post("/assist/request", raw::form({{"command", "52"}}))},
      {"another path", raw::post("/peer/request", raw::form({{"command", "52"}, {"connection", "46"}}))},
      {"not HTTP", std::string("\x00\x00\x02\xff\xff\x00\r\n\r\n", 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int tcp = raw::dial(SOCK_STREAM, relay_.address(), relay_.port());
    raw::sendAll(tcp, c.bytes);
    EXPECT_EQ("", raw::receive(tcp, 3000));
    ::close(tcp);
    const int udp = raw::dial(SOCK_DGRAM, relay_.address(), relay_.port());
    raw::sendAll(udp, c.bytes);
    EXPECT_EQ("", raw::receive(udp, 200));
    ::close(udp);
  }
  EXPECT_EQ(0, relay_.pairsJoined());
  const auto requests = relay_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ("phone", requests[0].field("username"));
  EXPECT_EQ("45", requests[0].field("connection"));
}

TEST_F(RelayTest, ThirdEndOfAFullUdpPairIsNotAdmitted) {
  std::string answer;
  const int a = join(SOCK_DGRAM, "phone", "X", "47", &answer);
  const int b = join(SOCK_DGRAM, "X", "phone", "47", &answer);
  ASSERT_TRUE(relay_.waitForPairs(1, 3000));
  const int c = join(SOCK_DGRAM, "Y", "phone", "47", &answer, 5, 0, 300);
  EXPECT_EQ("", answer);
  raw::sendAll(c, "intruder");
  raw::sendAll(a, "for b");
  EXPECT_EQ("for b", raw::receive(b, 3000));
  EXPECT_EQ("", raw::receive(b, 200));
  EXPECT_EQ("", raw::receive(a, 200));
  for (int fd : {a, b, c}) ::close(fd);
}

}  // namespace
}  // namespace halvio::test
