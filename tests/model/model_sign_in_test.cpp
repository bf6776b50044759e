// Signing in, signing out and refreshing the device list, against the cloud
// service double (HTTPS on loopback with a test CA) and a scripted peer-to-peer
// manager.
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "cloud/cloud_test_support.h"
#include "doubles/dns/name_server_double.h"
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

// The database file's path and bytes.
std::string databasePath() {
  DbHelper db(nullptr);
  return sqlite3_db_filename(db.connection().handle(), "main");
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every row of the tables a sign-in may touch, as text.
std::string rowsOfEveryTable() {
  DbHelper db(nullptr);
  std::string out;
  for (const char* table : {"users", "devices", "shares", "files", "photos", "uploaded_photos"}) {
    sqlite3pp::query q(db.connection(), std::string("SELECT * FROM ") + table + " ORDER BY rowid");
    out += std::string("[") + table + "]\n";
    for (sqlite3pp::query::row row : q) {
      for (int i = 0; i < q.column_count(); ++i) out += (row.is_null(i) ? "NULL" : row.get<std::string>(i)) + "|";
      out += "\n";
    }
  }
  return out;
}

// What the photo backup reads of the active account, as it reads it: a
// connection of its own.
struct AccountView {
  std::string signIn;
  std::string backupUrl;
  std::vector<std::string> uploaded;
};

AccountView activeAccountView() {
  DbHelper db(nullptr);
  AccountView view;
  db.getActiveUser(&view.signIn);
  view.backupUrl = db.getBackupUrl(view.signIn.c_str());
  PhotoRecords records;
  db.getUploadedPhotos(records, true);
  for (const auto& r : records) view.uploaded.push_back(r.first);
  return view;
}

PhotoRecord photoRecord(const std::string& name) {
  return PhotoRecord{name, boost::posix_time::from_iso_string("20240102T030405")};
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
    // Bob signed in on this phone before, when the service did not tell his
    // account name.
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
  // Stored once the service accepted her, before the online state is
  // announced: what follows it (the photo backup) reads her row.
  EXPECT_TRUE(activeAtOnline);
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

// A sign-in that does not get through changes nothing stored: the database
// file keeps every byte, and an account active before (the offline view of
// an earlier run) stays active, so that without a network the Model falls
// back to its offline view, and otherwise to the signed-out state.
struct RefusalCase {
  Model::ConnectionType_t network;
  bool activeBefore;  // alice is the stored active user before the attempt
  int endState;
};
const RefusalCase kRefusalCases[] = {
    {Model::ConnectionWiFi, false, 0},    {Model::ConnectionNone, false, 0}, {Model::ConnectionWiFi, true, 0},
    {Model::ConnectionCellular, true, 0}, {Model::ConnectionNone, true, 1},
};

TEST_F(ModelSignInTest, AnEmptyUserNameIsRefusedWithoutACloudRequest) {
  for (const RefusalCase& c : kRefusalCases) {
    SCOPED_TRACE(std::to_string(c.network) + (c.activeBefore ? " alice active" : " no user active"));
    if (c.activeBefore) storeDevices({"dev-a"});
    Model& m = model(c.network);
    const std::string before = fileBytes(databasePath());
    Announcements announced(m);
    m.login("", "whatever");
    EXPECT_TRUE(bed.service->requests().empty());
    EXPECT_EQ(m.lastError().type(), 3);
    EXPECT_EQ(m.lastError().code(), 0);
    EXPECT_EQ(std::string(m.lastError().what()), halvio::localizedString("INVALID_CREDENTIALS"));
    // What really happened is kept beside the text: no request at all.
    EXPECT_EQ(m.lastError().cause(), "no user name to sign in with (nothing was sent to the service)");
    EXPECT_EQ(announced.seen(), (std::vector<std::string>{"state 2", "state " + std::to_string(c.endState)}));
    EXPECT_TRUE(fileBytes(databasePath()) == before) << "the database file changed";
    EXPECT_EQ(activeSignIn(), c.activeBefore ? "alice" : "");
    Model::destroyInstance();
    DbHelper(nullptr).connection().execute("DELETE FROM users; DELETE FROM devices;");
  }
}

TEST_F(ModelSignInTest, ARefusedSignInChangesNothingStoredAndFallsBackByNetwork) {
  for (const RefusalCase& c : kRefusalCases) {
    SCOPED_TRACE(std::to_string(c.network) + (c.activeBefore ? " alice active" : " no user active"));
    if (c.activeBefore) {
      storeDevices({"dev-a"});
      DbHelper db(nullptr);
      db.setBackupUrl("smb://dev-a/Public/Alice", "alice");
      db.addUploadedPhoto(photoRecord("IMG_01924.jpg"));
    }
    Model& m = model(c.network);
    const std::string path = databasePath();
    const std::string bytes = fileBytes(path);
    const std::string rows = rowsOfEveryTable();
    Announcements announced(m);
    // A name the service does not know, and one it knows with a wrong password.
    for (const char* user : {"bob", "alice"}) {
      SCOPED_TRACE(user);
      m.login(user, "wrong");
      EXPECT_FALSE(bed.service->requests().empty());
      EXPECT_EQ(m.lastError().type(), 2);
      EXPECT_EQ(m.lastError().code(), -1);
      EXPECT_EQ(std::string(m.lastError().what()), halvio::localizedString("INVALID_CREDENTIALS"));
      // What really happened is kept beside the text.
      EXPECT_EQ(m.lastError().cause(), "the service refused the sign-in (HTTP status 401)");
      EXPECT_TRUE(fileBytes(path) == bytes) << "the database file changed";
      EXPECT_EQ(rowsOfEveryTable(), rows);
      bed.service->clearLog();
    }
    const std::string end = "state " + std::to_string(c.endState);
    EXPECT_EQ(announced.seen(), (std::vector<std::string>{"state 2", end, "state 2", end}));
    EXPECT_TRUE(p2p.loginCalls().empty());
    EXPECT_EQ(activeSignIn(), c.activeBefore ? "alice" : "");
    Model::destroyInstance();
    DbHelper(nullptr).connection().execute(
        "DELETE FROM uploaded_photos; DELETE FROM photos; DELETE FROM users; DELETE FROM devices;");
  }
}

// As a user met it: sign out, a refused sign-in as bob, then alice again. And bob's own
// account, accepted by the service: alice, bob, alice. Each account has its
// own row, backup folder and uploaded-photo records; what the photo backup
// reads when the online state is announced is the account that signed in.
TEST_F(ModelSignInTest, TwoAccountsSigningInByTurnsEachKeepTheirOwnRows) {
  bed.service->addAccount({"bob", "bobpass", "bob-p2p"});
  CloudDevice aliceDevice = cloudDevice("dev-a", "Alpha", "c1");
  aliceDevice.account = "alice";
  CloudDevice bobDevice = cloudDevice("dev-b", "Beta", "c2");
  bobDevice.account = "bob";
  bed.service->addDevice(aliceDevice);
  bed.service->addDevice(bobDevice);
  Model& m = model();
  std::vector<AccountView> atOnline;
  boost::signals2::scoped_connection probe = m.stateChanged.connect([&](Model::State::Value v) {
    if (v == Model::State::Online) atOnline.push_back(activeAccountView());
  });

  // Alice backs up two photos into her folder.
  m.login("alice", "secret");
  ASSERT_EQ(m.state(), Model::State::Online);
  {
    DbHelper db(nullptr);
    db.setBackupUrl("smb://dev-a/Public/Alice", "alice");
    db.setUseCellularData(true, "alice");
    db.addUploadedPhoto(photoRecord("IMG_01924.jpg"));
    db.addUploadedPhoto(photoRecord("IMG_01925.jpg"));
  }
  m.logout(true);

  // Bob refused, then alice.
  m.login("bob", "any");
  EXPECT_EQ(m.lastError().type(), 2);
  m.login("alice", "secret");
  ASSERT_EQ(m.state(), Model::State::Online);
  m.logout(true);

  // Bob's own account: a row of his own, nothing of alice's.
  m.login("bob", "bobpass");
  ASSERT_EQ(m.state(), Model::State::Online);
  EXPECT_EQ(activeAccount(), "bob-p2p");
  EXPECT_EQ(ids(m.devices()), std::vector<std::string>{"dev-b"});
  EXPECT_EQ(storedDeviceIds(), std::vector<std::string>{"dev-b"});
  {
    DbHelper db(nullptr);
    db.setBackupUrl("smb://dev-b/Public/Bob", "bob");
    db.addUploadedPhoto(photoRecord("IMG_01924.jpg"));
  }
  m.logout(true);

  m.login("alice", "secret");
  ASSERT_EQ(m.state(), Model::State::Online);
  EXPECT_EQ(ids(m.devices()), std::vector<std::string>{"dev-a"});

  const std::vector<std::string> alicePhotos{"IMG_01924.jpg", "IMG_01925.jpg"};
  ASSERT_EQ(atOnline.size(), 4u);
  for (std::size_t i : {0u, 1u, 3u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(atOnline[i].signIn, "alice");
  }
  EXPECT_TRUE(atOnline[0].uploaded.empty());
  EXPECT_EQ(atOnline[1].backupUrl, "smb://dev-a/Public/Alice");
  EXPECT_EQ(atOnline[1].uploaded, alicePhotos);
  EXPECT_EQ(atOnline[2].signIn, "bob");
  EXPECT_EQ(atOnline[2].backupUrl, "");
  EXPECT_TRUE(atOnline[2].uploaded.empty());
  EXPECT_EQ(atOnline[3].backupUrl, "smb://dev-a/Public/Alice");
  EXPECT_EQ(atOnline[3].uploaded, alicePhotos);

  DbHelper db(nullptr);
  EXPECT_TRUE(db.getUseCellularData("alice"));
  EXPECT_FALSE(db.getUseCellularData("bob"));
  EXPECT_EQ(db.getBackupUrl("bob"), "smb://dev-b/Public/Bob");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE sso_user = 'alice' AND name = 'alice-p2p' AND active = 1"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE sso_user = 'bob' AND name = 'bob-p2p' AND active = 0"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM uploaded_photos u JOIN users r ON u.user_id = r._ID "
                  "WHERE r.sso_user = 'bob'"),
            1);
}

// Only the service's 401 means a wrong user name or password; a service out
// of reach, a silent one, a TLS failure, a reply that is not HTTP or another
// refusal says what happened, in the message the sign-in screen shows.
// A service that was not reached (nothing took the connection, no answer,
// the connection cut under the handshake) is no network for the stored
// user: that user's offline view, saying why; never for an answer of the
// service, nor for another user.
TEST_F(ModelSignInTest, EachSignInFailureShowsItsOwnCause) {
  halvio::test::TempDir otherPki("halvio-pki");
  halvio::test::TestCa otherCa(otherPki.path(), "other");
  halvio::test::SilentService silent;
  const std::string silentCause = "the cloud service at 127.0.0.1:" + std::to_string(silent.server.port()) +
                                  " did not answer within 2 s";
  // Takes the connection and closes it at once: the TLS handshake is cut.
  halvio::test::LoopbackServer closing("closing service", [](int) {});
  const std::string unknownName = "https://nowhere.halvio.test:" + std::to_string(bed.service->port());
  const struct {
    const char* what;
    std::function<void(CloudSettings&)> settings;  // null: the bed's
    std::function<void(CloudServiceDouble&)> service;
    const char* password;
    bool invalidCredentials;
    const char* cause;  // a part of the cause, also in the message
    bool unreached;     // the service was not reached
    bool nameServer = false;  // a name server that knows no name answers
  } cases[] = {
      {"wrong password", nullptr, nullptr, "wrong", true, "HTTP status 401", false},
      {"status 401 whatever the password", nullptr, [](CloudServiceDouble& s) { s.setSignInStatus(401); },
       "secret", true, "HTTP status 401", false},
      {"status 403", nullptr, [](CloudServiceDouble& s) { s.setSignInStatus(403); }, "secret", false,
       "HTTP status 403", false},
      {"status 500", nullptr, [](CloudServiceDouble& s) { s.setSignInStatus(500); }, "secret", false,
       "HTTP status 500", false},
      {"a reply that is not HTTP", nullptr, [](CloudServiceDouble& s) { s.setNonHttp(true); }, "secret",
       false, "Non-HTTP response", false},
      {"a certificate from another CA", [&](CloudSettings& c) { c.caFile = otherCa.caFile(); }, nullptr,
       "secret", false, "certificate", false},
      {"no service at the address", [](CloudSettings& c) { c.baseUrl = "https://127.0.0.1:9"; }, nullptr,
       "secret", false, "refused", true},
      {"a service that never answers", [&](CloudSettings& c) {
         c.baseUrl = silent.baseUrl();
         c.timeout = std::chrono::seconds(2);
       }, nullptr, "secret",
       false, silentCause.c_str(), true},
      {"a connection closed during the handshake",
       [&](CloudSettings& c) { c.baseUrl = "https://127.0.0.1:" + std::to_string(closing.port()); }, nullptr,
       "secret", false, "during the TLS handshake", true},
      // The service by a host name: no name server reachable is a home
      // without the internet; "no such name" is the name server's answer.
      {"a host name no name server answers for", [&](CloudSettings& c) { c.baseUrl = unknownName; }, nullptr,
       "secret", false, "Temporary failure in name resolution", true},
      {"a host name the name server says does not exist", [&](CloudSettings& c) { c.baseUrl = unknownName; },
       nullptr, "secret", false, "Name or service not known", false, true},
  };
  for (const bool stored : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (stored ? ", alice stored" : ", no user stored"));
      if (c.settings && !halvio::test::privateNames() && std::string(c.what).find("host name") != std::string::npos)
        continue;  // no name files of this process's own
      std::unique_ptr<halvio::test::NameServerDouble> nameServer;
      std::unique_ptr<halvio::test::NameServerInUse> asked;
      if (c.nameServer) {
        nameServer = std::make_unique<halvio::test::NameServerDouble>();
        asked = std::make_unique<halvio::test::NameServerInUse>(nameServer->address());
      }
      if (stored) storeDevices({"dev-a"});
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
      const bool offline = stored && c.unreached;
      std::string expected = "Cannot sign in: %s";
      if (c.invalidCredentials) expected = halvio::localizedString("INVALID_CREDENTIALS");
      if (offline) expected = halvio::localizedString("CLOUD_UNREACHABLE");
      const std::size_t at = expected.find("%s");
      if (at != std::string::npos) expected.replace(at, 2, error.cause());
      EXPECT_EQ(std::string(error.what()), expected);
      EXPECT_EQ(m.serviceUnreached(), offline);
      EXPECT_EQ(m.state(), offline ? Model::State::Cached : Model::State::Initial);
      if (stored) {
        // The stored devices are there either way; nothing stored changed.
        EXPECT_EQ(ids(m.devices()), std::vector<std::string>{"dev-a"});
        EXPECT_EQ(activeSignIn(), "alice");
        // Another user typed in meanwhile is not shown alice's view.
        m.login("bob", "any");
        EXPECT_FALSE(m.serviceUnreached());
        EXPECT_EQ(m.state(), Model::State::Initial);
      }
      Model::destroyInstance();
      bed.service->setSignInStatus(0);
      bed.service->setNonHttp(false);
      DbHelper(nullptr).connection().execute("DELETE FROM users; DELETE FROM devices;");
    }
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
