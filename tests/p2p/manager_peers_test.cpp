// The manager's peer networks and tunnel connections against the doubles:
// the peer list and its aliases from the directory, the network a member is
// left through, reference-counted connections to a device that two networks
// list under one name, closes by the caller, by the core and by the logout,
// and a logout that ends an open still waiting for the device.
#include <future>

#include "p2p/manager_test_support.h"

using namespace halvio::test;

namespace {

constexpr const char* kDevice = "nas_1234";
// A network id beyond 32 bits: the connect request names it by its low 32
// bits read as a signed number.
constexpr std::int64_t kWideId = 0x180000005LL;

class ManagerPeersTest : public ManagerBed {
 protected:
  // The node's own connect requests (2) as the control server saw them.
  std::vector<PeernetRequest> connectRequests() const {
    std::vector<PeernetRequest> out;
    for (const PeernetRequest& r : control_.requests())
      if (r.command() == 2 && r.field("username") == node()) out.push_back(r);
    return out;
  }
  int disconnectsOf(const std::string& peer) const {
    int n = 0;
    for (const PeernetRequest& r : control_.requests()) n += r.command() == 9 && r.field("peer") == peer;
    return n;
  }
  // kDevice in a network of the account, silent to every connect request,
  // with the tunnel's own waits for it far longer than any test.
  void aDeviceThatNeverAnswers() {
    p2p_timing().accept_ready_ms = 60000;
    p2p_timing().connect_ready_ms = 60000;
    directory_->setNetworks({{7, "home", {{kDevice, 1}}}});
    PeernetDeviceRule silent;
    silent.answer = PeernetAnswer::kSilent;
    control_.addDevice(kDevice).script(silent);
  }
  static std::vector<std::pair<std::string, std::string>> listOf(const std::list<PeerEntry>& peers) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const PeerEntry& e : peers) out.emplace_back(e.name, e.alias);
    return out;
  }
};

TEST_F(ManagerPeersTest, PeerListAndAliasesFollowTheDirectory) {
  directory_->setNetworks({
      {7, "home", {{kUser, 1}, {"ALICE", 1}, {kDevice, 1}, {"my_nas_77", 1}, {"plain", 0}, {"dev_9", 1}}},
      {8, "work", {{kDevice, 1}, {"long_1", 1}}},
  });
  directory_->setContact("dev_9", DirectoryContactKind::kDevice, "Living room");
  directory_->setContact("long_1", DirectoryContactKind::kPlain, std::string(200, 'a'));
  control_.addDevice("ALICE");
  P2PManagerImpl& manager = make();
  ASSERT_TRUE(signIn());

  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ((Entries{{kDevice, "nas"},
                     {"my_nas_77", "my_nas"},
                     {"plain", "plain"},
                     {"dev_9", "Living room"},
                     {kDevice, "nas"},
                     {"long_1", std::string(127, 'a')}}),
            listOf(manager.peers()));
  EXPECT_EQ(6u, directoryRequests("getContact").size()) << "one alias request per listed member";
  EXPECT_EQ("Living room", manager.peerAlias("dev_9"));
  EXPECT_EQ("nas", manager.peerAlias(kDevice));
  EXPECT_EQ("", manager.peerAlias("nobody"));
  EXPECT_EQ("", manager.peerAlias(nullptr));

  // The member named like the user in other letters stays in its network:
  // it can be connected, but the user's own node cannot.
  EXPECT_FALSE(manager.connectPeer(kUser, nullptr));
  EXPECT_TRUE(connectRequests().empty());
  EXPECT_TRUE(manager.connectPeer("ALICE", nullptr));
  ASSERT_FALSE(connectRequests().empty());
  EXPECT_EQ("ALICE", connectRequests().front().field("peer"));

  // Leaving goes to the first network that lists the member.
  manager.leaveNetwork(kDevice);
  manager.leaveNetwork("long_1");
  manager.leaveNetwork("ALICE");
  manager.leaveNetwork("nobody");
  const auto left = directoryRequests("leaveNetwork");
  ASSERT_EQ(2u, left.size());
  EXPECT_EQ("7", left[0].in0);
  EXPECT_EQ(kUser, left[0].in1);
  EXPECT_EQ("8", left[1].in0);
  EXPECT_EQ(6u, manager.peers().size()) << "the manager keeps the networks until the next login";

  manager.logout();
  EXPECT_TRUE(manager.peers().empty());
  EXPECT_EQ("", manager.peerAlias(kDevice));
}

TEST_F(ManagerPeersTest, NoNetworksSignsInWithNoPeers) {
  P2PManagerImpl& manager = make();
  ASSERT_TRUE(signIn());
  EXPECT_TRUE(manager.peers().empty());
  EXPECT_FALSE(manager.connectPeer(kDevice, nullptr));
  EXPECT_TRUE(connectRequests().empty());
}

TEST_F(ManagerPeersTest, DirectoryFailureStillSignsIn) {
  directory_->scriptRawReply(directoryFaultReply("Server busy"));
  P2PManagerImpl& manager = make();
  ASSERT_TRUE(signIn());
  EXPECT_TRUE(manager.peers().empty());
}

TEST_F(ManagerPeersTest, WhileSignedOutNothingIsConnectedOrLeft) {
  directory_->setNetworks({{7, "home", {{kDevice, 1}}}});
  P2PManagerImpl& manager = make();
  EXPECT_FALSE(manager.connectPeer(kDevice, nullptr));
  EXPECT_EQ((std::vector<std::string>{"peerConnecting nas_1234", "peerConnected nas_1234 0"}), signals_.take());
  manager.disconnectPeer(kDevice);
  manager.leaveNetwork(kDevice);
  EXPECT_FALSE(manager.isPeerConnected(kDevice));
  EXPECT_EQ("", manager.peerAddress(kDevice));
  EXPECT_TRUE(control_.requests().empty());
  EXPECT_TRUE(directory_->requests().empty());
}

// One device listed by two networks under one name: one tunnel, counted.
TEST_F(ManagerPeersTest, TwoNetworksShareOneCountedTunnelToADevice) {
  directory_->setNetworks({{kWideId, "home", {{kDevice, 1}}}, {9, "office", {{kDevice, 1}}}});
  PeernetDevice& device = control_.addDevice(kDevice);
  P2PManagerImpl& manager = make();
  ASSERT_TRUE(signIn());
  ASSERT_EQ(2u, manager.peers().size());
  signals_.take();

  p2p_conn_info info{};
  ASSERT_TRUE(manager.connectPeer(kDevice, &info));
  EXPECT_EQ((std::vector<std::string>{"peerConnecting nas_1234", "peerConnected nas_1234 1"}), signals_.take());
  EXPECT_STREQ(kDevice, info.peer);
  EXPECT_STREQ(device.tunnelAddress().c_str(), info.peer_ip);
  EXPECT_EQ(device.tunnelAddress(), manager.peerAddress(kDevice));
  EXPECT_TRUE(manager.isPeerConnected(kDevice));
  ASSERT_FALSE(connectRequests().empty());
  EXPECT_EQ("-2147483643", connectRequests().front().field("app_data"));
  const std::size_t requests_of_first_open = connectRequests().size();

  // Further users count; the tunnel is not opened again, info is untouched.
  for (int i = 0; i < 2; ++i) {
    p2p_conn_info untouched{};
    untouched.method = -1;
    EXPECT_TRUE(manager.connectPeer(kDevice, &untouched));
    EXPECT_EQ(-1, untouched.method);
  }
  EXPECT_EQ(requests_of_first_open, connectRequests().size());
  EXPECT_EQ(0, disconnectsOf(kDevice));

  // One disconnect ends it for every user and every network.
  manager.disconnectPeer(kDevice);
  EXPECT_FALSE(manager.isPeerConnected(kDevice));
  EXPECT_EQ(1, disconnectsOf(kDevice));
  EXPECT_EQ("", manager.peerAddress(kDevice));

  // The next connect opens a new tunnel.
  ASSERT_TRUE(manager.connectPeer(kDevice, &info));
  EXPECT_GT(connectRequests().size(), requests_of_first_open);
  EXPECT_TRUE(manager.isPeerConnected(kDevice));
}

TEST_F(ManagerPeersTest, ConnectToAnUnknownMemberFailsWithoutARequest) {
  directory_->setNetworks({{7, "home", {{kDevice, 1}}}});
  P2PManagerImpl& manager = make();
  ASSERT_TRUE(signIn());
  signals_.take();
  EXPECT_FALSE(manager.connectPeer("nas_9999", nullptr));
  EXPECT_EQ((std::vector<std::string>{"peerConnecting nas_9999", "peerConnected nas_9999 0"}), signals_.take());
  EXPECT_FALSE(manager.connectPeer(nullptr, nullptr));
  EXPECT_TRUE(connectRequests().empty());
}

TEST_F(ManagerPeersTest, RefusedOpenLeavesTheMemberUnconnected) {
  directory_->setNetworks({{7, "home", {{kDevice, 1}}}});
  control_.addDevice(kDevice).replyConnectionError("1");
  P2PManagerImpl& manager = make();
  ASSERT_TRUE(signIn());
  // The device is not asked to open the reverse way.
  p2p_set_ctx_param_int(manager.context(), "connection_reverse", 0);
  EXPECT_FALSE(manager.connectPeer(kDevice, nullptr));
  EXPECT_FALSE(manager.isPeerConnected(kDevice));
  EXPECT_EQ(1u, connectRequests().size());
  EXPECT_FALSE(manager.connectPeer(kDevice, nullptr)) << "a failed open counts nobody";
  EXPECT_EQ(2u, connectRequests().size());
}

// The device ends the link: the core closes the connection and the manager
// tells its listeners.
TEST_F(ManagerPeersTest, ConnectionClosedByTheCoreIsReported) {
  directory_->setNetworks({{7, "home", {{kDevice, 1}}}, {8, "office", {{kDevice, 1}}}});
  PeernetDevice& device = control_.addDevice(kDevice);
  P2PManagerImpl& manager = make();
  ASSERT_TRUE(signIn());
  ASSERT_TRUE(manager.connectPeer(kDevice, nullptr));
  signals_.take();
  device.disconnect();
  ASSERT_TRUE(waitUntil([&] { return signals_.count("peerDisconnected nas_1234") == 1; }, 5000));
  EXPECT_FALSE(manager.isPeerConnected(kDevice));
  EXPECT_EQ(P2PManager::LoggedIn, manager.state());
  ASSERT_TRUE(manager.connectPeer(kDevice, nullptr)) << "a new tunnel opens";
  EXPECT_EQ(2u, [&] {
    std::size_t opens = 0;
    for (const PeernetRequest& r : connectRequests()) opens += r.field("connection").empty();
    return opens;
  }());
}

TEST_F(ManagerPeersTest, LogoutClosesEveryTunnel) {
  directory_->setNetworks({{7, "home", {{kDevice, 1}, {"nas_5678", 1}}}});
  control_.addDevice(kDevice);
  PeernetDevice& second = control_.addDevice("nas_5678");
  second.setTunnelAddress("5.0.0.3");
  P2PManagerImpl& manager = make();
  ASSERT_TRUE(signIn());
  ASSERT_TRUE(manager.connectPeer(kDevice, nullptr));
  ASSERT_TRUE(manager.connectPeer("nas_5678", nullptr));
  EXPECT_EQ("5.0.0.3", manager.peerAddress("nas_5678"));
  manager.logout();
  EXPECT_EQ(1, disconnectsOf(kDevice));
  EXPECT_EQ(1, disconnectsOf("nas_5678"));
  EXPECT_FALSE(manager.isPeerConnected(kDevice));
  EXPECT_FALSE(manager.isPeerConnected("nas_5678"));
  EXPECT_EQ(0, signals_.count("peerDisconnected nas_1234")) << "closes of the logout are not the core's";
}

// The device never answers the connect request: the open waits for the
// server's connect information. A logout must not wait for it.
TEST_F(ManagerPeersTest, LogoutDuringABlockingOpenReturnsQuickly) {
  aDeviceThatNeverAnswers();
  P2PManagerImpl& manager = make();
  ASSERT_TRUE(signIn());
  auto opening = std::async(std::launch::async, [&] { return manager.connectPeer(kDevice, nullptr); });
  ASSERT_TRUE(waitUntil([&] { return !connectRequests().empty(); }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(std::future_status::timeout, opening.wait_for(std::chrono::milliseconds(0))) << "the open blocks";

  const auto before = std::chrono::steady_clock::now();
  manager.logout();
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, std::chrono::seconds(5));
  ASSERT_EQ(std::future_status::ready, opening.wait_for(std::chrono::seconds(5)));
  EXPECT_FALSE(opening.get());
  EXPECT_EQ(P2PManager::Idle, manager.state());
  EXPECT_EQ(1, signals_.count("peerConnected nas_1234 0"));
}

// A device that never answers, with tries whose own waits would add up to
// minutes: the open ends at the connect's limit, as a time-out, after one
// try, and the server still hears of the close.
TEST_F(ManagerPeersTest, AnOpenTheDeviceNeverAnswersEndsAtTheConnectLimit) {
  aDeviceThatNeverAnswers();
  P2PManagerSettings limited = settings();
  limited.connect_timeout_ms = 1000;
  P2PManagerImpl& manager = make(limited);
  ASSERT_TRUE(signIn());
  auto opening = std::async(std::launch::async, [&] { return manager.connectPeer(kDevice, nullptr); });
  // Far past the limit, far short of one try's own wait.
  const bool ended = opening.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended) manager.logout();  // ends it, so that a failure does not hang
  ASSERT_TRUE(ended) << "the open outlasted its limit";
  EXPECT_FALSE(opening.get());
  EXPECT_EQ("the peer network did not pair the connection in time (time-out)", manager.peerError(kDevice));
  EXPECT_EQ(1u, connectRequests().size());
  EXPECT_EQ(1, disconnectsOf(kDevice));
}

// Connects and disconnects from several threads while the core and a
// logout close: nothing deadlocks and the counts end at zero.
TEST_F(ManagerPeersTest, ConcurrentConnectsAndClosesEndConsistently) {
  directory_->setNetworks({{7, "home", {{kDevice, 1}}}, {8, "office", {{kDevice, 1}}}});
  control_.addDevice(kDevice);
  P2PManagerImpl& manager = make();
  ASSERT_TRUE(signIn());
  std::vector<std::future<void>> workers;
  for (int w = 0; w < 4; ++w) {
    workers.push_back(std::async(std::launch::async, [&, w] {
      for (int i = 0; i < 5; ++i) {
        if ((i + w) % 3 == 2) {
          manager.disconnectPeer(kDevice);
        } else {
          manager.connectPeer(kDevice, nullptr);
          manager.peerAddress(kDevice);
        }
        manager.peers();
        manager.peerAlias(kDevice);
      }
    }));
  }
  for (auto& worker : workers) ASSERT_EQ(std::future_status::ready, worker.wait_for(std::chrono::seconds(60)));
  const auto before = std::chrono::steady_clock::now();
  manager.logout();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_FALSE(manager.isPeerConnected(kDevice));
}

// The peer list and the credentials are handed out as copies taken under
// the manager's locks: readers on other threads keep whole values while
// sign-ins and sign-outs replace or wipe them (references into the state
// were read after the lock was let go).
TEST_F(ManagerPeersTest, PeersAndCredentialsAreCopiesWhileSignInsAndOutsRun) {
  directory_->setNetworks({{7, "home", {{kDevice, 1}, {"camera_0001", 1}}}});
  const std::string stranger = "somebody-with-a-name-well-past-the-short-string-buffer";
  P2PManagerImpl& manager = make();
  std::atomic<bool> done{false};
  std::atomic<int> odd{0};
  std::vector<std::future<void>> readers;
  for (int r = 0; r < 3; ++r) {
    readers.push_back(std::async(std::launch::async, [&] {
      while (!done) {
        const std::string user = manager.userName();
        const std::string password = manager.password();
        const std::list<PeerEntry> peers = manager.peers();
        if (user != "" && user != kUser && user != stranger) ++odd;
        if (password != "" && password != kPassword && password != "not-the-password") ++odd;
        if (!peers.empty() && peers.size() != 2) ++odd;
      }
    }));
  }
  for (int i = 0; i < 6; ++i) {
    manager.login(kUser, kPassword);
    manager.logout();
    manager.login(stranger.c_str(), "not-the-password");  // refused by the service
    manager.logout();
  }
  done = true;
  for (auto& reader : readers) ASSERT_EQ(std::future_status::ready, reader.wait_for(std::chrono::seconds(30)));
  EXPECT_EQ(0, odd.load());
  EXPECT_EQ("", manager.userName());
}

}  // namespace
