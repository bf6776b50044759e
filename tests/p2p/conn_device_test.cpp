// Peer connections end to end against the peer-network double's signalling
// and its scripted far end ("the device"): the tries in order, the server's
// refusals, links that fall through to the relay over TCP and UDP, opens from
// both ends at once, and open/close cycles. Commands reach this end through
// its event poll, as in a session.
#include "p2p/conn_test_support.h"

#include <set>
#include <sstream>
#include <string>

using namespace halvio::test;

namespace {

class ConnDeviceTest : public ConnFixture {
 protected:
  void SetUp() override {
    ConnFixture::SetUp();
    p2p_timings& t = p2p_timing();
    t.accept_ready_ms = 3000;
    t.connect_ready_ms = 3000;
    poller_ = std::thread([this] {
      while (!stop_) {
        if (std::optional<std::string> answer = p2p_poll_events(context_)) p2p_dispatch_answer(context_, *answer);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    poller_.join();
    ConnFixture::TearDown();
  }
  // This end's connect requests and accepts as the server saw them.
  std::vector<PeernetControlDouble::Try> ours(int command) const {
    std::vector<PeernetControlDouble::Try> out;
    for (const auto& entry : server_.tries(kUser))
      if (entry.command == command) out.push_back(entry);
    return out;
  }
  void noReverse() { p2p_set_ctx_param_int(context_, "connection_reverse", 0); }
  // The device's links that came up and were not closed or ended since.
  int linksInService() const {
    std::set<std::string> up;
    for (const std::string& event : device_.events()) {
      std::istringstream words(event);
      std::string first, second, connection;
      words >> first >> second;
      if (first == "link" && second == "up" && words >> connection) up.insert(connection);
      if (first == "closed" || first == "ended") up.erase(second);
    }
    return static_cast<int>(up.size());
  }
  std::size_t connectionsHere() const {
    std::lock_guard<std::recursive_mutex> lock(context_->conn_lock);
    return context_->conns.size();
  }
  // Waits for one link in service at the device and one connection here.
  ::testing::AssertionResult oneConnectionAtBothEnds() {
    if (waitFor([&] { return linksInService() == 1 && connectionsHere() == 1; }, 8000))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << linksInService() << " links in service at the device, "
                                         << connectionsHere() << " connections here";
  }
  bool waitFor(const std::function<bool()>& done, int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  PeernetDevice& device_ = server_.addDevice(kPeer);
  std::atomic<bool> stop_{false};
  std::thread poller_;
};

// Holds the answer to the peer's request until the test lets it go, as a
// slow listener would, then answers it; the answer's result is kept.
struct HeldIncoming {
  std::mutex mutex;
  std::condition_variable changed;
  bool seen = false, released = false, answered = false;
  int result = 0;

  bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, done);
  }
  // Lets the answer go; true once it has been given (at once when the
  // request never came).
  bool release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    changed.notify_all();
    return waitUntil([&] { return !seen || answered; }, std::chrono::seconds(30));
  }
};

const p2p_app_ops kHoldingOps = [] {
  p2p_app_ops ops;
  ops.on_incoming_open = [](const char* peer, const char* spec, int, const char*, p2p_context* context,
                            void* owner) {
    auto* held = static_cast<HeldIncoming*>(owner);
    {
      std::unique_lock<std::mutex> lock(held->mutex);
      held->seen = true;
      held->changed.notify_all();
      held->changed.wait_for(lock, std::chrono::seconds(30), [&] { return held->released; });
    }
    const int result = p2p_open_response(context, peer, spec, nullptr, nullptr, nullptr);
    std::lock_guard<std::mutex> lock(held->mutex);
    held->result = result;
    held->answered = true;
    held->changed.notify_all();
  };
  return ops;
}();

struct DeviceFamilyCase {
  const char* name;
  int family;
  std::vector<int> tries;
  std::vector<int> transports;
  std::vector<bool> relayed;
};

class ConnDeviceTriesTest : public ConnDeviceTest, public ::testing::WithParamInterface<DeviceFamilyCase> {};

// The device answers every request with a connect error: each try ends and
// the next follows, in the order of the family.
TEST_P(ConnDeviceTriesTest, EveryTryInOrderWithItsDirectionAndTransport) {
  const DeviceFamilyCase& c = GetParam();
  device_.replyConnectError("1");
  EXPECT_EQ(-200, p2p_open(context_, kPeer, nullptr, c.family, nullptr, nullptr, nullptr));
  const auto tries = ours(2);
  ASSERT_EQ(c.tries.size(), tries.size());
  for (std::size_t i = 0; i < tries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c.tries[i], tries[i].conn_try);
    EXPECT_EQ(0, tries[i].conn_dir);
    EXPECT_EQ(c.transports[i], tries[i].transport);
    EXPECT_EQ(c.relayed[i], tries[i].relayed);
    EXPECT_EQ(c.tries[i] == 2, tries[i].direct);
  }
  EXPECT_TRUE(ours(19).empty());  // the device never asked for the reverse
}

INSTANTIATE_TEST_SUITE_P(
    Families, ConnDeviceTriesTest,
    ::testing::Values(
        DeviceFamilyCase{"family2", 2, {1, 2, 4, 6, 7}, {1, 0, 1, 1, 0}, {false, false, true, true, true}},
        DeviceFamilyCase{"family1", 1, {0, 2, 3, 5, 7}, {0, 0, 0, 0, 0}, {false, false, false, true, true}}),
    [](const ::testing::TestParamInfo<DeviceFamilyCase>& p) { return std::string(p.param.name); });

TEST_F(ConnDeviceTest, ConnectionErrorOneRefusesTheOpen) {
  device_.replyConnectionError("1");
  EXPECT_EQ(-51, p2p_open(context_, kPeer, nullptr, 2, nullptr, nullptr, nullptr));
  EXPECT_EQ(1u, ours(2).size());
}

TEST_F(ConnDeviceTest, BusyDeviceEndsTheOpenWithMinus114) {
  noReverse();
  p2p_set_ctx_param_int(context_, "connection_try_mask", 0x7F);
  device_.replyBusy();
  EXPECT_EQ(-114, p2p_open(context_, kPeer, nullptr, 1, nullptr, nullptr, nullptr));
  EXPECT_EQ(11u, ours(2).size());
}

TEST_F(ConnDeviceTest, DirectTcpTriesRefusedThenTheRelayCarriesTcp) {
  noReverse();
  device_.refuseDirectTcp();
  p2p_conn_info info{};
  EXPECT_EQ(1, p2p_open(context_, kPeer, nullptr, 1, nullptr, nullptr, &info));
  const auto tries = ours(2);
  ASSERT_EQ(4u, tries.size());
  EXPECT_EQ(0, tries[0].conn_try);
  EXPECT_EQ(2, tries[1].conn_try);
  EXPECT_EQ(3, tries[2].conn_try);
  EXPECT_EQ(5, tries[3].conn_try);
  EXPECT_EQ(5, info.conn_try);
  EXPECT_EQ(5, info.method);
  EXPECT_STREQ("5.0.0.2", info.peer_ip);
  EXPECT_TRUE(server_.relay().waitForPairs(1, 3000));  // the device may join the relay after this end's open
  const SeenLink link = links_.links().back();
  EXPECT_EQ(P2P_TCP, link.transport);
  EXPECT_EQ(server_.relay().address(), link.addr);
  EXPECT_TRUE(device_.waitForLinks(1, 3000));
  char ip[16];
  ASSERT_EQ(0, p2p_get_peer_ip(context_, kPeer, ip, sizeof ip));
  EXPECT_STREQ("5.0.0.2", ip);
}

TEST_F(ConnDeviceTest, UnrelayedTriesFailThenTheRelayCarriesUdp) {
  noReverse();
  device_.acceptOnlyRelayed();
  p2p_conn_info info{};
  EXPECT_EQ(1, p2p_open(context_, kPeer, nullptr, 2, nullptr, nullptr, &info));
  const auto tries = ours(2);
  ASSERT_EQ(3u, tries.size());
  EXPECT_EQ(1, tries[0].conn_try);
  EXPECT_EQ(2, tries[1].conn_try);
  EXPECT_EQ(4, tries[2].conn_try);
  EXPECT_EQ(1, info.conn_type);
  EXPECT_EQ(4, info.method);
  const SeenLink link = links_.links().back();
  EXPECT_EQ(P2P_UDP, link.transport);
  EXPECT_EQ(0, link.link_role);
  EXPECT_GE(server_.relay().pairsJoined(), 1);
}

// A UDP internet try: the three 0xFF bytes reach the device, then the probes.
TEST_F(ConnDeviceTest, UdpInternetTryPunchesThroughAndConnects) {
  noReverse();
  p2p_set_ctx_param_int(context_, "connection_try_mask", 0xFD);  // try 1
  p2p_conn_info info{};
  EXPECT_EQ(0, p2p_open(context_, kPeer, nullptr, 2, nullptr, nullptr, &info));
  EXPECT_EQ(1, info.conn_type);
  EXPECT_EQ(1, info.method);
  EXPECT_TRUE(device_.waitForEvent("punched", 3000));
  EXPECT_TRUE(device_.waitForLinks(1, 3000));
  EXPECT_EQ(P2P_UDP, links_.links().at(0).transport);
  EXPECT_EQ(device_.address(), links_.links().at(0).addr);
}

// Both ends open at the same moment: one connection results.
TEST_F(ConnDeviceTest, SimultaneousOpensResolveToOneConnection) {
  noReverse();
  p2p_set_ctx_param_int(context_, "connection_try_mask", 0xFE);  // try 0, TCP
  std::future<int> open = openAsync(1);
  device_.open(kUser, 0, 0);
  ASSERT_TRUE(waitFor(
      [&] {
        char ip[16];
        return p2p_get_peer_ip(context_, kPeer, ip, sizeof ip) == 0 && device_.linksUp() >= 1;
      },
      8000));
  open.get();
  // Each end may have a link up before it learns of the other's open; the
  // loser's link is then closed, and one connection is left at both ends.
  EXPECT_TRUE(oneConnectionAtBothEnds());
}

// The device's request is accepted here before an open of ours begins, but
// answered only after ours has been sent: ours, numbered after the device's,
// keeps the connection (as the server and the device decide), and the late
// answer gives way instead of closing it.
TEST_F(ConnDeviceTest, AnOpenOfOursBegunWhileThePeersRequestWaitsKeepsTheConnection) {
  noReverse();
  p2p_set_ctx_param_int(context_, "connection_try_mask", 0xFE);  // try 0, TCP
  HeldIncoming held;
  context_->app_owner = &held;
  context_->app_ops = &kHoldingOps;
  // Whatever ends the case, the held answer goes before held does.
  struct Release {
    p2p_context* context;
    HeldIncoming& held;
    ~Release() {
      context->app_ops = nullptr;
      held.release();
    }
  } release{context_, held};
  device_.open(kUser, 0, 0);
  ASSERT_TRUE(held.waitUntil([&] { return held.seen; }, std::chrono::seconds(10)));
  std::future<int> open = openAsync(1);
  const auto ourOpenNumbered = [&] {
    std::lock_guard<std::recursive_mutex> lock(context_->conn_lock);
    for (p2pconn* record : context_->conns) {
      std::lock_guard<std::recursive_mutex> status(record->status_lock);
      if (record->peer == kPeer && !record->nconn.empty()) return true;
    }
    return false;
  };
  const bool numbered = waitFor(ourOpenNumbered, 10000);
  ASSERT_TRUE(held.release());
  ASSERT_TRUE(numbered);
  EXPECT_GE(open.get(), 0) << "our open was closed";
  EXPECT_EQ(-1, held.result) << "the late answer to the device's request went ahead";
  EXPECT_TRUE(oneConnectionAtBothEnds());
}

TEST_F(ConnDeviceTest, FiftyOpenCloseCyclesLeaveTheSameThreadCount) {
  noReverse();
  p2p_set_ctx_param_int(context_, "connection_try_mask", 0xFE);
  // One cycle first: the channels and the double's own threads are then up.
  ASSERT_EQ(0, p2p_open(context_, kPeer, nullptr, 1, nullptr, nullptr, nullptr));
  ASSERT_EQ(0, p2p_close(context_, kPeer));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int before = threadCount();
  for (int cycle = 0; cycle < 50; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(0, p2p_open(context_, kPeer, nullptr, 1, nullptr, nullptr, nullptr));
    ASSERT_EQ(0, p2p_close(context_, kPeer));
  }
  EXPECT_TRUE(waitFor([&] { return threadCount() == before; }, 3000)) << threadCount() << " threads, " << before
                                                                        << " before";
}

}  // namespace
