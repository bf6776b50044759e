// The event-channel client against the line-server double: login, keep-alive,
// notices, a silent server, refused logins, the end command and the stop; the
// same client with the notification numbers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "doubles/peernet/peernet_double.h"
#include "doubles/support/trickle_server.h"
#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_evclient.h"
#include "p2p/core/p2p_params.h"
#include "p2p/p2p_test_support.h"
#include "p2p/util/sock.h"
#include "peers/silent_port.h"
#include "support/netns.h"

using halvio::test::PeernetFields;
using halvio::test::PeernetLineDouble;
using halvio::test::waitUntil;
using halvio::test::PeernetLineNumbers;

namespace {

struct Counters {
  std::atomic<int> login{0}, keepalive{0}, logout{0}, events{0}, end{0};
};

class EvclientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keep-alives go out often; a server that answers is waited for as long
    // as a loaded machine needs (an answer late by more than the keep-alive
    // time would be taken for a silent server). The cases about silence
    // shorten the waits: quiet().
    p2p_timings& t = p2p_timing();
    t.ev_keepalive_ms = 150;
    t.ev_answer_ms = 60000;
    t.ev_login_wait_ms = 10000;
    t.ev_reconnect_ms = 400;
    p2p_set_param_str("event_host", "127.0.0.1");
    p2p_set_param_int("event_port", server_.port());
    client_ = p2p_evclient_new();
    client_->owner = &counters_;
    client_->on_login = [](p2p_evclient* c) { ++static_cast<Counters*>(c->owner)->login; };
    client_->on_keepalive = [](p2p_evclient* c) { ++static_cast<Counters*>(c->owner)->keepalive; };
    client_->on_logout = [](p2p_evclient* c) { ++static_cast<Counters*>(c->owner)->logout; };
    client_->on_events = [](p2p_evclient* c) { ++static_cast<Counters*>(c->owner)->events; };
    client_->on_end = [](p2p_evclient* c) { ++static_cast<Counters*>(c->owner)->end; };
  }
  void TearDown() override {
    p2p_evclient_free(client_);
    p2p_params_defaults();
    p2p_timings& t = p2p_timing();
    t.ev_keepalive_ms = 20000;
    t.ev_answer_ms = 10000;
    t.ev_login_wait_ms = 3000;
    t.ev_reconnect_ms = 20000;
  }

  // A keep-alive unanswered for 100 ms, a login for 200 ms: the server is
  // silent.
  static void quiet() {
    p2p_timing().ev_answer_ms = 100;
    p2p_timing().ev_login_wait_ms = 200;
  }

  PeernetLineDouble server_;
  p2p_evclient* client_ = nullptr;
  Counters counters_;
};

TEST_F(EvclientTest, LogsInKeepsAliveAndStopsWithoutWaitingForAnAnswer) {
  ASSERT_EQ(0, p2p_evclient_start(client_, "alice", nullptr, "reg-1"));
  ASSERT_TRUE(waitUntil([&] { return counters_.login == 1; }, 10000));
  const PeernetFields login = server_.lines().at(0);
  EXPECT_EQ("31", login.at("command"));
  EXPECT_EQ("alice", login.at("username"));
  EXPECT_EQ("reg-1", login.at("register"));
  EXPECT_EQ(0u, login.count("password")) << "the registration string stands for the password";

  // Keep-alives are answered: the client stays on its first connection.
  ASSERT_TRUE(server_.waitForCount(EV_KEEPALIVE, 3, 10000));
  EXPECT_TRUE(waitUntil([&] { return counters_.keepalive >= 2; }, 10000));
  server_.sendEvents();
  EXPECT_TRUE(waitUntil([&] { return counters_.events == 1; }, 10000));
  EXPECT_EQ(1, server_.connectionsAccepted());
  EXPECT_EQ(1, counters_.login);
  EXPECT_EQ(0, counters_.logout);

  const auto began = std::chrono::steady_clock::now();
  p2p_evclient_stop(client_);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << "the answer time is a minute";
  EXPECT_TRUE(server_.waitForCount(EV_END, 1, 10000)) << "one end line goes out while logged in";
  EXPECT_EQ(1, server_.count(EV_END));
  EXPECT_EQ(1, counters_.logout);
  EXPECT_TRUE(client_->user.empty());
  EXPECT_TRUE(client_->host.empty());
  EXPECT_EQ(server_.port(), client_->port) << "the port stays";
}

TEST_F(EvclientTest, SilentServerIsNoticedAndReconnected) {
  quiet();
  ASSERT_EQ(0, p2p_evclient_start(client_, "alice", "digest", nullptr));
  ASSERT_TRUE(waitUntil([&] { return counters_.login == 1; }, 10000));
  EXPECT_EQ("digest", server_.lines().at(0).at("password"));
  server_.setSilentKeepalive(true);
  // After a keep-alive with no line within the answer time, the client logs
  // out and logs in again at once (no reconnect pause).
  ASSERT_TRUE(waitUntil([&] { return counters_.login >= 2; }, 10000));
  EXPECT_GE(counters_.logout, 1);
  EXPECT_GE(server_.connectionsAccepted(), 2);
}

TEST_F(EvclientTest, RefusedOrUnansweredLoginWaitsThenRetries) {
  quiet();
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "refused");
    PeernetLineDouble server;
    if (silent) {
      server.setSilentLogin(true);
    } else {
      server.setLoginValue("0");
    }
    p2p_evclient_set_int(client_, "port_evmgr", server.port());
    const int logouts = counters_.logout;
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(0, p2p_evclient_start(client_, "alice", "digest", nullptr));
    ASSERT_TRUE(waitUntil([&] { return server.connectionsAccepted() >= 2; }, 10000));
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(400)) << "the reconnect pause";
    EXPECT_GT(counters_.logout, logouts);
    EXPECT_EQ(0, counters_.login);
    p2p_evclient_stop(client_);
    EXPECT_EQ(0, server.count(EV_END)) << "never logged in: no end line";
  }
}

TEST_F(EvclientTest, StopEndsAConnectToAServerThatDoesNotAnswer) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();  // the silent port's packet socket
  halvio::test::SilentPort silent;
  p2p_evclient_set_int(client_, "port_evmgr", silent.port());
  // Far beyond any test: only the stop can end the connect.
  const int saved = sock_connect_timeout();
  sock_set_connect_timeout(600000);
  ASSERT_EQ(0, p2p_evclient_start(client_, "alice", "digest", nullptr));
  const bool connecting = silent.waitForSyn();
  p2p_evclient_stop(client_);  // returns once the thread has ended
  sock_set_connect_timeout(saved);
  EXPECT_TRUE(connecting) << "no SYN went out";
  EXPECT_FALSE(client_->thread.joinable());
  EXPECT_EQ(0, counters_.login);
}

// A server that sends its lines a byte at a time, slower than the client's
// read step: the login answer and the events notice still count, the parts
// of a line kept until its line feed; a login answer that never ends fails
// the login at the answer wait, long as the server goes on.
TEST_F(EvclientTest, LinesThatComeInPartsAreKeptAndALoginAnswerHasItsWholeWait) {
  using halvio::test::TrickleServer;
  struct EventsSeen {
    std::promise<void> events;
  } seen;
  client_->owner = &seen;
  client_->on_login = nullptr;
  client_->on_keepalive = nullptr;
  client_->on_logout = nullptr;
  client_->on_events = [](p2p_evclient* c) {
    try {
      static_cast<EventsSeen*>(c->owner)->events.set_value();
    } catch (const std::future_error&) {
      // a later notice
    }
  };
  {
    TrickleServer server([](int, const std::string&) { return TrickleServer::Reply{"", "event=1\r\ncommand=33\r\n"}; },
                         std::chrono::milliseconds(50), 400, false);
    p2p_evclient_set_int(client_, "port_evmgr", server.port());
    ASSERT_EQ(0, p2p_evclient_start(client_, "alice", nullptr, "reg"));
    EXPECT_EQ(std::future_status::ready, seen.events.get_future().wait_for(std::chrono::seconds(20)));
    p2p_evclient_stop(client_);
  }
  {
    // The login answer, a byte each 50 ms, never ends; its wait is 300 ms.
    p2p_timing().ev_login_wait_ms = 300;
    p2p_timing().ev_reconnect_ms = 60000;
    TrickleServer server([](int, const std::string&) { return TrickleServer::Reply{"event=", "1"}; },
                         std::chrono::milliseconds(50), 400, false);
    p2p_evclient_set_int(client_, "port_evmgr", server.port());
    ASSERT_EQ(0, p2p_evclient_start(client_, "alice", nullptr, "reg"));
    ASSERT_TRUE(server.waitForEnd(std::chrono::seconds(30)));
    EXPECT_EQ(1, server.endedByClient()) << "the client gave the login up";
    EXPECT_EQ(0, server.endedByCap());
    EXPECT_FALSE(client_->logged_in);
    p2p_evclient_stop(client_);
  }
}

TEST_F(EvclientTest, EndCommandEndsTheThread) {
  ASSERT_EQ(0, p2p_evclient_start(client_, "alice", nullptr, "reg"));
  ASSERT_TRUE(waitUntil([&] { return counters_.login == 1; }, 10000));
  server_.sendEnd();
  ASSERT_TRUE(waitUntil([&] { return counters_.end == 1; }, 10000));
  ASSERT_TRUE(server_.waitForCount(EV_END, 1, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(1, server_.connectionsAccepted()) << "no reconnect after the end command";
  p2p_evclient_stop(client_);
  // Started again by the next start only.
  ASSERT_EQ(0, p2p_evclient_start(client_, "alice", nullptr, "reg"));
  EXPECT_TRUE(waitUntil([&] { return counters_.login == 2; }, 10000));
}

TEST_F(EvclientTest, NotificationNumbersWithTheSameClient) {
  PeernetLineDouble server(PeernetLineNumbers{61, 62, 63, 64, "notification"});
  client_->commands[0] = NOTIFY_LOGIN;
  client_->commands[1] = NOTIFY_KEEPALIVE;
  client_->commands[2] = NOTIFY_EVENTS;
  client_->commands[3] = NOTIFY_END;
  client_->key = "notification";
  p2p_evclient_set_str(client_, "server_evmgr", "127.0.0.1");
  p2p_evclient_set_int(client_, "port_evmgr", server.port());
  ASSERT_EQ(0, p2p_evclient_start(client_, "alice", nullptr, "reg"));
  ASSERT_TRUE(waitUntil([&] { return counters_.login == 1; }, 10000));
  ASSERT_TRUE(server.waitForCount(NOTIFY_KEEPALIVE, 2, 10000));
  server.sendEvents();
  EXPECT_TRUE(waitUntil([&] { return counters_.events == 1; }, 10000));
  p2p_evclient_stop(client_);
  EXPECT_TRUE(server.waitForCount(NOTIFY_END, 1, 10000));
  EXPECT_EQ(0, server_.connectionsAccepted()) << "the process-wide event server was never used";
}

TEST_F(EvclientTest, PortIsKeptAndHostIsTakenAtStart) {
  ASSERT_EQ(0, p2p_evclient_start(client_, "alice", nullptr, "reg"));
  ASSERT_TRUE(waitUntil([&] { return counters_.login == 1; }, 10000));
  p2p_evclient_stop(client_);
  PeernetLineDouble other;
  p2p_set_param_int("event_port", other.port());
  ASSERT_EQ(0, p2p_evclient_start(client_, "alice", nullptr, "reg"));
  ASSERT_TRUE(waitUntil([&] { return counters_.login == 2; }, 10000));
  EXPECT_EQ(2, server_.connectionsAccepted());
  EXPECT_EQ(0, other.connectionsAccepted());
  p2p_evclient_stop(client_);
  // A changed host is taken at the next start: an unknown one fails the login.
  p2p_set_param_str("event_host", "no-such-host.invalid");
  ASSERT_EQ(0, p2p_evclient_start(client_, "alice", nullptr, "reg"));
  EXPECT_TRUE(waitUntil([&] { return counters_.logout >= 3; }, 10000));
  EXPECT_EQ(2, counters_.login);
}

TEST(EvclientLines, BuiltAndRead) {
  p2p_evclient* client = p2p_evclient_new();
  client->user = "al ice";
  client->password = "pw&=";
  EXPECT_EQ("command=31&username=al+ice&password=pw%26%3D", p2p_evclient_line(client, 31));
  EXPECT_EQ("command=32&username=al+ice", p2p_evclient_line(client, 32));
  client->register_string = "r/1";
  EXPECT_EQ("command=31&username=al+ice&register=r%2F1", p2p_evclient_line(client, 31));
  client->register_string = std::string(600, 'r');
  EXPECT_EQ("", p2p_evclient_line(client, 31)) << "a line past 512 bytes is not sent";

  struct Case {
    const char* line;
    bool accepted;
  };
  const Case cases[] = {{"event=1", true},   {"event=1\r", true}, {"command=31&event=1", true},
                        {"event=0", false},  {"event=", false},   {"other=1", false},
                        {"event=11", false}, {"", false},         {"event=x1", false}};
  for (const auto& c : cases) EXPECT_EQ(c.accepted, p2p_evclient_login_accepted(client, c.line)) << c.line;
  EXPECT_EQ(33, p2p_evclient_line_command("command=33"));
  EXPECT_EQ(-1, p2p_evclient_line_command("commands=33"));
  EXPECT_EQ(-1, p2p_evclient_line_command("command=99999999999"));
  p2p_evclient_free(client);
}

}  // namespace
