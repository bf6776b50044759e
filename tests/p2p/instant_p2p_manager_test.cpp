// The tests' manager that signs in at once: the manager's login and logout
// rules, no reachable peers, and a Model driven by it against the cloud
// service double.
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_test_support.h"
#include "model/db/db_helper.h"
#include "model/db/statement.h"
#include "model/device.h"
#include "model/fakes/test_home.h"
#include "model/model.h"
#include "p2p/core/p2p_conn_info.h"
#include "doubles/peernet/instant_p2p_manager_install.h"

namespace {

using halvio::test::CloudBed;
using halvio::test::InstantP2PManager;
using halvio::test::installInstantP2PManager;
using halvio::test::CloudDevice;
using halvio::test::TestHome;

// Every signal of a manager, in order, as short texts.
class InstantSignalLog {
 public:
  // Each slot captures this, so the log has to stay at one address while it is connected. The
  // tests declare it after the manager, so it is destroyed and disconnected first.
  explicit InstantSignalLog(P2PManager& m) {
    m_connections.emplace_back(m.loginStarted.connect([this](const char* u) { add("loginStarted " + text(u)); }));
    m_connections.emplace_back(
        m.loginFinished.connect([this](int code) { add("loginFinished " + std::to_string(code)); }));
    m_connections.emplace_back(m.logoutStarted.connect([this] { add("logoutStarted"); }));
    m_connections.emplace_back(
        m.logoutFinished.connect([this](int code) { add("logoutFinished " + std::to_string(code)); }));
    m_connections.emplace_back(m.peerConnecting.connect([this](const char* p) { add("peerConnecting " + text(p)); }));
    m_connections.emplace_back(m.peerConnected.connect(
        [this](const char* p, bool ok) { add("peerConnected " + text(p) + (ok ? " ok" : " failed")); }));
  }
  // Swapping with an empty vector hands over the signals and clears the log in one step. Each call
  // therefore returns only what came since the previous one, and a test can compare the exact
  // sequence of a single step.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(m_seen);
    return out;
  }

 private:
  // Building a std::string from a null pointer is undefined, so null gets its own text. It also
  // keeps null apart from an empty name, which leaves just the signal name and a trailing space.
  static std::string text(const char* s) { return s ? s : "(null)"; }
  void add(const std::string& s) { m_seen.push_back(s); }
  std::vector<std::string> m_seen;
  // Declared after m_seen and so destroyed before it: the slots are disconnected while the vector
  // they write to still exists.
  std::vector<boost::signals2::scoped_connection> m_connections;
};

TEST(InstantP2PManager, LoginFollowsTheManagersRules) {
  InstantP2PManager manager;
  InstantSignalLog log(manager);
  EXPECT_EQ(manager.state(), P2PManager::Idle);
  EXPECT_EQ(manager.userName(), "");

  // Null and empty credentials must act alike: loginStarted still fires, with an empty string and
  // not a null one, then -2 follows and the state stays Idle.
  manager.login(nullptr, nullptr);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"loginStarted ", "loginFinished -2"}));
  manager.login("", "");
  EXPECT_EQ(log.take(), (std::vector<std::string>{"loginStarted ", "loginFinished -2"}));
  EXPECT_EQ(manager.state(), P2PManager::Idle);

  manager.login("alice-p2p", "secret");
  EXPECT_EQ(log.take(), (std::vector<std::string>{"loginStarted alice-p2p", "loginFinished 0"}));
  EXPECT_EQ(manager.state(), P2PManager::LoggedIn);
  EXPECT_EQ(manager.userName(), "alice-p2p");
  EXPECT_EQ(manager.password(), "secret");

  manager.login("bob", "other");  // already signed in: stores, answers 0
  EXPECT_EQ(log.take(), (std::vector<std::string>{"loginStarted bob", "loginFinished 0"}));
  EXPECT_EQ(manager.userName(), "bob");
  EXPECT_EQ(manager.password(), "other");
}

TEST(InstantP2PManager, LogoutTearsDownOnlyASignedInSession) {
  InstantP2PManager manager;
  InstantSignalLog log(manager);
  // Nothing is signed in yet, so the logout must stay silent, without even a logoutStarted.
  manager.logout();
  EXPECT_TRUE(log.take().empty());

  manager.login("alice-p2p", "secret");
  // Drops the two login signals so that the next check sees the logout alone.
  log.take();
  manager.logout();
  EXPECT_EQ(log.take(), (std::vector<std::string>{"logoutStarted", "logoutFinished 0"}));
  EXPECT_EQ(manager.state(), P2PManager::Idle);
  EXPECT_EQ(manager.userName(), "");
  EXPECT_EQ(manager.password(), "");

  manager.login("alice-p2p", "secret");
  log.take();
  // A logout empties the stored credentials, as checked above, yet the second half signs in as
  // alice-p2p again. The relogin therefore has to carry them across its own logout.
  manager.relogin();
  EXPECT_EQ(log.take(), (std::vector<std::string>{"logoutStarted", "logoutFinished 0", "loginStarted alice-p2p",
                                                  "loginFinished 0"}));
  EXPECT_EQ(manager.state(), P2PManager::LoggedIn);
}

TEST(InstantP2PManager, NoPeerCanBeReached) {
  InstantP2PManager manager;
  manager.login("alice-p2p", "secret");
  // Connected after the login, so the log holds peer signals only.
  InstantSignalLog log(manager);
  p2p_conn_info info{};
  // Differs from the 0 that value initialisation gives, so the check below notices if a failed
  // connect writes to the struct.
  info.method = -1;
  EXPECT_FALSE(manager.connectPeer("dev-a", &info));
  EXPECT_EQ(log.take(), (std::vector<std::string>{"peerConnecting dev-a", "peerConnected dev-a failed"}));
  EXPECT_EQ(info.method, -1);
  EXPECT_FALSE(manager.isPeerConnected("dev-a"));
  EXPECT_EQ(manager.peerAddress("dev-a"), "");
  EXPECT_TRUE(manager.peers().empty());
  manager.disconnectPeer("dev-a");
  manager.leaveNetwork("dev-a");
  EXPECT_TRUE(log.take().empty());
}

// A Model started with it: the devices leave the signed-out state
// after the sign-in, and none gets a tunnel address.
TEST(InstantP2PManager, DrivesTheModelThroughSignInAndOut) {
  CloudBed bed;
  TestHome home;
  CloudDevice listed;
  listed.username = "dev-a";
  listed.alias = "Alpha";
  listed.id = "c1";
  listed.owner = "alice";
  bed.service->addDevice(listed);
  {
    DbHelper db(nullptr);
    db.setActiveUser("alice", "alice-p2p");
    // The row's device_id matches the cloud device's username, dev-a, and not its id, c1. With it
    // in place, findDevice has a device to return before any sign-in.
    db.connection().execute("INSERT INTO devices (device_id, alias) VALUES ('dev-a', 'Alpha')");
  }
  Model::setCloudSettings(bed.settings());
  // Done before the Model is first fetched and started, so that the manager returned by p2p() is
  // the instant one.
  installInstantP2PManager();
  Model* model = Model::instance();
  model->start(Model::ConnectionWiFi);
  P2PManager* manager = model->p2p();
  ASSERT_NE(manager, nullptr);
  const boost::shared_ptr<Device> device = model->findDevice("dev-a");
  ASSERT_TRUE(device);

  // The cloud account is alice, while the manager signs in as alice-p2p. The checks that follow do
  // not wait, so both sign-ins must be complete when login returns.
  model->login("alice", "secret");
  EXPECT_EQ(model->state(), Model::State::Online);
  EXPECT_EQ(manager->state(), P2PManager::LoggedIn);
  EXPECT_EQ(model->lastError().type(), 0);
  EXPECT_EQ(Model::peerUserName(), "alice-p2p");
  bool usable = false;
  // The device may change state only after login has returned, so this polls every 10 ms, for 1000
  // rounds or about 10 s at most, and stops at the first Disconnected.
  for (int i = 0; i < 1000 && !usable; ++i) {
    usable = device->state() == Device::Disconnected;
    if (!usable) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(usable);

  // Starts non-empty to prove that a failed lookup clears the address instead of leaving the old
  // one.
  std::string address = "stale";
  std::int32_t type = 0;
  EXPECT_FALSE(model->resolveDeviceAddress("dev-a", address, type));
  EXPECT_EQ(address, "");

  model->logout(true);
  EXPECT_EQ(model->state(), Model::State::Initial);
  EXPECT_EQ(manager->state(), P2PManager::Idle);

  // The settings below are static and would carry over into later tests in the same process, so
  // each is put back. The manager goes last, once the Model that used it is gone.
  Model::destroyInstance();
  Model::setP2PManagerFactory(nullptr);
  Model::setCloudSettings(CloudSettings());
  Model::setPeerCredentials("", "");
  manager->destroy();  // the Model never destroys its manager
}

}  // namespace
