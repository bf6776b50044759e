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
#include <mutex>
#include <thread>
#include <vector>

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

// The session start against a control server that answers some commands
// at once, some slowly but whole and some a byte at a time: the sign-in
// (registration, the event channel's, the tunnel address, and every
// re-register and retry among them) is one exchange with one limit, and the
// cause it fails with is the one that happened.
class TrickledSignIn : public TrickledControlServer {
 protected:
  enum class Answer { kAtOnce, kSlowButWhole, kTrickled };
  struct Case {
    const char* name;
    Answer registration, event_channel, tunnel_address, re_register;
    std::vector<int> commands;  // what the server is sent, in order
    const char* cause;
  };
  // The command of a request ("command=N&...").
  static int commandOf(const std::string& request) {
    const std::size_t at = request.find("command=");
    return at == std::string::npos ? -1 : std::atoi(request.c_str() + at + 8);
  }
  static TrickleServer::Reply reply(Answer answer, const std::string& body) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    switch (answer) {
      case Answer::kAtOnce:
        return {head + body, ""};
      case Answer::kSlowButWhole: {
        // 13 bytes of 50 ms: 0.6 s, more than half the limit ("&" ends the
        // fields read).
        const std::string padded = body + std::string(body.size() < 13 ? 13 - body.size() : 0, '&');
        return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(padded.size()) + "\r\n\r\n", padded,
                true};
      }
      case Answer::kTrickled:
        break;
    }
    return {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "x"};
  }
  TrickleServer::Plan plan(const Case& c) {
    return [this, c](int, const std::string& request) {
      const int command = commandOf(request);
      int eleven = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(command);
        for (int seen : commands_) eleven += seen == 11 ? 1 : 0;
      }
      switch (command) {
        case 1:
          return reply(c.registration, "register=r-1");
        case 11:
          return reply(eleven == 1 ? c.event_channel : c.re_register, "ok=1");
        case 6:
          return reply(c.tunnel_address, "ip=5.6.7.8&mask=255.0.0.0");
        default:
          return reply(Answer::kAtOnce, "");
      }
    };
  }
  std::vector<int> commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  std::mutex mutex_;
  std::vector<int> commands_;
};

// The commands after the failing one are the failed start's sign-out: the
// node registered, so it unregisters (12), on the control connection the
// start still has, or on a new one where the failure cut that connection
// (the registration alone, no re-register). No retry of the sign-in's own
// comes after its limit.
TEST_F(TrickledSignIn, TheWholeSignInEndsAtOneLimitWithTheCauseThatHappened) {
  constexpr int kLimitMs = 1000;
  const Case cases[] = {
      {"tunnel address trickled", Answer::kAtOnce, Answer::kAtOnce, Answer::kTrickled, Answer::kAtOnce,
       {1, 11, 6, 12}, "no whole answer to the request for its tunnel address within 1 s"},
      {"tunnel address and the re-register trickled", Answer::kAtOnce, Answer::kAtOnce, Answer::kTrickled,
       Answer::kTrickled, {1, 11, 6, 12}, "no whole answer to the request for its tunnel address within 1 s"},
      // Each answer within the limit, together past it.
      {"each answer slow but whole", Answer::kSlowButWhole, Answer::kSlowButWhole, Answer::kAtOnce,
       Answer::kAtOnce, {1, 11, 12}, "no whole answer to the sign-in within 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.clear();
    }
    TrickleServer server(plan(c), kDripPeriod, kMaxDrips);
    use(server);
    context_->request_limit_ms = kLimitMs;
    const int started = p2p_start(context_, "alice", "secret", nullptr, nullptr, nullptr, nullptr);
    if (started == 0) p2p_stop(context_);
    EXPECT_GT(0, started);
    EXPECT_EQ(c.cause, p2p_start_failure(context_));
    EXPECT_EQ(c.commands, commands());
    ASSERT_TRUE(server.waitForEnd(20s));
    EXPECT_EQ(0, server.endedByCap());
  }
}

// The sign-in through an HTTP proxy that does not set the tunnel up: the
// failure says why, whichever way the handshake ended (its deadline among
// them, where errno used to be left at 0 and read "(Success)").
TEST_F(TrickledControlServer, AProxyThatSetsNoTunnelUpIsNamedByItsCause) {
  struct Case {
    const char* name;
    TrickleServer::Reply reply;
    const char* cause;
  };
  const Case cases[] = {
      {"trickled past the limit", {"", "HTTP/1.0 200 OK\r\nX-Pad: " + std::string(400, 'a')}, "no answer (time-out)"},
      {"refused", {"HTTP/1.0 403 Forbidden\r\n\r\n", ""}, "connection refused"},
      {"closed", {"", ""}, "the connection was closed before it was set up"},
      {"not HTTP", {"SSH-2.0-OpenSSH\r\n", ""}, "the proxy's answer is not its protocol's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrickleServer proxy([&c](int, const std::string&) { return c.reply; }, kDripPeriod, kMaxDrips, false);
    proxy_settings* settings = proxy_init();
    proxy_set_str(settings, "proxy_host", "127.0.0.1");
    proxy_set_int(settings, "proxy_port", proxy.port());
    proxy_set_int(settings, "proxy_type", PROXY_HTTP_CONNECT);
    proxy_set_in_use(true);
    p2p_set_param_str("peer_host", "127.0.0.1");
    p2p_set_param_int("peer_port", 9);
    asIfStarting();
    {
      std::lock_guard<std::mutex> lock(context_->failure_lock);
      context_->starting_noted = false;
    }
    context_->request_limit_ms = kShortLimitMs;
    const int registered = p2p_register(context_, false, P2P_CONTROL_CHANNEL);
    proxy_set_in_use(false);
    proxy_cleanup();
    EXPECT_EQ(-1, registered);
    EXPECT_EQ(c.cause, p2p_start_failure(context_));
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
