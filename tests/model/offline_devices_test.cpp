// A restart at home without the internet: the sign-in does not reach the
// cloud service, and the offline view reaches the stored device on the
// local network at its last address, checked against the serial its last
// device list gave, without the service (the cloud double, the device's
// HTTP side on 127.0.0.2 and a scripted peer-to-peer manager).
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "device_connect_bed.h"
#include "model/db/db_helper.h"
#include "model/db/statement.h"
#include "model/device.h"
#include "model/device_impl.h"
#include "model/model.h"
#include "peers/packet_watch.h"
#include "support/host_names.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

using Bed = OnlineDeviceBed;

enum class Outage { kRefused, kDropped, kNoName };

const char* outageName(Outage outage) {
  switch (outage) {
    case Outage::kRefused:
      return "its port refused";
    case Outage::kDropped:
      return "its port dropping every SYN";
    case Outage::kNoName:
      return "its name unresolvable, no name server reachable";
  }
  return "";
}

void cut(Bed& bed, Outage outage) {
  switch (outage) {
    case Outage::kRefused:
      bed.stopCloud();
      break;
    case Outage::kDropped:
      bed.dropCloudPort();
      break;
    case Outage::kNoName:
      bed.hideCloudName();
      break;
  }
}

// The states a device enters, as they are announced.
class StateLog {
 public:
  explicit StateLog(Device& device)
      : m_connection(device.stateChanged.connect([this](Device& d) {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_states.push_back(d.state());
        })) {}
  std::vector<int> states() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_states;
  }

 private:
  std::mutex m_mutex;
  std::vector<int> m_states;
  boost::signals2::scoped_connection m_connection;
};

// The first run: signed in, the device connected at home once and its list
// stored (its serial and last address with it); the Model then goes.
void runOnceSignedIn(Bed& bed) {
  Model* model = bed.signIn();
  ASSERT_EQ(Model::State::Online, model->state());
  boost::shared_ptr<Device> device = model->findDevice(Bed::kDeviceId);
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->connect(true));
  ASSERT_EQ(Device::Lan, device->connectionType()) << device->connectError();
  ASSERT_TRUE(device->disconnect(true));
  Model::destroyInstance();
  bed.p2p.stateValue = P2PManager::Idle;  // the next run's manager
}

// The next run's Model, started on Wi-Fi, with the stored device.
Model& startAgain() {
  Model* model = Model::instance();
  model->start(Model::ConnectionWiFi);
  return *model;
}

// The device once the events queued for it (the offline view's release
// and connect, a sign-in's or a sign-out's) have run.
boost::shared_ptr<Device> settled(Model& model) {
  boost::shared_ptr<Device> device = model.findDevice(Bed::kDeviceId);
  if (device) device->impl().settleQueuedEvents(std::chrono::seconds(30));
  return device;
}

// Whatever keeps the service away (its port refused, its port dropping every
// SYN, its host name unresolvable with no name server), the stored user gets
// the offline view and the stored device is connected at its last LAN
// address, its port 10000 naming the serial the last list gave; the SMB
// sessions take the account's sign-in and password, and nothing goes to the
// service after its failed sign-in, nor to the peer network. Before, the
// device stayed signed out and was never tried.
TEST(OfflineDevices, AStoredDeviceIsReachedAtHomeWhateverKeepsTheServiceAway) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  for (Outage outage : {Outage::kRefused, Outage::kDropped, Outage::kNoName}) {
    SCOPED_TRACE(outageName(outage));
    if (outage == Outage::kNoName && !privateNames()) continue;
    Bed bed;
    runOnceSignedIn(bed);
    if (::testing::Test::HasFatalFailure()) return;
    const std::size_t peerLogins = bed.p2p.loginCalls().size();
    PacketWatch toService(bed.cloudPort());
    cut(bed, outage);
    Model& model = startAgain();
    ASSERT_TRUE(model.findDevice(Bed::kDeviceId));
    EXPECT_EQ("SN0001", model.findDevice(Bed::kDeviceId)->info().serial);
    model.login("alice", Bed::kPassword);
    EXPECT_EQ(Model::State::Cached, model.state());
    EXPECT_TRUE(model.serviceUnreached());
    EXPECT_TRUE(model.reachesDevicesOffline());
    EXPECT_NE(std::string::npos, model.serviceOutage().find(bed.cloudHostPort().substr(0, 10)))
        << model.serviceOutage();
    toService.packetsSince();  // the failed sign-in's
    boost::shared_ptr<Device> device = settled(model);
    ASSERT_TRUE(device);
    EXPECT_EQ(Device::Connected, device->state()) << device->connectError();
    EXPECT_EQ(Device::Lan, device->connectionType());
    EXPECT_EQ(Bed::kDeviceAddress, device->ip());
    EXPECT_EQ("", device->connectError());
    const Model::DeviceAccount account = model.deviceAccount();
    EXPECT_EQ("alice", account.user);
    EXPECT_EQ(Bed::kPassword, account.password);
    EXPECT_FALSE(account.ofPeerNetwork);
    EXPECT_EQ(0, toService.packetsSince());
    EXPECT_EQ(0, bed.p2p.connectCalls());
    EXPECT_EQ(peerLogins, bed.p2p.loginCalls().size());
  }
}

// The serial is what makes an address the device's: a host there that names
// another (or a device stored without one, by an older version) is not
// taken, the cause says why and that the service is not reached; without a
// serial nothing is sent there at all.
TEST(OfflineDevices, AnAddressThatDoesNotNameTheStoredSerialIsNotTaken) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  struct Case {
    const char* what;
    const char* serialSql;
    const char* why;
  };
  for (const Case& c : {Case{"another serial", "'SN9999'", "another device answers there"},
                        Case{"none stored", "NULL", "no device list has given its serial to check it by"}}) {
    SCOPED_TRACE(c.what);
    Bed bed;
    runOnceSignedIn(bed);
    if (::testing::Test::HasFatalFailure()) return;
    DbHelper(nullptr).connection().execute(std::string("UPDATE devices SET serial = ") + c.serialSql);
    bed.stopCloud();
    Model& model = startAgain();
    model.login("alice", Bed::kPassword);
    ASSERT_TRUE(model.reachesDevicesOffline());
    boost::shared_ptr<Device> device = settled(model);
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->isConnected());
    EXPECT_EQ(Device::Disconnected, device->state());
    EXPECT_TRUE(device->connect(true));  // as opening it asks (the device without a serial was not tried)
    EXPECT_FALSE(device->isConnected());
    const std::string cause = device->connectError();
    EXPECT_EQ(0u, cause.find(std::string("Home NAS cannot be reached: it does not answer at 127.0.0.2 on the local "
                                         "network (") +
                             c.why + "), and the cloud service is not reached (the cloud service at " +
                             bed.cloudHostPort() + ": connect: Connection refused)"))
        << cause;
  }
}

// What the offline view connected stays connected while the sign-in is
// asked again: one that still does not reach the service changes nothing,
// one that signs in takes the device over as it is (the same object, never
// disconnected or connected twice), and a refusal by the service signs it
// out.
TEST(OfflineDevices, ASignInAskedAgainKeepsWhatIsConnectedUntilTheServiceRefuses) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  if (!privateNames()) GTEST_SKIP() << "needs name files of its own (a private mount namespace)";
  Bed bed;
  runOnceSignedIn(bed);
  if (::testing::Test::HasFatalFailure()) return;
  bed.hideCloudName();
  Model& model = startAgain();
  model.login("alice", Bed::kPassword);
  boost::shared_ptr<Device> device = settled(model);
  ASSERT_TRUE(device && device->isConnected()) << (device ? device->connectError() : "no device");
  StateLog log(*device);

  model.login("alice", Bed::kPassword);  // still unreachable
  EXPECT_EQ(Model::State::Cached, model.state());
  EXPECT_TRUE(model.reachesDevicesOffline());
  device->impl().settleQueuedEvents(std::chrono::seconds(30));  // what the sign-in queued has run
  EXPECT_TRUE(device->isConnected());

  bed.showCloudName();
  model.login("alice", Bed::kPassword);  // the service answers
  EXPECT_EQ(Model::State::Online, model.state());
  EXPECT_FALSE(model.reachesDevicesOffline());
  EXPECT_EQ(device, model.findDevice(Bed::kDeviceId));
  device->impl().settleQueuedEvents(std::chrono::seconds(30));
  EXPECT_TRUE(device->isConnected());
  EXPECT_TRUE(model.deviceListKnown());
  EXPECT_TRUE(log.states().empty()) << "the connected device was disconnected or connected again";

  // Offline again, then refused: the device waits for a sign-in.
  Model::destroyInstance();
  bed.p2p.stateValue = P2PManager::Idle;
  bed.hideCloudName();
  Model& again = startAgain();
  again.login("alice", Bed::kPassword);
  boost::shared_ptr<Device> stored = settled(again);
  ASSERT_TRUE(stored && stored->isConnected());
  bed.showCloudName();
  bed.cloud().setSignInStatus(401);
  again.login("alice", Bed::kPassword);
  EXPECT_EQ(Model::State::Initial, again.state());
  EXPECT_FALSE(again.reachesDevicesOffline());
  // The withdrawal's disconnect, then its result.
  stored->impl().settleQueuedEvents(std::chrono::seconds(30));
  stored->impl().settleQueuedEvents(std::chrono::seconds(30));
  EXPECT_EQ(Device::SignedOut, stored->state());
}

// A device list that did not come leaves the stored devices with no SMB user
// of their own: their sessions take the account's sign-in and password (as
// the last list's did), never the peer network's account name, which no
// device knows. Once a list came, the kept peer credentials.
TEST(OfflineDevices, AListThatDidNotComeKeepsTheAccountsCredentials) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  Bed bed;
  runOnceSignedIn(bed);
  if (::testing::Test::HasFatalFailure()) return;
  bed.cloud().dropMidList(true);  // the list cut off: it did not come
  Model& model = startAgain();
  model.login("alice", Bed::kPassword);
  ASSERT_EQ(Model::State::Online, model.state());
  ASSERT_FALSE(model.lastRefreshError().empty());
  EXPECT_FALSE(model.deviceListKnown());
  Model::DeviceAccount account = model.deviceAccount();
  EXPECT_EQ("alice", account.user);
  EXPECT_EQ(Bed::kPassword, account.password);
  EXPECT_FALSE(account.ofPeerNetwork);
  // What the service did not say is not said of the device.
  EXPECT_EQ(3, model.findDevice(Bed::kDeviceId)->info().online);

  bed.cloud().dropMidList(false);
  model.refreshDevices();
  ASSERT_TRUE(model.deviceListKnown()) << model.lastRefreshError();
  account = model.deviceAccount();
  EXPECT_TRUE(account.ofPeerNetwork);
  EXPECT_EQ(Model::peerUserName(), account.user);
}

}  // namespace
}  // namespace halvio::test
