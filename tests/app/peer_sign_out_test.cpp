// The peer-to-peer manager the programs install, and its sign-out as they
// end, against the peer-network doubles: the service sees the node leave,
// no tunnel stays open, a running login is cut short, and a manager that
// does not return cannot hold the end beyond the limit.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include "app/core/peer_manager_choice.h"
#include "model/model.h"
#include "p2p/manager_test_support.h"
#include "peers/temp_dir.h"

namespace halvio::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kSignOutDevice = "nas_1234";

class PeerSignOutAtExit : public ManagerBed {
 protected:
  int disconnectsOfDevice() const {
    int n = 0;
    for (const PeernetRequest& r : control_.requests()) n += r.command() == 9 && r.field("peer") == kSignOutDevice;
    return n;
  }
};

TEST_F(PeerSignOutAtExit, TheServiceSeesTheNodeLeaveAndTheTunnelCloses) {
  directory_->setNetworks({{7, "home", {{kSignOutDevice, 1}}}});
  control_.addDevice(kSignOutDevice);
  P2PManagerImpl& manager = make();
  ASSERT_TRUE(signIn());
  ASSERT_TRUE(notify_.waitForCount(61, 1, 3000));
  ASSERT_TRUE(manager.connectPeer(kSignOutDevice, nullptr));
  signals_.take();

  const auto started = steady_clock::now();
  EXPECT_EQ(PeerSignOut::kSignedOut, signOutPeerManager(&manager));
  EXPECT_LT(steady_clock::now() - started, kPeerSignOutLimit);
  EXPECT_EQ((std::vector<std::string>{"logoutStarted", "sessionStopped", "logoutFinished 0"}), signals_.take());
  EXPECT_EQ(1, commandCount(12)) << "the control server was told the node leaves";
  EXPECT_EQ(1, disconnectsOfDevice()) << "the tunnel to the device was closed";
  EXPECT_FALSE(manager.isPeerConnected(kSignOutDevice));
  EXPECT_EQ(P2PManager::Idle, manager.state());
  EXPECT_EQ(P2P_STATE_IDLE, manager.context()->state.load());
  EXPECT_FALSE(peerconn_started());

  // Nothing is left to do: no second word to the service.
  EXPECT_EQ(PeerSignOut::kNotSignedIn, signOutPeerManager(&manager));
  EXPECT_EQ(1, commandCount(12));
  EXPECT_EQ(PeerSignOut::kNotSignedIn, signOutPeerManager(nullptr));
}

TEST_F(PeerSignOutAtExit, AManagerNeverSignedInIsLeftAlone) {
  P2PManagerImpl& manager = make();
  EXPECT_EQ(PeerSignOut::kNotSignedIn, signOutPeerManager(&manager));
  EXPECT_TRUE(signals_.take().empty());
  EXPECT_TRUE(control_.requests().empty());
}

// The control server answers nothing: the login blocks in registration when
// the program ends.
TEST_F(PeerSignOutAtExit, ALoginStillRunningIsCutShort) {
  control_.scriptFault(PeernetFault::kSilence);
  P2PManagerImpl& manager = make();
  auto running = std::async(std::launch::async, [&] { manager.login(kUser, kPassword); });
  ASSERT_TRUE(control_.waitForCommand(1, 1, 3000));
  ASSERT_EQ(P2PManager::LoggingIn, manager.state());

  const auto started = steady_clock::now();
  EXPECT_EQ(PeerSignOut::kSignedOut, signOutPeerManager(&manager));
  EXPECT_LT(steady_clock::now() - started, kPeerSignOutLimit);
  ASSERT_EQ(std::future_status::ready, running.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(1, signals_.count("loginFinished -5"));
  EXPECT_EQ(0, signals_.count("loginFinished 0"));
  EXPECT_EQ(P2PManager::Idle, manager.state());
  EXPECT_EQ(P2P_STATE_IDLE, manager.context()->state.load());
  EXPECT_FALSE(peerconn_started());
}

// A manager whose logout does not return until the test lets it.
class StuckLogoutManager : public P2PManager {
 public:
  void login(const char*, const char*) override {}
  void logout() override {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_logouts;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_released; });
    m_state = Idle;
    ++m_returned;
    m_changed.notify_all();
  }
  void relogin() override {}
  bool connectPeer(const char*, p2p_conn_info*) override { return false; }
  bool isPeerConnected(const char*) override { return false; }
  void disconnectPeer(const char*) override {}
  std::list<PeerEntry> peers() override { return {}; }
  std::string peerAddress(const char*) override { return {}; }
  void leaveNetwork(const char*) override {}
  std::string peerAlias(const char*) override { return {}; }
  std::string userName() override { return {}; }
  std::string password() override { return {}; }
  int state() override { return m_state.load(); }
  void destroy() override {}

  void release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }
  // Waits until n calls of logout have returned (the sign-out's thread does
  // not touch the manager after its second call).
  bool waitForReturnedLogouts(int n, milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_returned >= n; });
  }
  int logouts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_logouts;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_released = false;
  int m_logouts = 0;
  int m_returned = 0;
  std::atomic<int> m_state{LoggedIn};
};

TEST(PeerSignOutLimit, AManagerThatDoesNotReturnCannotHoldTheEnd) {
  StuckLogoutManager stuck;
  const milliseconds limit(300);
  const auto started = steady_clock::now();
  EXPECT_EQ(PeerSignOut::kTimedOut, signOutPeerManager(&stuck, limit));
  const auto took = steady_clock::now() - started;
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + milliseconds(2000));
  EXPECT_EQ(1, stuck.logouts());
  stuck.release();
  // Released, the sign-out goes on to its end (and is done with the manager
  // before it goes).
  ASSERT_TRUE(stuck.waitForReturnedLogouts(2, milliseconds(5000)));
}

// Which manager the programs install: the tunnel's with the peer-network
// services, the stand-in without them.
class PeerManagerChoice : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HALVIO_HOME", home_.path().c_str(), 1); }
  void TearDown() override {
    Model::destroyInstance();
    Model::setP2PManagerFactory(nullptr);
    ::unsetenv("HALVIO_HOME");
  }
  TempDir home_{"halvio-choice"};
};

// The product always runs the tunnel's manager: on the product's services by
// default, each replaced by the option (or, for the application, the
// settings file) that names it.
TEST_F(PeerManagerChoice, TheTunnelsManagerOnTheDefaultsEachReplacedByItsOption) {
  struct ChoiceCase {
    const char* what;
    CoreOptions options;
    std::map<std::string, std::string> file;  // the application's settings
    P2PManagerSettings expected;
  };
  P2PManagerSettings defaults;
  P2PManagerSettings control = defaults;
  control.control_host = "127.0.0.1";
  control.control_port = 9;
  P2PManagerSettings all = defaults;
  all.control_host = "127.0.0.1";
  all.control_port = 9;
  all.event_host = "events.test";
  all.event_port = 8100;
  all.notification_host = "notify.test";
  all.notification_port = 443;
  all.directory_address = "https://127.0.0.1:9/peernetwork/services/MirelNetsWebServiceV2";
  all.directory_ca_file = "ca.pem";
  CoreOptions controlOnly;
  controlOnly.peerControl = "127.0.0.1:9";
  CoreOptions every;
  every.peerControl = "127.0.0.1:9";
  every.peerEvents = "events.test:8100";
  every.peerNotify = "notify.test:443";
  every.peerDirectory = all.directory_address;
  every.peerCa = "ca.pem";
  const std::map<std::string, std::string> file = {
      {"peer_control", "127.0.0.1:9"},          {"peer_events", "events.test:8100"},
      {"peer_notify", "notify.test:443"},       {"peer_directory", all.directory_address},
      {"peer_ca", "ca.pem"}};
  const ChoiceCase cases[] = {
      {"nothing named: the product's services", CoreOptions(), {}, defaults},
      {"the control server alone", controlOnly, {}, control},
      {"every service", every, {}, all},
      {"every service from the settings file", CoreOptions(), file, all},
      {"the option wins over the file", controlOnly, {{"peer_control", "other.test:1"}}, control},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.what);
    CoreOptions options = c.options;
    fillPeerOptionsFromSettings(options, [&c](const std::string& key) -> std::optional<std::string> {
      auto found = c.file.find(key);
      if (found == c.file.end()) return std::nullopt;
      return found->second;
    });
    const P2PManagerSettings got = peerManagerSettings(options);
    EXPECT_EQ(c.expected.control_host, got.control_host);
    EXPECT_EQ(c.expected.control_port, got.control_port);
    EXPECT_EQ(c.expected.event_host, got.event_host);
    EXPECT_EQ(c.expected.event_port, got.event_port);
    EXPECT_EQ(c.expected.notification_host, got.notification_host);
    EXPECT_EQ(c.expected.notification_port, got.notification_port);
    EXPECT_EQ(c.expected.directory_address, got.directory_address);
    EXPECT_EQ(c.expected.directory_ca_file, got.directory_ca_file);

    installPeerManager(options);
    Model* model = Model::instance();
    model->start(Model::ConnectionNone);
    ASSERT_NE(nullptr, model->p2p());
    EXPECT_EQ(model->p2p(), installedPeerManager());
    EXPECT_NE(nullptr, dynamic_cast<P2PManagerImpl*>(model->p2p()));
    Model::destroyInstance();
  }
}

}  // namespace
}  // namespace halvio::test
