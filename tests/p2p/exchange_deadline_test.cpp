// Every exchange of the tunnel core with a server (the control POST, the
// proxy handshakes, the sign-in on the control channel) against a peer on
// loopback that answers a byte at a time: each ends at its limit, and a stop
// ends it at once. The peer records who ended each trickle, so the end is the
// code's own (the client closed) and not the trickle running out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "doubles/support/trickle_server.h"
#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_context.h"
#include "p2p/core/p2p_control.h"
#include "p2p/core/p2p_params.h"
#include "p2p/core/p2p_session.h"
#include "p2p/util/http_post.h"
#include "p2p/util/proxy.h"
#include "p2p/util/sock.h"
#include "platform/exchange_abort.h"

namespace {

using halvio::test::TrickleServer;
using namespace std::chrono_literals;

// A trickle outlasts every limit of these tests many times over: a reader
// that does not end it meets the cap, which the peer records.
constexpr auto kDripPeriod = 50ms;
constexpr int kMaxDrips = 200;  // 10 s
// A byte a second: a handshake's fixed-size reply must not come whole in a
// test's time.
constexpr auto kSlowDrip = 1s;
constexpr int kMaxSlowDrips = 30;
constexpr int kShortLimitMs = 500;
constexpr int kLongLimitMs = 60000;

struct TrickledReply {
  const char* name;
  const char* at_once;
  const char* drip;
};

// The shapes a control server can stretch its reply in.
const TrickledReply kTrickledReplies[] = {
    {"status line", "", "HTTP/1.1 200 OK"},
    {"head that never ends", "HTTP/1.1 200 OK\r\nX-Pad: a", "a"},
    {"body up to the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "x"},
    {"chunks of one byte", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n"},
    {"body short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "x"},
    {"body as the next line", "HTTP/1.1 200 OK\r\n\r\n", "x"},
};

TrickleServer::Plan trickleFirst(const TrickledReply& shape) {
  return [shape](int, const std::string&) { return TrickleServer::Reply{shape.at_once, shape.drip}; };
}

int connectTo(const TrickleServer& server) {
  return sock_open(0, "127.0.0.1", server.port(), 0, false, false);
}

// Sets flag once the peer has written its first trickled byte.
std::thread stopAtFirstDrip(TrickleServer& server, std::atomic<bool>& flag) {
  return std::thread([&server, &flag] {
    if (server.waitForFirstDrip(10s)) flag = true;
  });
}

TEST(TrickledControlReply, EveryShapeEndsAtTheLimitOfTheWholeExchange) {
  for (const TrickledReply& shape : kTrickledReplies) {
    SCOPED_TRACE(shape.name);
    TrickleServer server(trickleFirst(shape), kDripPeriod, kMaxDrips);
    const int sock = connectTo(server);
    ASSERT_GE(sock, 0);
    std::string body;
    EXPECT_EQ(SOCK_TIMEOUT, http_post(sock, "control.example", "/peer/request", "command=1", kShortLimitMs,
                                      nullptr, &body));
    sock_close(sock);
    ASSERT_TRUE(server.waitForEnd(20s));
    EXPECT_EQ(1, server.endedByClient());
    EXPECT_EQ(0, server.endedByCap());
  }
}

TEST(TrickledControlReply, EveryShapeEndsAtAStopOfItsExchange) {
  for (const TrickledReply& shape : kTrickledReplies) {
    SCOPED_TRACE(shape.name);
    TrickleServer server(trickleFirst(shape), kDripPeriod, kMaxDrips);
    const int sock = connectTo(server);
    ASSERT_GE(sock, 0);
    std::atomic<bool> stop{false};
    std::thread stopper = stopAtFirstDrip(server, stop);
    int status;
    {
      const sock_exchange_scope exchange(kLongLimitMs, &stop);
      status = http_post(sock, "control.example", "/peer/request", "command=1", kLongLimitMs, nullptr, nullptr);
    }
    stopper.join();
    sock_close(sock);
    EXPECT_EQ(SOCK_STOPPED, status);
    ASSERT_TRUE(server.waitForEnd(20s));
    EXPECT_EQ(1, server.endedByClient());
  }
}

// A stop flag that is already set when an exchange begins (a stop's own
// sign-out) leaves it alone: the reply is read whole.
TEST(TrickledControlReply, AStopThatCameBeforeTheExchangeDoesNotEndIt) {
  TrickleServer server(
      [](int, const std::string&) {
        return TrickleServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab", "cd"};
      },
      kDripPeriod, 2);
  const int sock = connectTo(server);
  ASSERT_GE(sock, 0);
  const std::atomic<bool> stop{true};
  std::string body;
  const sock_exchange_scope exchange(kLongLimitMs, &stop);
  EXPECT_EQ(SOCK_OK, http_post(sock, "control.example", "/peer/request", "command=12", kLongLimitMs, nullptr, &body));
  EXPECT_EQ("abcd", body);
  sock_close(sock);
}

proxy_config proxyConfig(int type) {
  proxy_config c;
  c.type = type;
  c.host = "127.0.0.1";
  c.port = 1080;
  c.user = "u";
  c.password = "p";
  return c;
}

struct TrickledProxy {
  const char* name;
  int type;
  std::string drip;
};

// Each handshake's reply, a byte at a time; none is whole before the cap.
const TrickledProxy kTrickledProxies[] = {
    {"HTTP CONNECT, a head that never ends", PROXY_HTTP_CONNECT, "HTTP/1.0 200 OK\r\nX-Pad: " + std::string(400, 'a')},
    {"SOCKS 5", PROXY_SOCKS5,
     std::string("\x05\x02\x01\x00\x05\x00\x00\x03\xff", 9) + std::string(400, 'a')},
    {"SOCKS 4a", PROXY_SOCKS4, std::string("\x00", 1) + std::string(400, 'Z')},
};

TEST(TrickledProxy, EveryHandshakeEndsAtItsLimitAndAtAStop) {
  for (const TrickledProxy& proxy : kTrickledProxies) {
    SCOPED_TRACE(proxy.name);
    for (bool stopped : {false, true}) {
      SCOPED_TRACE(stopped ? "stopped" : "at the limit");
      TrickleServer server([&proxy](int, const std::string&) { return TrickleServer::Reply{"", proxy.drip}; },
                           kSlowDrip, kMaxSlowDrips, false);
      // The proxy answers as soon as it accepts: the exchange (with its stop)
      // begins before the connect, as the control channel's does.
      std::atomic<bool> stop{false};
      int sock = -1;
      std::thread stopper;
      {
        const sock_exchange_scope exchange(-1, &stop);
        sock = connectTo(server);
        ASSERT_GE(sock, 0);
        if (stopped) stopper = stopAtFirstDrip(server, stop);
        EXPECT_EQ(-1, proxy_handshake(proxyConfig(proxy.type), sock, "ctl.example", 443,
                                      stopped ? kLongLimitMs : kShortLimitMs));
      }
      if (stopper.joinable()) stopper.join();
      sock_close(sock);
      ASSERT_TRUE(server.waitForEnd(20s));
      EXPECT_EQ(1, server.endedByClient());
      EXPECT_EQ(0, server.endedByCap());
    }
  }
}

// The sign-in on the control channel and a later request on it, against a
// control server that trickles: the limit is the owner's (the context's),
// the failure names it, and the session's stop ends the wait.
class TrickledControlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = p2p_new();
    p2p_init(context_);
    context_->server_addr = "127.0.0.1";
    ASSERT_EQ(0, p2p_set_credentials(context_, "alice", "secret"));
  }
  void TearDown() override {
    context_->state = P2P_STATE_IDLE;
    context_->stopping = false;
    p2p_close_channel(context_, P2P_CONTROL_CHANNEL);
    p2p_destroy(context_);
    delete context_;
    p2p_params_defaults();
  }
  // The start's failure is noted only while a start runs.
  void asIfStarting() { context_->state = P2P_STATE_STARTING; }
  void use(const TrickleServer& server) {
    p2p_set_param_str("peer_host", "127.0.0.1");
    p2p_set_param_int("peer_port", server.port());
  }
  p2p_context* context_ = nullptr;
};

// Request 0 (the sign-in) answered whole when whole_sign_in, else trickled;
// every later one trickled.
TrickleServer::Plan signInThenTrickle(bool whole_sign_in) {
  return [whole_sign_in](int index, const std::string&) {
    if (index == 0 && whole_sign_in)
      return TrickleServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nregister=r-1", ""};
    return TrickleServer::Reply{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "x"};
  };
}

TEST_F(TrickledControlServer, TheSignInEndsAtTheOwnersLimitAndSaysSo) {
  TrickleServer server(signInThenTrickle(false), kDripPeriod, kMaxDrips);
  use(server);
  asIfStarting();
  context_->request_limit_ms = kShortLimitMs;
  EXPECT_EQ(-2, p2p_register(context_, false, P2P_CONTROL_CHANNEL));
  EXPECT_EQ("no whole answer to the sign-in within 0.5 s", p2p_start_failure(context_));
  ASSERT_TRUE(server.waitForEnd(20s));
  EXPECT_EQ(1, server.endedByClient());
}

TEST_F(TrickledControlServer, TheSessionsStopEndsTheSignIn) {
  TrickleServer server(signInThenTrickle(false), kDripPeriod, kMaxDrips);
  use(server);
  asIfStarting();
  context_->request_limit_ms = kLongLimitMs;
  std::thread stopper = stopAtFirstDrip(server, context_->stopping);
  EXPECT_EQ(-2, p2p_register(context_, false, P2P_CONTROL_CHANNEL));
  stopper.join();
  EXPECT_EQ("stopped before its answer to the sign-in was whole", p2p_start_failure(context_));
  ASSERT_TRUE(server.waitForEnd(20s));
  EXPECT_EQ(1, server.endedByClient());
}

TEST_F(TrickledControlServer, ALaterRequestEndsAtTheLimitAndAtTheSessionsStop) {
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "at the limit");
    TrickleServer server(signInThenTrickle(true), kDripPeriod, kMaxDrips);
    use(server);
    context_->stopping = false;
    context_->request_limit_ms = stopped ? kLongLimitMs : kShortLimitMs;
    ASSERT_EQ(0, p2p_register(context_, false, P2P_CONTROL_CHANNEL));
    std::thread stopper;
    if (stopped) stopper = stopAtFirstDrip(server, context_->stopping);
    int status = 0;
    EXPECT_FALSE(p2p_raw_post(context_, "command=6", &status, P2P_CONTROL_CHANNEL));
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(stopped ? SOCK_STOPPED : SOCK_TIMEOUT, status);
    EXPECT_FALSE(context_->control_open);
    ASSERT_TRUE(server.waitForEnd(20s));
    EXPECT_EQ(1, server.endedByClient());
  }
}

// A stop's own unregister to a server that trickles ends within the stop's
// share (SOCK_AFTER_STOP_MS), far sooner than the owner's limit: the server
// sees the client close before its trickle runs out.
TEST_F(TrickledControlServer, TheStopsOwnUnregisterIsBoundedByTheStop) {
  TrickleServer server(signInThenTrickle(true), kDripPeriod, kMaxDrips);
  use(server);
  context_->request_limit_ms = kLongLimitMs;
  ASSERT_EQ(0, p2p_register(context_, false, P2P_CONTROL_CHANNEL));
  context_->stopping = true;
  p2p_close_channel(context_, P2P_CONTROL_CHANNEL);
  ASSERT_TRUE(server.waitForEnd(20s));
  EXPECT_EQ(1, server.endedByClient());
  EXPECT_EQ(0, server.endedByCap());
}

// The program's stop switch cannot be reset: it is tried in a child process.
// An exchange in flight and those that begin after it (the sign-out at the
// end of a stopped run) share SOCK_AFTER_STOP_MS: a whole answer still comes,
// and a trickle, long as its own limit is, ends as stopped.
int afterTheProgramsStop() {
  // The stop comes while a short answer is on its way: it still comes whole.
  TrickleServer answering(
      [](int, const std::string&) {
        return TrickleServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", "abc"};
      },
      kDripPeriod, 3);
  int sock = connectTo(answering);
  std::thread stopper([&answering] {
    if (answering.waitForFirstDrip(10s)) halvio::abortExchanges();
  });
  std::string body;
  const int answered = http_post(sock, "c", "/peer/request", "command=1", kLongLimitMs, nullptr, &body);
  stopper.join();
  sock_close(sock);
  if (!halvio::exchangesAborted()) return 2;
  if (answered != SOCK_OK || body != "abc") return 10 + answered;

  // A request after the stop (the sign-out) to a server that trickles ends
  // within the stop's share, as stopped, long as its own limit is.
  TrickleServer trickling(trickleFirst(kTrickledReplies[2]), kDripPeriod, kMaxDrips);
  sock = connectTo(trickling);
  const int bounded = http_post(sock, "c", "/peer/request", "command=12", kLongLimitMs, nullptr, nullptr);
  sock_close(sock);
  if (bounded != SOCK_STOPPED) return 30 + bounded;
  if (!trickling.waitForEnd(20s) || trickling.endedByClient() != 1) return 40;
  return 0;
}

TEST(TrickledControlReplyDeathTest, AfterTheProgramsStopAnAnswerOnItsWayComesAndATrickleEndsAsStopped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(afterTheProgramsStop()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
