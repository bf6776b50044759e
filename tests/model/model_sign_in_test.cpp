// Signing in, signing out and refreshing the device list, against the cloud
// service double (HTTPS on loopback with a test CA) and a scripted peer-to-peer
// manager.
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_test_support.h"
#include "fakes/fake_p2p_manager.h"
#include "fakes/test_home.h"
#include "peers/temp_dir.h"
#include "model/db/db_helper.h"
#include "model/db/statement.h"
#include "model/device.h"
#include "model/model.h"
#include "model/model_device_directory.h"
#include "platform/localized.h"

namespace {

using halvio::test::CloudBed;
using halvio::test::CloudDevice;
using halvio::test::CloudServiceDouble;
using halvio::test::FakeP2PManager;
using halvio::test::TestHome;

CloudDevice cloudDevice(const std::string& username, const std::string& alias, const std::string& cloudId) {
  CloudDevice d;
  d.username = username;
  d.alias = alias;
  d.id = cloudId;
  d.model = "NX200";
  d.serial = "S-" + cloudId;
  d.owner = "alice";
  return d;
}

std::vector<std::string> ids(const std::vector<boost::shared_ptr<Device>>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d->id());
  return out;
}

// Every announcement of the Model, in order, as short texts.
class Announcements {
 public:
  explicit Announcements(Model& model)
      : m_state(model.stateChanged.connect([this](Model::State::Value v) { add("state " + std::to_string(v)); })),
        m_request(model.deviceListRequest.connect(
            [this](bool done) { add(done ? "list done" : "list started"); })),
        m_devices(model.devicesChanged.connect([this](const std::vector<boost::shared_ptr<Device>>& list) {
          std::string text = "devices";
          for (const auto& d : list) text += " " + d->id();
          add(text);
        })) {}

  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
  }

 private:
  void add(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seen.push_back(text);
  }
  std::mutex m_mutex;
  std::vector<std::string> m_seen;
  boost::signals2::scoped_connection m_state;
  boost::signals2::scoped_connection m_request;
  boost::signals2::scoped_connection m_devices;
};

// True when the device reaches the state within a few seconds (its events run
// on its own worker).
bool reaches(Device& device, Device::State state) {
  for (int i = 0; i < 1000; ++i) {
    if (device.state() == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string activeAccount() {
  DbHelper db(nullptr);
  std::string signIn, account;
  db.getActiveUser(&signIn, &account);
  return account;
}

std::string activeSignIn() {
  DbHelper db(nullptr);
  std::string signIn, account;
  db.getActiveUser(&signIn, &account);
  return signIn;
}

std::vector<std::string> storedDeviceIds() {
  DbHelper db(nullptr);
  std::vector<boost::shared_ptr<Device>> stored;
  db.getDevices(stored);
  std::vector<std::string> out = ids(stored);
  std::sort(out.begin(), out.end());
  return out;
}

int count(const char* sql) {
  DbHelper db(nullptr);
  sqlite3pp::query q(db.connection(), sql);
  return q.next() ? q.current().get<int>(0) : -1;
}

class ModelSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Model::setCloudSettings(bed.settings());
    Model::setP2PManagerFactory([this]() -> P2PManager* { return &p2p; });
  }
  void TearDown() override {
    Model::destroyInstance();
    Model::setP2PManagerFactory(nullptr);
    Model::setCloudSettings(CloudSettings());
    Model::setPeerCredentials("", "");
  }
  // Makes and starts the Model.
  Model& model(Model::ConnectionType_t type = Model::ConnectionWiFi) {
    Model* m = Model::instance();
    m->start(type);
    return *m;
  }
  // Stores the devices and makes alice the active user, as a previous run would.
  void storeDevices(const std::vector<std::string>& deviceIds) {
    DbHelper db(nullptr);
    db.setActiveUser("alice", "alice-p2p");
    for (const std::string& id : deviceIds) {
      sqlite3pp::statement insert(db.connection(), "INSERT INTO devices (device_id, alias) VALUES (:id, :id)");
      insert.bind(":id", id);
      insert.execute();
    }
  }

  FakeP2PManager p2p;
  CloudBed bed;
  TestHome home;
};

TEST_F(ModelSignInTest, ASuccessfulSignInAnnouncesInOrderThenSignsInToThePeerNetwork) {
  bed.service->addDevice(cloudDevice("dev-b", "Beta", "c2"));
  bed.service->addDevice(cloudDevice("dev-a", "Alpha", "c1"));
  Model& m = model();
  Announcements announced(m);

  m.login("alice", "secret");

  EXPECT_EQ(announced.seen(), (std::vector<std::string>{"state 2", "list started", "devices dev-a dev-b",
                                                         "list done", "state 3"}));
  EXPECT_EQ(m.state(), Model::State::Online);
  EXPECT_EQ(activeSignIn(), "alice");
  EXPECT_EQ(m.lastError().type(), 0);

  // The peer network was signed in with the account name, and that name is kept.
  ASSERT_EQ(p2p.loginCalls().size(), 1u);
  EXPECT_EQ(p2p.loginCalls()[0], (std::pair<std::string, std::string>("alice-p2p", "secret")));
  EXPECT_EQ(Model::peerUserName(), "alice-p2p");
  EXPECT_EQ(Model::peerPassword(), "secret");

  const auto devices = m.devices();
  ASSERT_EQ(ids(devices), (std::vector<std::string>{"dev-a", "dev-b"}));
  EXPECT_EQ(devices[0]->name(), "Alpha");
  EXPECT_EQ(devices[0]->info().cloudId, "c1");
  for (const auto& d : devices) EXPECT_TRUE(reaches(*d, Device::Disconnected)) << d->id();
  EXPECT_EQ(storedDeviceIds(), (std::vector<std::string>{"dev-a", "dev-b"}));
}

TEST_F(ModelSignInTest, ANewUserBecomesActiveOnlyAfterTheSignInAndKeepsTheFreshList) {
  {
    // Bob signed in on this phone before; his row holds the empty account
    // name, so the row for alice cannot be made before her sign-in succeeded.
    DbHelper db(nullptr);
    db.setActiveUser("bob", "");
    db.clearActiveUser();
  }
  bed.service->addDevice(cloudDevice("dev-a", "Alpha", "c1"));
  Model& m = model();
  bool activeAtOnline = true;
  boost::signals2::scoped_connection probe = m.stateChanged.connect([&](Model::State::Value v) {
    if (v == Model::State::Online) activeAtOnline = Model::hasActiveUser();
  });

  m.login("alice", "secret");

  EXPECT_EQ(m.state(), Model::State::Online);
  EXPECT_FALSE(activeAtOnline);  // stored only after the switch to 3
  EXPECT_EQ(activeSignIn(), "alice");
  EXPECT_EQ(activeAccount(), "alice-p2p");
  // Making her row active drops the previous user's catalogue; the list
  // just fetched for her is stored again.
  EXPECT_EQ(storedDeviceIds(), (std::vector<std::string>{"dev-a"}));
}

// The users table cannot be written (here: it is gone, as after a damaged
// upgrade; in the field: another connection holds the write lock past the
// busy limit). Signing in must not throw: the account is signed in, only
// remembering the user fails.
TEST_F(ModelSignInTest, AnUnwritableUserTableDoesNotMakeTheSignInThrow) {
  bed.service->addDevice(cloudDevice("dev-a", "Alpha", "c1"));
  Model& m = model();
  {
    DbHelper other(nullptr);
    sqlite3pp::statement rename(other.connection(), "ALTER TABLE users RENAME TO users_gone");
    rename.execute();
  }
  EXPECT_NO_THROW(m.login("alice", "secret"));
  EXPECT_EQ(m.state(), Model::State::Online);
  EXPECT_EQ(m.lastError().type(), 0);
  ASSERT_EQ(ids(m.devices()), (std::vector<std::string>{"dev-a"}));
}

TEST_F(ModelSignInTest, AnEmptyUserNameIsRefusedWithoutACloudRequest) {
  struct Case {
    Model::ConnectionType_t network;
    int endState;
  };
  for (const Case& c : {Case{Model::ConnectionWiFi, 0}, Case{Model::ConnectionNone, 1}}) {
    SCOPED_TRACE(c.network);
    Model& m = model(c.network);
    Announcements announced(m);
    m.login("", "whatever");
    EXPECT_TRUE(bed.service->requests().empty());
    EXPECT_EQ(m.lastError().type(), 3);
    EXPECT_EQ(m.lastError().code(), 0);
    EXPECT_EQ(std::string(m.lastError().what()), halvio::localizedString("INVALID_CREDENTIALS"));
    // What really happened is kept beside the text: no request at all.
    EXPECT_EQ(m.lastError().cause(), "no user name to sign in with (nothing was sent to the service)");
    EXPECT_EQ(announced.seen(), (std::vector<std::string>{"state 2", "state " + std::to_string(c.endState)}));
    Model::destroyInstance();
  }
}

TEST_F(ModelSignInTest, ARefusedSignInFallsBackByNetwork) {
  struct Case {
    Model::ConnectionType_t network;
    int endState;  // the typed user is active by then: offline view without a network
  };
  for (const Case& c : {Case{Model::ConnectionWiFi, 0}, Case{Model::ConnectionCellular, 0},
                        Case{Model::ConnectionNone, 1}}) {
    SCOPED_TRACE(c.network);
    Model& m = model(c.network);
    Announcements announced(m);
    m.login("alice", "wrong");
    EXPECT_FALSE(bed.service->requests().empty());
    EXPECT_EQ(m.lastError().type(), 2);
    EXPECT_EQ(m.lastError().code(), -1);
    EXPECT_EQ(std::string(m.lastError().what()), halvio::localizedString("INVALID_CREDENTIALS"));
    // What really happened is kept beside the text.
    EXPECT_EQ(m.lastError().cause(), "the service refused the sign-in (HTTP status 401)");
    EXPECT_EQ(announced.seen(), (std::vector<std::string>{"state 2", "state " + std::to_string(c.endState)}));
    EXPECT_TRUE(p2p.loginCalls().empty());
    Model::destroyInstance();
    bed.service->clearLog();
  }
}

// Only the service's 401 means a wrong user name or password; a service out
// of reach, a silent one, a TLS failure, a reply that is not HTTP or another
// refusal says what happened, in the message the sign-in screen shows.
TEST_F(ModelSignInTest, EachSignInFailureShowsItsOwnCause) {
  halvio::test::TempDir otherPki("halvio-pki");
  halvio::test::TestCa otherCa(otherPki.path(), "other");
  halvio::test::SilentService silent;
  const std::string silentCause = "the cloud service at 127.0.0.1:" + std::to_string(silent.server.port()) +
                                  " did not answer within 2 s";
  const struct {
    const char* what;
    std::function<void(CloudSettings&)> settings;  // null: the bed's
    std::function<void(CloudServiceDouble&)> service;
    const char* password;
    bool invalidCredentials;
    const char* cause;  // a part of the cause, also in the message
  } cases[] = {
      {"wrong password", nullptr, nullptr, "wrong", true, "HTTP status 401"},
      {"status 401 whatever the password", nullptr, [](CloudServiceDouble& s) { s.setSignInStatus(401); },
       "secret", true, "HTTP status 401"},
      {"status 403", nullptr, [](CloudServiceDouble& s) { s.setSignInStatus(403); }, "secret", false,
       "HTTP status 403"},
      {"status 500", nullptr, [](CloudServiceDouble& s) { s.setSignInStatus(500); }, "secret", false,
       "HTTP status 500"},
      {"a reply that is not HTTP", nullptr, [](CloudServiceDouble& s) { s.setNonHttp(true); }, "secret",
       false, "Non-HTTP response"},
      {"a certificate from another CA", [&](CloudSettings& c) { c.caFile = otherCa.caFile(); }, nullptr,
       "secret", false, "certificate"},
      {"no service at the address", [](CloudSettings& c) { c.baseUrl = "https://127.0.0.1:9"; }, nullptr,
       "secret", false, "refused"},
      {"a service that never answers", [&](CloudSettings& c) {
         c.baseUrl = silent.baseUrl();
         c.timeout = std::chrono::seconds(2);
       }, nullptr, "secret",
       false, silentCause.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CloudSettings settings = bed.settings();
    if (c.settings) c.settings(settings);
    Model::setCloudSettings(settings);
    if (c.service) c.service(*bed.service);
    Model& m = model();
    m.login("alice", c.password);
    const Model::Error error = m.lastError();
    EXPECT_EQ(error.type(), 2);
    EXPECT_EQ(error.code(), -1);
    EXPECT_NE(error.cause().find(c.cause), std::string::npos) << error.cause();
    // A TLS failure is its own cause, not a reply that is not HTTP.
    if (std::string(c.cause) == "certificate") {
      EXPECT_EQ(error.cause().find("Non-HTTP"), std::string::npos) << error.cause();
    }
    if (c.invalidCredentials) {
      EXPECT_EQ(std::string(error.what()), halvio::localizedString("INVALID_CREDENTIALS"));
    } else {
      EXPECT_EQ(std::string(error.what()), "Cannot sign in: " + error.cause());
    }
    Model::destroyInstance();
    bed.service->setSignInStatus(0);
    bed.service->setNonHttp(false);
  }
}

TEST_F(ModelSignInTest, MergingKeepsDevicesByIdAndDropsThoseNoLongerListed) {
  storeDevices({"dev-a", "gone"});
  {
    DbHelper db(nullptr);
    db.connection().execute(
        "INSERT INTO shares (_ID, device_id, name) VALUES (7, 'gone', 'Public'), (8, 'dev-a', 'Music')");
    db.connection().execute("INSERT INTO files (share_id, name, attrs) VALUES (7, 'folder', 16), (8, 'song', 0)");
  }
  // dev-a is listed twice: the first record updates the known device, the
  // second makes a new one.
  bed.service->addDevice(cloudDevice("dev-a", "First", "c1"));
  bed.service->addDevice(cloudDevice("dev-a", "Second", "c9"));
  bed.service->addDevice(cloudDevice("dev-n", "New", "c3"));
  Model& m = model();
  const boost::shared_ptr<Device> known = m.findDevice("dev-a");
  ASSERT_TRUE(known);

  m.login("alice", "secret");

  const auto devices = m.devices();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0], known);  // "First" < "New" < "Second"
  EXPECT_EQ(known->name(), "First");
  EXPECT_EQ(known->info().cloudId, "c1");
  EXPECT_EQ(devices[1]->id(), "dev-n");
  EXPECT_EQ(devices[2]->id(), "dev-a");
  EXPECT_EQ(devices[2]->info().cloudId, "c9");
  EXPECT_FALSE(m.findDevice("gone"));

  EXPECT_EQ(count("SELECT COUNT(*) FROM devices WHERE device_id = 'gone'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM shares WHERE device_id = 'gone'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE share_id = 7"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE share_id = 8"), 1);  // a kept device keeps its folders
}

TEST_F(ModelSignInTest, AFailedRefreshKeepsTheStoredDevices) {
  storeDevices({"dev-a", "dev-b"});
  bed.service->addDevice(cloudDevice("dev-a", "Alpha", "c1"));
  bed.service->dropMidList(true);  // the list breaks off half way
  Model& m = model();
  const auto before = m.devices();
  Announcements announced(m);

  m.login("alice", "secret");

  EXPECT_EQ(announced.seen(), (std::vector<std::string>{"state 2", "list started", "list done", "state 3"}));
  EXPECT_EQ(m.devices(), before);
  EXPECT_EQ(storedDeviceIds(), (std::vector<std::string>{"dev-a", "dev-b"}));
  // Why the list stayed is kept for the caller to show.
  EXPECT_FALSE(m.lastRefreshError().empty());
  // The known devices still start the peer network.
  EXPECT_EQ(p2p.loginCalls().size(), 1u);

  // The refresh of the devices screen after the service recovered merges.
  bed.service->dropMidList(false);
  m.refreshDevices();
  EXPECT_EQ(ids(m.devices()), (std::vector<std::string>{"dev-a"}));
  EXPECT_EQ(m.devices()[0], before[0]);
  EXPECT_EQ(m.lastRefreshError(), "");
}

TEST_F(ModelSignInTest, ThePeerNetworkResultReachesEveryDevice) {
  storeDevices({"dev-a"});
  bed.service->addDevice(cloudDevice("dev-a", "Alpha", "c1"));
  Model& m = model();
  const boost::shared_ptr<Device> device = m.findDevice("dev-a");
  ASSERT_TRUE(device);

  struct Case {
    int code;
    int errorType;
    const char* key;
    const char* keptUser;  // after the result
  };
  const Case cases[] = {
      // A refusal keeps the account too: it is the SMB account of the
      // devices on the local network.
      {-2, 1, "INVALID_CREDENTIALS", "alice-p2p"},
      {-1, 1, "CANNOT_LOGIN_ERROR", "alice-p2p"}, {-3, 1, "CANNOT_LOGIN_ERROR", "alice-p2p"},
      {-4, 1, "CANNOT_LOGIN_ERROR", "alice-p2p"}, {-6, 1, "CANNOT_LOGIN_ERROR", "alice-p2p"},
      {0, 0, nullptr, "alice-p2p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    p2p.loginResult = c.code;
    m.login("alice", "secret");
    EXPECT_EQ(m.state(), Model::State::Online);  // a peer-network failure keeps the sign-in
    EXPECT_EQ(m.lastError().type(), c.errorType);
    EXPECT_EQ(m.lastError().code(), c.code);
    EXPECT_EQ(std::string(m.lastError().what()), c.key ? halvio::localizedString(c.key) : std::string());
    EXPECT_EQ(Model::peerUserName(), c.keptUser);
    // The SMB account of a device at home is the account's, whatever the
    // peer network said of it.
    const DeviceDirectory::Account smb = ModelDeviceDirectory().account();
    EXPECT_EQ(smb.user, "alice-p2p");
    EXPECT_EQ(smb.password, "secret");
    // Signed in to the cloud service, a device leaves the signed-out state
    // whatever the peer network answered: one on the local network needs
    // none (a failure is kept for the devices that need the tunnel).
    EXPECT_TRUE(reaches(*device, Device::Disconnected));
    EXPECT_EQ(m.peerNetworkError().empty(), c.code == 0) << m.peerNetworkError();
    EXPECT_EQ(m.findDevice("dev-a"), device);
    m.logout(true);
    EXPECT_TRUE(reaches(*device, Device::SignedOut));
  }
}

TEST_F(ModelSignInTest, SigningOutStopsThePeerNetworkAndEndsByTheStoredUser) {
  struct Case {
    bool forget;
    int endState;
  };
  bed.service->addDevice(cloudDevice("dev-a", "Alpha", "c1"));
  for (const Case& c : {Case{false, 1}, Case{true, 0}}) {
    SCOPED_TRACE(c.forget);
    Model& m = model();
    m.login("alice", "secret");
    const boost::shared_ptr<Device> device = m.findDevice("dev-a");
    ASSERT_TRUE(device);
    ASSERT_TRUE(reaches(*device, Device::Disconnected));
    ASSERT_EQ(p2p.state(), P2PManager::LoggedIn);
    Announcements announced(m);
    bed.service->clearLog();

    m.logout(c.forget);

    EXPECT_EQ(announced.seen(), (std::vector<std::string>{"state 4", "state " + std::to_string(c.endState)}));
    EXPECT_EQ(p2p.state(), P2PManager::Idle);
    EXPECT_EQ(Model::peerUserName(), "");
    EXPECT_EQ(Model::peerPassword(), "");
    EXPECT_EQ(m.lastError().type(), 0);
    EXPECT_EQ(Model::hasActiveUser(), !c.forget);
    EXPECT_FALSE(bed.service->requests().empty());  // the cloud sign-out
    EXPECT_TRUE(reaches(*device, Device::SignedOut));
    EXPECT_EQ(device->info().online, 0);
    Model::destroyInstance();
  }
  EXPECT_EQ(p2p.logoutCount(), 2);
}

// The sign-in screen offers the sign-out as soon as the Model is online,
// while the sign-in itself has yet to store the user. A sign-out there (here
// on the sign-in's own thread, as the online state is announced) stays a
// sign-out: the user is not stored again behind it.
TEST_F(ModelSignInTest, ASignOutAsTheModelGoesOnlineIsNotUndoneByTheSignIn) {
  bed.service->addDevice(cloudDevice("dev-a", "Alpha", "c1"));
  Model& m = model();
  bool signedOut = false;
  boost::signals2::scoped_connection signOutAtOnline = m.stateChanged.connect([&](Model::State::Value v) {
    if (v != Model::State::Online || signedOut) return;
    signedOut = true;
    m.logout(true);
  });

  m.login("alice", "secret");

  ASSERT_TRUE(signedOut);
  EXPECT_EQ(m.state(), Model::State::Initial);
  EXPECT_FALSE(Model::hasActiveUser()) << "stored again as " << activeSignIn();
  EXPECT_EQ(activeSignIn(), "");

  // The next sign-in stores its user as before.
  signOutAtOnline.disconnect();
  m.login("alice", "secret");
  EXPECT_EQ(m.state(), Model::State::Online);
  EXPECT_EQ(activeSignIn(), "alice");
}

// A sign-out while the device list arrives (the sign-in's refresh is still
// running): the refresh does not start the peer network behind it.
TEST_F(ModelSignInTest, ASignOutDuringTheSignInsRefreshKeepsThePeerNetworkIdle) {
  bed.service->addDevice(cloudDevice("dev-a", "Alpha", "c1"));
  Model& m = model();
  bool signedOut = false;
  boost::signals2::scoped_connection signOutAtList =
      m.devicesChanged.connect([&](const std::vector<boost::shared_ptr<Device>>& list) {
        if (list.empty() || signedOut) return;
        signedOut = true;
        m.logout(true);
      });

  m.login("alice", "secret");

  ASSERT_TRUE(signedOut);
  EXPECT_TRUE(p2p.loginCalls().empty());
  EXPECT_EQ(p2p.state(), P2PManager::Idle);
  EXPECT_EQ(m.state(), Model::State::Initial);
  EXPECT_FALSE(Model::hasActiveUser());
}

// A sign-out just as the peer network's sign-in begins (the manager still
// idle, so the sign-out has nothing to stop): the Model leaves the peer
// network once that sign-in has returned.
TEST_F(ModelSignInTest, ASignOutAsThePeerNetworkSignsInLeavesItAfterwards) {
  bed.service->addDevice(cloudDevice("dev-a", "Alpha", "c1"));
  Model& m = model();
  bool signedOut = false;
  boost::signals2::scoped_connection signOutAtStart = p2p.loginStarted.connect([&](const char*) {
    if (signedOut) return;
    signedOut = true;
    m.logout(true);
  });

  m.login("alice", "secret");

  ASSERT_TRUE(signedOut);
  EXPECT_EQ(p2p.loginCalls().size(), 1u);
  EXPECT_EQ(p2p.state(), P2PManager::Idle);
  EXPECT_EQ(p2p.logoutCount(), 1);
  EXPECT_EQ(m.state(), Model::State::Initial);
  EXPECT_FALSE(Model::hasActiveUser());
}

TEST_F(ModelSignInTest, ThePeerNetworkStartsOnlyWithDevicesAndFromIdle) {
  Model& m = model();
  m.login("alice", "secret");  // no devices
  EXPECT_EQ(m.state(), Model::State::Online);
  EXPECT_TRUE(p2p.loginCalls().empty());

  bed.service->addDevice(cloudDevice("dev-a", "Alpha", "c1"));
  for (int busy : {P2PManager::LoggingIn, P2PManager::LoggedIn, P2PManager::LoggingOut}) {
    p2p.stateValue = busy;
    m.refreshDevices();
    EXPECT_TRUE(p2p.loginCalls().empty()) << busy;
  }
  p2p.stateValue = P2PManager::Idle;
  m.refreshDevices();
  EXPECT_EQ(p2p.loginCalls().size(), 1u);
}

TEST_F(ModelSignInTest, AMissingAccountNameIsAskedForBeforeThePeerNetwork) {
  CloudServiceDouble::Options options;
  options.certFile = bed.cert.certFile;
  options.keyFile = bed.cert.keyFile;
  options.accountName = "";  // the sign-in reply names no peer-network account
  bed.service.reset(new CloudServiceDouble(options));
  bed.service->setGetuserName("from-getuser");
  bed.service->addDevice(cloudDevice("dev-a", "Alpha", "c1"));
  Model::setCloudSettings(bed.settings());
  Model& m = model();

  m.login("alice", "secret");

  ASSERT_EQ(p2p.loginCalls().size(), 1u);
  EXPECT_EQ(p2p.loginCalls()[0].first, "from-getuser");
  EXPECT_EQ(Model::peerUserName(), "from-getuser");
}

}  // namespace
