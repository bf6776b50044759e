// The notification client against the line-server double with the
// notification numbers: login (61), keep-alive (62), notification (63), the
// server's end (64), a dropped connection, refused logins and the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "doubles/peernet/peernet_double.h"
#include "p2p/core/p2p_constants.h"
#include "p2p/notify/evmgr.h"
#include "p2p/util/p2p_log.h"
#include "p2p/p2p_test_support.h"

using halvio::test::kPasswordDigest;
using halvio::test::PeernetLineDouble;
using halvio::test::waitUntil;
using halvio::test::PeernetLineNumbers;

namespace {

struct Calls {
  std::atomic<int> check{0}, notification{0}, alive{0}, first_disconnect{0}, disconnect{0}, up{0}, end{0};
};

evmgr_ops countingOps() {
  evmgr_ops ops;
  ops.on_check = [](void* o) { ++static_cast<Calls*>(o)->check; };
  ops.on_notification = [](void* o) { ++static_cast<Calls*>(o)->notification; };
  ops.on_alive = [](void* o) { ++static_cast<Calls*>(o)->alive; };
  ops.on_first_disconnect = [](const char* text, void* o) {
    if (text != nullptr && *text == '\0') ++static_cast<Calls*>(o)->first_disconnect;
  };
  ops.on_disconnect = [](const char* text, void* o) {
    if (text != nullptr && *text == '\0') ++static_cast<Calls*>(o)->disconnect;
  };
  ops.on_channel_up = [](void* o) { ++static_cast<Calls*>(o)->up; };
  ops.on_server_end = [](void* o) { ++static_cast<Calls*>(o)->end; };
  return ops;
}

class EvmgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keep-alives go out often; the server, which always answers, is waited
    // for as long as a loaded machine needs (an answer later than the
    // keep-alive time would be taken for a silent server).
    p2p_timings& t = p2p_timing();
    t.ev_keepalive_ms = 150;
    t.ev_answer_ms = 60000;
    t.ev_login_wait_ms = 10000;
    t.ev_reconnect_ms = 150;
    set_debug("debug", 0);
    previous_sink_ = log_set_sink([this](int, const std::string& text) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      log_ += text;
    });
    ops_ = countingOps();
    manager_ = evmgr_new();
    ASSERT_EQ(0, evmgr_init(manager_, &ops_, &calls_));
    ASSERT_EQ(0, evmgr_set_host(manager_, "127.0.0.1"));
    ASSERT_EQ(0, evmgr_set_port(manager_, server_.port()));
  }
  void TearDown() override {
    evmgr_free(manager_);
    log_set_sink(previous_sink_);
    set_debug("debug", 5);
    p2p_timings& t = p2p_timing();
    t.ev_keepalive_ms = 20000;
    t.ev_answer_ms = 10000;
    t.ev_login_wait_ms = 3000;
    t.ev_reconnect_ms = 20000;
  }
  std::string log() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_;
  }

  PeernetLineDouble server_{PeernetLineNumbers{61, 62, 63, 64, "notification"}};
  evmgr_ops ops_;
  Calls calls_;
  evmgr* manager_ = nullptr;
  p2p_log_sink previous_sink_;
  std::mutex log_mutex_;
  std::string log_;
};

TEST(EvmgrSetup, InitWritesTheNotificationChannel) {
  evmgr* e = evmgr_new();
  EXPECT_EQ(-1, evmgr_set_port(e, 443)) << "no channel before init";
  EXPECT_EQ(-1, evmgr_start(e, "u", "p"));
  ASSERT_EQ(0, evmgr_init(e, nullptr, nullptr));
  EXPECT_EQ(-1, evmgr_init(e, nullptr, nullptr));
  ASSERT_NE(nullptr, e->client);
  EXPECT_EQ(e, e->client->owner);
  EXPECT_EQ(EVMGR_DEFAULT_PORT, e->client->port);
  const int expected[4] = {61, 62, 63, 64};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(expected[i], e->client->commands[i]);
  EXPECT_EQ("notification", e->client->key);
  EXPECT_TRUE(e->client->host.empty()) << "the process-wide event host unless set";
  EXPECT_EQ(0, evmgr_set_host(e, "notify.example"));
  EXPECT_EQ(0, evmgr_set_port(e, 443));
  EXPECT_EQ("notify.example", e->client->host);
  EXPECT_EQ(443, e->client->port);
  evmgr_free(e);
  evmgr_free(nullptr);
}

TEST_F(EvmgrTest, LogsInKeepsAliveCallsBackAndStopsWithoutWaitingForAnAnswer) {
  ASSERT_EQ(0, evmgr_start(manager_, "node_1", kPasswordDigest));
  ASSERT_TRUE(waitUntil([&] { return calls_.up == 1; }, 10000));
  EXPECT_TRUE(manager_->connected);
  const auto login = server_.lines().at(0);
  EXPECT_EQ("61", login.at("command"));
  EXPECT_EQ("node_1", login.at("username"));
  EXPECT_EQ(kPasswordDigest, login.at("password"));
  EXPECT_EQ(0u, login.count("register"));
  // The first check runs on the manager's own thread, which may come to it
  // after the channel's thread has announced the channel.
  EXPECT_TRUE(waitUntil([&] { return calls_.check >= 1; }, 10000)) << "one check at start";

  ASSERT_TRUE(server_.waitForCount(NOTIFY_KEEPALIVE, 2, 10000));
  const auto lines = server_.lines();
  for (const auto& line : lines) {
    if (line.at("command") != "62") continue;
    EXPECT_EQ("node_1", line.at("username"));
    EXPECT_EQ(0u, line.count("password"));
  }
  EXPECT_TRUE(waitUntil([&] { return calls_.alive >= 1; }, 10000));

  // A notification ends the 10-s wait at once and leads to one check.
  const int checks = calls_.check;
  const auto sent = std::chrono::steady_clock::now();
  server_.sendEvents();
  ASSERT_TRUE(waitUntil([&] { return calls_.check == checks + 1; }, 10000));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5)) << "not at the end of the 10-s wait";
  EXPECT_EQ(1, calls_.notification);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(checks + 1, calls_.check) << "connected and nothing pending: no further check";

  const auto began = std::chrono::steady_clock::now();
  evmgr_stop(manager_);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << "the answer time is a minute";
  EXPECT_TRUE(server_.waitForCount(NOTIFY_END, 1, 10000)) << "a logged-in channel says goodbye";
  EXPECT_TRUE(manager_->user.empty());
  EXPECT_TRUE(manager_->password.empty());
  EXPECT_EQ(1, server_.connectionsAccepted());

  const std::string text = log();
  EXPECT_EQ(std::string::npos, text.find(kPasswordDigest)) << text;
}

TEST_F(EvmgrTest, ReconnectsAfterTheServerDropsIt) {
  ASSERT_EQ(0, evmgr_start(manager_, "node_1", kPasswordDigest));
  ASSERT_TRUE(waitUntil([&] { return calls_.up == 1; }, 10000));
  server_.dropConnections();
  ASSERT_TRUE(waitUntil([&] { return calls_.up == 2; }, 10000));
  // The channel may report the same drop more than once; only the first
  // report after a login is a first disconnect.
  EXPECT_EQ(1, calls_.first_disconnect);
  EXPECT_EQ(2, server_.connectionsAccepted());
  EXPECT_EQ(2, server_.count(NOTIFY_LOGIN));
  // The new login starts a new count: the next drop is a first one again.
  server_.dropConnections();
  ASSERT_TRUE(waitUntil([&] { return calls_.up == 3; }, 10000));
  EXPECT_EQ(2, calls_.first_disconnect);
  EXPECT_EQ(std::string::npos, log().find(kPasswordDigest));
}

TEST_F(EvmgrTest, RefusedLoginsGiveOneFirstDisconnectThenFurtherOnesAndChecks) {
  server_.setLoginValue("0");
  manager_->check_step_ms = 10;
  manager_->check_steps = 5;  // a check at most every 50 ms while down
  ASSERT_EQ(0, evmgr_start(manager_, "node_1", kPasswordDigest));
  ASSERT_TRUE(waitUntil([&] { return calls_.disconnect >= 2; }, 10000));
  EXPECT_EQ(1, calls_.first_disconnect);
  EXPECT_EQ(0, calls_.up);
  EXPECT_FALSE(manager_->connected);
  EXPECT_GE(calls_.check, 3) << "the owner is asked to check while the channel is down";
  // The server accepts again: the channel comes up and checks stop.
  server_.setLoginValue("1");
  ASSERT_TRUE(waitUntil([&] { return calls_.up == 1; }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int checks = calls_.check;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(checks, calls_.check);
}

TEST_F(EvmgrTest, ServerEndEndsBothThreadsAndStopReturnsAtOnce) {
  ASSERT_EQ(0, evmgr_start(manager_, "node_1", kPasswordDigest));
  ASSERT_TRUE(waitUntil([&] { return calls_.up == 1; }, 10000));
  server_.sendEnd();
  ASSERT_TRUE(waitUntil([&] { return calls_.end == 1; }, 10000));
  EXPECT_TRUE(manager_->stop);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(1, server_.connectionsAccepted()) << "no reconnect after the end command";
  const auto began = std::chrono::steady_clock::now();
  evmgr_stop(manager_);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2)) << "both threads had ended";
}

}  // namespace
