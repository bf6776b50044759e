// Connecting and disconnecting a device through the Model: the LAN address
// found through the cloud relay and the port-10000 check, the tunnel with its
// route kinds (scripted peer-to-peer manager), and the device's media server
// (a real minidlna on the device's address).
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/make_shared.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "device_connect_bed.h"
#include "fakes/fake_device_connector.h"
#include "media/media_samples.h"
#include "model/db/db_helper.h"
#include "model/device.h"
#include "model/media_server_client.h"
#include "model/model.h"
#include "peers/minidlna_server.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

using Bed = OnlineDeviceBed;

// The media server's check of the device's last connect, once it has ended.
Device::MediaServer checkedMedia(const boost::shared_ptr<Device>& device) {
  return device->awaitMediaServerCheck(std::chrono::steady_clock::now() + std::chrono::seconds(30));
}

boost::shared_ptr<Device> signedInDevice(Bed& bed) {
  Model* model = bed.signIn();
  EXPECT_EQ(Model::State::Online, model->state());
  boost::shared_ptr<Device> device = model->findDevice(Bed::kDeviceId);
  EXPECT_TRUE(device);
  if (device) {
    EXPECT_EQ(Device::Disconnected, device->state());
  }
  return device;
}

TEST(DeviceConnect, FindsTheLanAddressThroughTheRelayAndConnectsWithoutMediaServer) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  Bed bed;
  boost::shared_ptr<Device> device = signedInDevice(bed);
  ASSERT_TRUE(device);

  EXPECT_TRUE(device->connect(true));
  EXPECT_EQ(Device::Connected, device->state());
  EXPECT_EQ(Device::Lan, device->connectionType());
  EXPECT_EQ(Bed::kDeviceAddress, device->ip());
  EXPECT_EQ(Bed::kDeviceAddress, device->info().lanAddress);
  EXPECT_FALSE(device->hasMediaServer());  // nothing on port 8200: still connected
  EXPECT_EQ(0, bed.p2p.connectCalls());

  // The disconnect closes the peer connection of every device, LAN or not,
  // and forgets both addresses, so the next connect looks for the device
  // again (first at the LAN address the record last named).
  EXPECT_TRUE(device->disconnect(true));
  EXPECT_EQ(Device::Disconnected, device->state());
  EXPECT_EQ("", device->ip());
  EXPECT_EQ("-1", device->info().lanAddress);
  EXPECT_EQ(1, bed.p2p.disconnectCalls());
  EXPECT_EQ(Device::Lan, device->connectionType());  // kept after leaving Connected
}

// A known LAN address needs no cloud request: a fresh record's is used as it
// stands; one whose online state is not known (an update that failed) is
// tried there, and the device answering as itself is enough.
TEST(DeviceConnect, AKnownLanAddressNeedsNoCloudRequest) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  Bed bed;
  boost::shared_ptr<Device> device = signedInDevice(bed);
  ASSERT_TRUE(device);
  // The sign-in's device-list refresh may still be writing the record (the
  // online state among it): this request waits for its end.
  Model::instance()->updateDeviceInfo(*device);
  struct Case {
    std::int32_t online;
    bool asksCloud;
  };
  for (const Case& c : {Case{1, false}, Case{3, false}}) {
    SCOPED_TRACE(c.online);
    DeviceInfo info = device->info();
    info.lanAddress = Bed::kDeviceAddress;
    info.online = c.online;
    device->setInfo(info);
    bed.cloud().clearLog();
    ASSERT_EQ(c.online, device->info().online) << "the record was written meanwhile";
    ASSERT_TRUE(device->connect(true));
    EXPECT_EQ(Device::Lan, device->connectionType());
    EXPECT_EQ(Bed::kDeviceAddress, device->ip());
    EXPECT_EQ(c.asksCloud, !bed.cloud().calls().empty());
    ASSERT_TRUE(device->disconnect(true));
  }
}

TEST(DeviceConnect, RouteKindsFourAndFiveAreTheRelayAndOthersTheTunnel) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  Bed bed(false);  // no LAN address: the tunnel is tried
  boost::shared_ptr<Device> device = signedInDevice(bed);
  ASSERT_TRUE(device);

  struct Case {
    std::int32_t routeKind;
    std::int32_t type;
  };
  const Case cases[] = {{0, Device::Vpn}, {1, Device::Vpn}, {3, Device::Vpn}, {4, Device::Relay},
                        {5, Device::Relay}, {6, Device::Vpn}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.routeKind);
    bed.p2p.script(true, c.routeKind, "5.0.0.7");
    EXPECT_TRUE(device->connect(true));
    EXPECT_EQ(Device::Connected, device->state());
    EXPECT_EQ(c.type, device->connectionType());
    EXPECT_EQ("5.0.0.7", device->ip());
    EXPECT_FALSE(device->hasMediaServer());  // no tunnel transport in this build
    EXPECT_TRUE(device->disconnect(true));   // closes the peer connection
    EXPECT_EQ(Device::Disconnected, device->state());
  }
}

TEST(DeviceConnect, AReusedPeerConnectionKeepsItsType) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  Bed bed(false);
  boost::shared_ptr<Device> device = signedInDevice(bed);
  ASSERT_TRUE(device);

  bed.p2p.script(true, 5);
  ASSERT_TRUE(device->connect(true));
  ASSERT_EQ(Device::Relay, device->connectionType());

  // The device drops to disconnected without its disconnect action, so the
  // peer connection stays open and the manager will not report its route again.
  device->disconnectFinished();
  ASSERT_TRUE(waitUntil([&] { return device->state() == Device::Disconnected; }));
  bed.p2p.script(true, 0);
  EXPECT_TRUE(device->connect(true));
  EXPECT_EQ(Device::Connected, device->state());
  EXPECT_EQ(Device::Relay, device->connectionType());
  EXPECT_EQ(2, bed.p2p.connectCalls());
}

TEST(DeviceConnect, AFailedTunnelLeavesTheDeviceDisconnectedWithoutAddress) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  Bed bed(false);
  boost::shared_ptr<Device> device = signedInDevice(bed);
  ASSERT_TRUE(device);

  bed.p2p.script(false, 0);
  EXPECT_TRUE(device->connect(true));
  EXPECT_EQ(Device::Disconnected, device->state());  // the Model is online
  EXPECT_EQ(Device::NotKnown, device->connectionType());
  EXPECT_EQ("", device->ip());
  EXPECT_EQ(1, bed.p2p.connectCalls());
}

// With the cloud service silent or its port closed, a device at home whose
// LAN address a device list named is tried there at once, after its record
// forgot it (a disconnect) and whatever the service's word on it (online,
// or not known after an update that failed): it answers as itself (its port
// 10000 names its serial), and no request goes to the service.
TEST(DeviceConnect, ADeviceAtHomeIsReachedWithoutTheCloudService) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  struct Case {
    const char* cloud;
    std::int32_t online;
  };
  for (const Case& c : {Case{"silent", 1}, Case{"silent", 3}, Case{"closed", 3}}) {
    SCOPED_TRACE(std::string(c.cloud) + " " + std::to_string(c.online));
    Bed bed;
    boost::shared_ptr<Device> device = signedInDevice(bed);
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->connect(true));
    ASSERT_TRUE(device->disconnect(true));
    ASSERT_EQ("-1", device->info().lanAddress);
    device->setOnlineState(c.online);
    const bool silent = std::string(c.cloud) == "silent";
    if (silent) {
      bed.cloud().setDelay(std::chrono::hours(1));
      bed.cloud().clearLog();
    } else {
      bed.stopCloud();
    }
    ASSERT_TRUE(device->connect(true));
    EXPECT_EQ(Device::Connected, device->state()) << device->connectError();
    EXPECT_EQ(Device::Lan, device->connectionType());
    EXPECT_EQ(Bed::kDeviceAddress, device->ip());
    EXPECT_EQ(Bed::kDeviceAddress, device->info().lanAddress);
    EXPECT_EQ("", device->connectError());
    EXPECT_EQ(0, bed.p2p.connectCalls());
    if (silent) {
      EXPECT_TRUE(bed.cloud().requests().empty());
    }
  }
}

// The device's row keeps the address of its last connect (through a
// disconnect and the list's save): after a restart whose sign-in reached the
// service, the device at home is tried there first, its serial checked, with
// no request to the service.
TEST(DeviceConnect, TheLastConnectsAddressIsTriedFirstAfterARestart) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  Bed bed;
  {
    boost::shared_ptr<Device> device = signedInDevice(bed);
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->connect(true));
    ASSERT_EQ(Device::Lan, device->connectionType()) << device->connectError();
    ASSERT_TRUE(device->disconnect(true));
    EXPECT_EQ(Bed::kDeviceAddress, device->lastAddress());
    Model::existing()->refreshDevices();
  }
  std::vector<boost::shared_ptr<Device>> stored;
  DbHelper(nullptr).getDevices(stored);
  ASSERT_EQ(1u, stored.size());
  EXPECT_EQ(Bed::kDeviceAddress, stored[0]->lastAddress());
  stored.clear();

  Model::destroyInstance();
  bed.p2p.stateValue = P2PManager::Idle;  // a new run's manager
  boost::shared_ptr<Device> device = signedInDevice(bed);
  ASSERT_TRUE(device);
  bed.cloud().setDelay(std::chrono::hours(1));
  bed.cloud().clearLog();
  ASSERT_TRUE(device->connect(true));
  EXPECT_EQ(Device::Connected, device->state()) << device->connectError();
  EXPECT_EQ(Device::Lan, device->connectionType());
  EXPECT_EQ(Bed::kDeviceAddress, device->ip());
  EXPECT_TRUE(bed.cloud().requests().empty());
  EXPECT_EQ(0, bed.p2p.connectCalls());
}

// Where the device is not reached, its cause says why the local network did
// not help: no answer at the address tried, or not there as the service
// says; the cloud service's failure only where the search for the address
// needed it. Through the tunnel the device is reached whatever the service
// does, and the service's silence costs no error.
TEST(DeviceConnect, TheCauseNamesTheCloudServiceOnlyWhereTheConnectNeededIt) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  const std::string tunnel = ", and the peer network cannot reach it";
  const std::string notAsked =
      "its address on the local network could not be asked for (the cloud service at HOST:PORT did not "
      "answer within 3 s)";
  struct Case {
    const char* what;
    bool lanLinks;     // the service's device list names its LAN address
    bool cloudSilent;  // from the second connect on
    bool tunnelUp;
    std::string cause;
  };
  const Case cases[] = {
      {"gone from home, service silent", true, true, false,
       "Home NAS cannot be reached: it does not answer at 127.0.0.2 on the local network (connection refused), " +
           notAsked + tunnel},
      {"gone from home, service answers", true, false, false,
       "Home NAS cannot be reached: it does not answer at 127.0.0.2 on the local network (connection refused)" +
           tunnel},
      {"never at home, service silent", false, true, false, "Home NAS cannot be reached: " + notAsked + tunnel},
      {"never at home, service answers", false, false, false,
       "Home NAS cannot be reached: it is not on the local network" + tunnel},
      {"through the tunnel, service silent", true, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bed bed(c.lanLinks);
    boost::shared_ptr<Device> device = signedInDevice(bed);
    ASSERT_TRUE(device);
    // A first connect, as the device list left it (at home: on the LAN;
    // away, with no tunnel: it fails); either way the record forgets its
    // LAN address.
    device->connect(true);
    if (device->isConnected()) {
      ASSERT_TRUE(device->disconnect(true));
    }
    ASSERT_EQ("-1", device->info().lanAddress);
    if (c.lanLinks) bed.stopDeviceHttp();
    std::string cause = c.cause;
    const std::size_t port = cause.find("HOST:PORT");
    if (port != std::string::npos) cause.replace(port, 9, bed.cloudHostPort());
    if (c.cloudSilent) bed.cloud().setDelay(std::chrono::hours(1));
    bed.p2p.script(c.tunnelUp, 0, "5.0.0.7");
    EXPECT_TRUE(device->connect(true));
    EXPECT_EQ(c.tunnelUp, device->isConnected());
    if (c.tunnelUp) {
      EXPECT_EQ(Device::Vpn, device->connectionType());
    }
    EXPECT_EQ(cause, device->connectError());
  }
}

// A device refusing its port 10000 on the first connect of a run is not
// "not on the local network": the cause names the address the service
// listed and what it did.
TEST(DeviceConnect, ARefusingDeviceOnTheFirstConnectIsNamedSo) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  Bed bed;
  boost::shared_ptr<Device> device = signedInDevice(bed);
  ASSERT_TRUE(device);
  bed.stopDeviceHttp();
  EXPECT_TRUE(device->connect(true));
  EXPECT_FALSE(device->isConnected());
  EXPECT_EQ("Home NAS cannot be reached: it does not answer at its addresses on the local network (127.0.0.2: "
            "connection refused), and the peer network cannot reach it",
            device->connectError());
}

// The device's media server: minidlna serving a folder named like a share.
class DeviceMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    ASSERT_EQ(0, ::mkdir((m_media.mediaDir() + "/data").c_str(), 0755));
    writeFile(m_media.mediaDir() + "/data/pic.jpg", makeJpeg(64, 48));
    writeFile(m_media.mediaDir() + "/top.jpg", makeJpeg(32, 24));
    m_media.start();
  }

  MinidlnaServer m_media;
  Bed m_bed;
};

TEST_F(DeviceMediaTest, AConnectFindsTheMediaServerAndItsShareFolders) {
  boost::shared_ptr<Device> device = signedInDevice(m_bed);
  ASSERT_TRUE(device);
  UPnP::Container before = device->mediaContainerForShare("data");
  EXPECT_EQ("0", before.id);  // no media server known yet: no request
  EXPECT_EQ(-1, before.childCount);

  ASSERT_TRUE(device->connect(true));
  EXPECT_EQ(Device::Connected, device->state());
  ASSERT_EQ(Device::MediaServer::Found, checkedMedia(device)) << m_media.log();
  EXPECT_TRUE(device->hasMediaServer());

  UPnP::Container folder = device->mediaContainerForShare("data");
  EXPECT_EQ("data", folder.title);
  EXPECT_EQ(UPnP::Item::ContainerType, folder.type);
  EXPECT_EQ(1, folder.childCount);
  UPnP::ItemList pictures;
  device->browseMedia(folder, pictures);
  ASSERT_EQ(1u, pictures.size());
  EXPECT_EQ("pic", pictures[0]->title);
  ASSERT_FALSE(pictures[0]->resources.empty());
  std::vector<std::uint8_t> body;
  device->fetchData(pictures[0]->resources[0].url.c_str(), body, 1u << 20);
  EXPECT_EQ(makeJpeg(64, 48), std::string(body.begin(), body.end()));

  // Another case, or an item of that title, is not the share's folder: the
  // "Browse Folders" container stands in.
  EXPECT_EQ("Browse Folders", device->mediaContainerForShare("DATA").title);
  EXPECT_EQ("Browse Folders", device->mediaContainerForShare("top").title);
}

TEST_F(DeviceMediaTest, TheFlagFollowsEachConnect) {
  boost::shared_ptr<Device> device = signedInDevice(m_bed);
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->connect(true));
  ASSERT_EQ(Device::MediaServer::Found, checkedMedia(device));
  ASSERT_TRUE(device->disconnect(true));
  EXPECT_TRUE(device->hasMediaServer());  // a disconnect does not clear it

  // Nothing listens: no media server, and no problem to name.
  m_media.stop();
  ASSERT_TRUE(device->connect(true));
  EXPECT_EQ(Device::Connected, device->state());
  EXPECT_EQ(Device::MediaServer::None, checkedMedia(device));
  EXPECT_FALSE(device->hasMediaServer());
  EXPECT_EQ("", device->mediaServerProblem());
  EXPECT_EQ("0", device->mediaContainerForShare("data").id);
}

// A media server that hangs (minidlna stopped with SIGSTOP) costs only its
// check: the connect does not wait for it (the device is connected while the
// check still runs, its end recorded after), and a check that gets no answer
// within the exchange's limit names the server, never "no media server".
// Once the server goes on, the next connect finds it.
TEST_F(DeviceMediaTest, AFrozenMediaServerCostsOnlyItsCheck) {
  MediaExchangeLimit limit(std::chrono::seconds(5));
  boost::shared_ptr<Device> device = signedInDevice(m_bed);
  ASSERT_TRUE(device);
  // What the device went through, in order, recorded as it happens.
  std::mutex mutex;
  std::condition_variable recorded;
  std::vector<std::string> events;
  boost::signals2::scoped_connection onState = device->stateChanged.connect([&](Device& d) {
    std::lock_guard<std::mutex> lock(mutex);
    if (d.state() == Device::Connected) events.push_back("connected with the check " +
                                                         std::string(d.mediaServer() == Device::MediaServer::Checking
                                                                         ? "running"
                                                                         : "over"));
  });
  boost::signals2::scoped_connection onChecked = device->mediaServerChecked.connect([&](Device&) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("checked");
    recorded.notify_all();
  });
  m_media.freeze();
  ASSERT_TRUE(device->connect(true));
  EXPECT_EQ(Device::Connected, device->state());
  EXPECT_EQ(Device::MediaServer::NotAnswering, checkedMedia(device));
  m_media.thaw();
  {
    // The check's signal follows its result.
    std::unique_lock<std::mutex> lock(mutex);
    recorded.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= 2; });
    EXPECT_EQ(events, (std::vector<std::string>{"connected with the check running", "checked"}));
  }
  onState.disconnect();
  onChecked.disconnect();
  EXPECT_FALSE(device->hasMediaServer());
  EXPECT_EQ("the media server at 127.0.0.2:8200 did not answer within 5 s", device->mediaServerProblem());
  EXPECT_EQ("0", device->mediaContainerForShare("data").id);

  ASSERT_TRUE(device->disconnect(true));
  ASSERT_TRUE(device->connect(true));
  EXPECT_EQ(Device::MediaServer::Found, checkedMedia(device)) << m_media.log();
  EXPECT_EQ("", device->mediaServerProblem());
}

TEST_F(DeviceMediaTest, TheMediaClientFollowsTheKindOfAddress) {
  // The device is first reached through the tunnel, then on the LAN, where
  // its media server answers: the client made for the tunnel must not stay.
  auto connector = boost::make_shared<FakeDeviceConnector>();
  DeviceConnector::install(connector);
  boost::shared_ptr<Device> device = signedInDevice(m_bed);
  ASSERT_TRUE(device);

  connector->type = Device::Vpn;
  connector->address = "5.0.0.7";
  ASSERT_TRUE(device->connect(true));
  EXPECT_EQ("5.0.0.7", device->ip());
  EXPECT_NE(Device::MediaServer::Found, checkedMedia(device));
  ASSERT_TRUE(device->disconnect(true));

  connector->type = Device::Lan;
  connector->address = Bed::kDeviceAddress;
  ASSERT_TRUE(device->connect(true));
  EXPECT_EQ(Bed::kDeviceAddress, device->ip());
  EXPECT_EQ(Device::MediaServer::Found, checkedMedia(device));
  EXPECT_EQ("data", device->mediaContainerForShare("data").title);
  DeviceConnector::install(nullptr);
}

}  // namespace
}  // namespace halvio::test
