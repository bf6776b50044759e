// The Model's network side: tunnel addresses and route kinds, network changes
// and the tunnel restart, the peer-network slots, leaving a device, the cloud
// record of one device, device paths and web links. The cloud service is the
// HTTPS double on loopback; the peer network is a scripted manager.
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <boost/weak_ptr.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "cloud/cloud_test_support.h"
#include "cloud/halvio_client.h"
#include "fakes/fake_device_connector.h"
#include "fakes/fake_p2p_manager.h"
#include "fakes/test_home.h"
#include "model/db/db_helper.h"
#include "model/db/statement.h"
#include "model/device.h"
#include "model/device_connector.h"
#include "model/model.h"

namespace {

using halvio::test::CloudBed;
using halvio::test::CloudCall;
using halvio::test::CloudDevice;
using halvio::test::FakeDeviceConnector;
using halvio::test::FakeP2PManager;
using halvio::test::TestHome;

// True when cond holds within a few seconds.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string storedText(const std::string& column, const std::string& deviceId) {
  DbHelper db(nullptr);
  sqlite3pp::query q(db.connection(), "SELECT " + column + " FROM devices WHERE device_id = :id");
  q.bind(":id", deviceId);
  return q.next() ? q.current().get<std::string>(0) : "<no row>";
}

class ModelNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Model::setCloudSettings(bed.settings());
    Model::setP2PManagerFactory([this]() -> P2PManager* { return &p2p; });
  }
  void TearDown() override {
    p2p.releaseLogins();
    boost::weak_ptr<Model> last = Model::existing();
    Model::destroyInstance();
    // A task still running on the Model's queue holds the Model, and through
    // it the fake manager of this fixture: it ends before the fixture goes.
    for (int i = 0; i < 2000 && !last.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(last.expired()) << "the Model outlived its test";
    DeviceConnector::install(nullptr);
    Model::setP2PManagerFactory(nullptr);
    Model::setCloudSettings(CloudSettings());
    Model::setPeerCredentials("", "");
  }
  // Stores the devices (with alice active) before the Model reads them.
  void storeDevices(const std::vector<std::string>& deviceIds) {
    DbHelper db(nullptr);
    db.setActiveUser("alice", "alice-p2p");
    for (const std::string& id : deviceIds) {
      sqlite3pp::statement insert(db.connection(), "INSERT INTO devices (device_id, alias) VALUES (:id, :id)");
      insert.bind(":id", id);
      insert.execute();
    }
  }
  Model& model(Model::ConnectionType_t type = Model::ConnectionWiFi) {
    Model* m = Model::instance();
    m->start(type);
    return *m;
  }
  // The service lists "dev-a" (model NX300), the database holds it, and the
  // Model is signed in on a cellular network with its list refreshed.
  boost::shared_ptr<Device> listedAndRefreshed() {
    addListedDevice();
    storeDevices({"dev-a"});
    Model& m = model(Model::ConnectionCellular);
    EXPECT_TRUE(m.cloud().login("alice", "secret"));
    m.refreshDevices();
    return m.findDevice("dev-a");
  }
  void addListedDevice() {
    CloudDevice listed;
    listed.username = "dev-a";
    listed.id = "c1";
    listed.model = "NX300";
    listed.serial = "S-1";
    listed.owner = "alice";
    bed.service->addDevice(listed);
  }

  FakeP2PManager p2p;
  CloudBed bed;
  TestHome home;
};

TEST_F(ModelNetworkTest, TunnelAddressesTellRelayFromDirectRoutes) {
  Model& m = model();
  p2p.login("alice-p2p", "secret");
  p2p.addPeer("kind0", "5.0.0.10", 0);
  p2p.addPeer("kind3", "5.0.0.13", 3);
  p2p.addPeer("kind4", "5.0.0.14", 4);
  p2p.addPeer("kind5", "5.0.0.15", 5);

  struct Case {
    const char* id;
    bool ok;
    const char* address;
    std::int32_t type;  // 7: left as it was
  };
  const Case cases[] = {
      {"kind0", true, "5.0.0.10", 2}, {"kind3", true, "5.0.0.13", 2}, {"kind4", true, "5.0.0.14", 1},
      {"kind5", true, "5.0.0.15", 1}, {"nobody", false, "", 7},
      // Already open: the manager reports no route again; the kept one counts.
      {"kind4", true, "5.0.0.14", 1}, {"kind3", true, "5.0.0.13", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::string address = "stale";
    std::int32_t type = 7;
    EXPECT_EQ(m.resolveDeviceAddress(c.id, address, type), c.ok);
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(type, c.type);
  }

  // Closing forgets the connection; a new one reports its route again.
  m.closePeerConnection("kind5");
  EXPECT_EQ(p2p.disconnectedPeers(), (std::vector<std::string>{"kind5"}));
  p2p.addPeer("kind5", "5.0.0.25", 0);
  std::string address;
  std::int32_t type = 7;
  ASSERT_TRUE(m.resolveDeviceAddress("kind5", address, type));
  EXPECT_EQ(address, "5.0.0.25");
  EXPECT_EQ(type, 2);
}

TEST_F(ModelNetworkTest, WithoutAManagerNoTunnelAddressIsFound) {
  Model::setP2PManagerFactory(nullptr);
  Model& m = model();
  std::string address = "stale";
  std::int32_t type = 3;
  EXPECT_FALSE(m.resolveDeviceAddress("dev-a", address, type));
  EXPECT_EQ(address, "");
  EXPECT_EQ(type, 3);
  m.closePeerConnection("dev-a");  // nothing to close
}

TEST_F(ModelNetworkTest, TheTunnelRestartDoesNotHoldTheCallersThread) {
  storeDevices({"dev-a"});
  Model& m = model(Model::ConnectionNone);
  m.setState(Model::State::Cached);
  const boost::shared_ptr<Device> device = m.findDevice("dev-a");
  ASSERT_TRUE(device);
  Model::setPeerCredentials("alice-p2p", "secret");
  p2p.holdLogins();

  // The main thread's call returns while the sign-in is still held.
  std::promise<void> returned;
  std::thread mainThread([&] {
    m.setConnectionType(Model::ConnectionWiFi);
    returned.set_value();
  });
  const bool returnedInTime =
      returned.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!returnedInTime) p2p.releaseLogins();
  mainThread.join();
  ASSERT_TRUE(returnedInTime);
  ASSERT_TRUE(p2p.waitUntilHeld());
  EXPECT_EQ(m.connectionType(), Model::ConnectionWiFi);
  EXPECT_EQ(device->state(), Device::SignedOut);
  p2p.releaseLogins();

  ASSERT_TRUE(p2p.waitForFinishedLogins(1));
  EXPECT_EQ(p2p.loginCalls()[0], (std::pair<std::string, std::string>("alice-p2p", "secret")));
  EXPECT_TRUE(eventually([&] { return device->state() == Device::Disconnected; }));
  EXPECT_EQ(m.state(), Model::State::Cached);
}

TEST_F(ModelNetworkTest, AQueuedRestartIsDroppedWhenTheOfflineViewHasEnded) {
  Model& m = model(Model::ConnectionNone);
  m.setState(Model::State::Cached);
  Model::setPeerCredentials("alice-p2p", "secret");
  p2p.loginResult = -6;  // the first restart fails and leaves the manager idle
  p2p.holdLogins();
  m.setConnectionType(Model::ConnectionWiFi);
  ASSERT_TRUE(p2p.waitUntilHeld());
  m.setConnectionType(Model::ConnectionCellular);  // queued behind the held one
  m.setState(Model::State::Initial);               // e.g. signed out meanwhile
  p2p.releaseLogins();
  ASSERT_TRUE(p2p.waitForFinishedLogins(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(p2p.loginCalls().size(), 1u);
  EXPECT_EQ(m.lastError().type(), 1);
  EXPECT_EQ(m.lastError().code(), -6);
}

TEST_F(ModelNetworkTest, AQueuedRestartIsDroppedWhenTheModelIsReleased) {
  Model& m = model(Model::ConnectionNone);
  m.setState(Model::State::Cached);
  Model::setPeerCredentials("alice-p2p", "secret");
  p2p.loginResult = -6;
  p2p.holdLogins();
  m.setConnectionType(Model::ConnectionWiFi);
  ASSERT_TRUE(p2p.waitUntilHeld());
  m.setConnectionType(Model::ConnectionWiFi);  // queued behind the held one
  Model::destroyInstance();                    // the application ends
  p2p.releaseLogins();
  ASSERT_TRUE(p2p.waitForFinishedLogins(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(p2p.loginCalls().size(), 1u);
}

TEST_F(ModelNetworkTest, TheTunnelStoppingEndsInTheOfflineViewOnlyForAStoredUser) {
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored);
    {
      DbHelper db(nullptr);
      if (stored) {
        db.setActiveUser("alice", "alice-p2p");
      } else {
        db.clearActiveUser();
      }
    }
    Model& m = model();
    m.setState(Model::State::Online);
    std::thread tunnel([&] { p2p.sessionStopped(); });  // a thread of the tunnel core
    tunnel.join();
    EXPECT_EQ(m.state(), stored ? Model::State::Cached : Model::State::Initial);
    Model::destroyInstance();
  }
}

TEST_F(ModelNetworkTest, ALostPeerDisconnectsItsDevice) {
  auto connector = boost::make_shared<FakeDeviceConnector>();
  connector->type = Device::Vpn;
  connector->address = "5.0.0.9";
  DeviceConnector::install(connector);
  storeDevices({"dev-a", "dev-b"});
  Model& m = model();
  const boost::shared_ptr<Device> a = m.findDevice("dev-a");
  const boost::shared_ptr<Device> b = m.findDevice("dev-b");
  p2p.login("alice-p2p", "secret");  // the result reaches both devices
  ASSERT_TRUE(eventually([&] { return a->state() == Device::Disconnected && b->state() == Device::Disconnected; }));
  ASSERT_TRUE(a->connect(true));
  ASSERT_TRUE(b->connect(true));
  ASSERT_TRUE(a->isConnected());

  std::thread tunnel([&] { p2p.peerDisconnected("dev-a"); });
  tunnel.join();
  EXPECT_TRUE(eventually([&] { return !a->isConnected(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(b->isConnected());
}

TEST_F(ModelNetworkTest, LeavingADeviceAnnouncesAtOnceThenRemovesAndSaves) {
  bed.service->addDevice([] {
    CloudDevice d;
    d.username = "dev-b";
    d.id = "c2";
    d.owner = "alice";
    return d;
  }());
  storeDevices({"dev-a", "dev-b", "dev-c"});
  Model& m = model();
  ASSERT_TRUE(m.cloud().login("alice", "secret"));
  bed.service->clearLog();
  DeviceInfo owned = m.findDevice("dev-b")->info();
  owned.cloudId = "c2";
  owned.isOwner = true;
  m.findDevice("dev-b")->setInfo(owned);

  std::vector<std::vector<std::string>> announced;
  boost::signals2::scoped_connection slot =
      m.devicesChanged.connect([&](const std::vector<boost::shared_ptr<Device>>& list) {
        std::vector<std::string> ids;
        for (const auto& d : list) ids.push_back(d->id());
        announced.push_back(ids);
      });

  m.leaveDevice(3);  // beyond the end: nothing happens
  m.leaveDevice(static_cast<std::size_t>(-1));
  EXPECT_TRUE(announced.empty());
  EXPECT_EQ(m.devices().size(), 3u);

  m.leaveDevice(1);  // dev-b: owned, known to the cloud service
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0], (std::vector<std::string>{"dev-a", "dev-c"}));
  EXPECT_TRUE(eventually([&] {
    for (const CloudCall& call : bed.service->calls())
      if (call.method == "unregister" && call.moniker == "/root/devices/c2") return true;
    return false;
  }));
  EXPECT_TRUE(eventually([&] { return storedText("device_id", "dev-b") == "<no row>"; }));
  EXPECT_TRUE(p2p.leftNetworks().empty());

  m.leaveDevice(1);  // dev-c: no cloud id, a member of the peer network only
  EXPECT_EQ(announced.back(), (std::vector<std::string>{"dev-a"}));
  EXPECT_TRUE(eventually([&] { return p2p.leftNetworks() == std::vector<std::string>{"dev-c"}; }));
  EXPECT_TRUE(eventually([&] { return storedText("device_id", "dev-c") == "<no row>"; }));
  EXPECT_EQ(storedText("device_id", "dev-a"), "dev-a");
}

TEST_F(ModelNetworkTest, LeavingADeviceObjectFindsItWhereverTheListPutIt) {
  storeDevices({"dev-a", "dev-b", "dev-c"});
  Model& m = model();
  boost::shared_ptr<Device> tapped = m.findDevice("dev-b");
  ASSERT_TRUE(tapped);
  // A relisting moved it: dev-a is gone, so dev-b now sits at index 0.
  m.leaveDevice(std::size_t{0});
  ASSERT_TRUE(m.leaveDevice(tapped));
  std::vector<std::string> ids;
  for (const auto& d : m.devices()) ids.push_back(d->id());
  EXPECT_EQ(ids, (std::vector<std::string>{"dev-c"}));
  // Gone already, or never known: nothing changes.
  EXPECT_FALSE(m.leaveDevice(tapped));
  EXPECT_FALSE(m.leaveDevice(boost::shared_ptr<Device>()));
  EXPECT_EQ(m.devices().size(), 1u);
}

TEST_F(ModelNetworkTest, ADeviceRecordWaitsForTheFirstRefreshThenIsStored) {
  addListedDevice();
  bed.service->dropMidList(true);  // the first refresh fails
  storeDevices({"dev-a"});
  Model& m = model(Model::ConnectionCellular);
  ASSERT_TRUE(m.cloud().login("alice", "secret"));
  const boost::shared_ptr<Device> device = m.findDevice("dev-a");
  DeviceInfo info = device->info();
  info.cloudId = "c1";
  device->setInfo(info);

  std::atomic<bool> done{false};
  std::string failure;
  std::thread connectAction([&] {
    try {
      m.updateDeviceInfo(*device);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done);  // no refresh has ended yet

  m.refreshDevices();
  connectAction.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(device->info().model, "NX300");  // through the management relay
  EXPECT_EQ(storedText("model", "dev-a"), "NX300");

  // Later calls do not wait.
  std::thread again([&] { m.updateDeviceInfo(*device); });
  again.join();
}

// A record the database cannot take (here a trigger refuses with the words
// of a full disk) does not fail the connect that asked for it: the record
// stays in memory and the failure is noted for whoever reports what was not
// stored; the next save that works clears the note.
TEST_F(ModelNetworkTest, ADeviceRecordTheDatabaseRefusesIsNotedNotRaised) {
  const boost::shared_ptr<Device> device = listedAndRefreshed();
  ASSERT_TRUE(device);
  Model& m = *Model::instance();
  EXPECT_TRUE(m.notStored().empty());
  DbHelper(nullptr).connection().execute(
      "CREATE TRIGGER refuse BEFORE UPDATE ON devices BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");

  EXPECT_NO_THROW(m.updateDeviceInfo(*device));
  EXPECT_EQ(device->info().model, "NX300");
  const std::map<std::string, std::string> notStored = m.notStored();
  ASSERT_EQ(notStored.count(Model::kDeviceListStored), 1u);
  EXPECT_EQ(notStored.at(Model::kDeviceListStored), "database or disk is full");

  DbHelper(nullptr).connection().execute("DROP TRIGGER refuse");
  m.refreshDevices();
  EXPECT_TRUE(m.notStored().empty());
  EXPECT_EQ(storedText("model", "dev-a"), "NX300");
}

// The record refresh of a connect runs for a while (cloud relay); a
// device-list refresh that changes the record meanwhile must not be undone
// when the refreshed fields are written.
TEST_F(ModelNetworkTest, ADeviceRecordRefreshKeepsChangesMadeMeanwhile) {
  const boost::shared_ptr<Device> device = listedAndRefreshed();
  ASSERT_TRUE(device);
  Model& m = *Model::instance();
  ASSERT_EQ(device->info().cloudId, "c1");

  bed.service->setDelay(std::chrono::milliseconds(600));
  std::string failure;
  std::thread connectAction([&] {
    try {
      m.updateDeviceInfo(*device);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // What a refresh's merge writes while the record is being asked for.
  DeviceInfo renamed = device->info();
  renamed.alias = "Renamed";
  renamed.smbUser = "new-user";
  device->setInfo(renamed);
  connectAction.join();
  bed.service->setDelay(std::chrono::milliseconds(0));

  EXPECT_EQ(failure, "");
  const DeviceInfo after = device->info();
  EXPECT_EQ(after.alias, "Renamed");
  EXPECT_EQ(after.smbUser, "new-user");
  EXPECT_EQ(device->name(), "Renamed");
  EXPECT_EQ(after.model, "NX300");  // what the record refresh itself brought
  EXPECT_EQ(after.serial, "S-1");
  EXPECT_EQ(after.online, 1);
  EXPECT_EQ(storedText("alias", "dev-a"), "Renamed");
}

TEST_F(ModelNetworkTest, PathsAndWebLinksOfFilesOnKnownDevices) {
  storeDevices({"dev-a"});
  Model& m = model();
  ASSERT_TRUE(m.cloud().login("alice", "secret"));
  DeviceInfo info = m.findDevice("dev-a")->info();
  info.cloudId = "c1";
  m.findDevice("dev-a")->setInfo(info);
  bed.service->setLinkUri("https://share.example.test/l/model");
  bed.service->clearLog();

  // A device the Model does not know: nothing is asked.
  EXPECT_EQ(m.devicePath("smb://u:p@dev-x/Public/a.jpg"), "");
  EXPECT_EQ(m.createWebLink("smb://u:p@dev-x/Public/a.jpg", "", 0, 0, 0), "");
  EXPECT_TRUE(bed.service->requests().empty());
  EXPECT_THROW(m.devicePath("http://dev-a/Public/a.jpg"), std::runtime_error);
  EXPECT_THROW(m.createWebLink("smb://dev-a", "", 0, 0, 0), std::runtime_error);
  // Share names that name no share are URL errors too, raised as runtime
  // errors like the others (callers catch nothing else), before anything is
  // sent.
  for (const char* url : {"smb://u:p@dev-a/../a.jpg", "smb://u:p@dev-a/%2E%2E/a.jpg", "smb://dev-a/./a.jpg",
                          "smb://dev-a/a%5Cb/c.jpg", "smb://dev-a/a%00b/c.jpg"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(m.devicePath(url), std::runtime_error);
    EXPECT_THROW(m.createWebLink(url, "", 0, 0, 0), std::runtime_error);
  }
  EXPECT_TRUE(bed.service->requests().empty());

  // The device cannot tell its share's folder: the default one.
  EXPECT_EQ(m.devicePath("smb://u:p@dev-a/Public/dir%20x/a.jpg"), "/data/Public/dir x/a.jpg");
  EXPECT_EQ(m.devicePath("smb://u:p@dev-a/Public/"), "/data/Public/");
  bed.service->clearLog();
  EXPECT_EQ(m.createWebLink("smb://u:p@dev-a/Public/dir/a.jpg", "pw", 3, 1700000000000LL, 1),
            "https://share.example.test/l/model");
  bool sent = false;
  for (const CloudCall& call : bed.service->calls()) {
    if (call.bodyType != "createSharedLinks") continue;
    sent = true;
    EXPECT_NE(call.bodyXml.find("<DeviceId>c1</DeviceId><VisitCount>3</VisitCount>"), std::string::npos);
    EXPECT_NE(call.bodyXml.find("<NotifyWhenAccessed>True</NotifyWhenAccessed><Password>pw</Password>"),
              std::string::npos);
    EXPECT_NE(call.bodyXml.find("<Path>/data/Public/dir/a.jpg</Path>"), std::string::npos);
  }
  EXPECT_TRUE(sent);
}

}  // namespace
