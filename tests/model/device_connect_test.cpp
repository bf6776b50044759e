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

#include <string>
#include <vector>

#include "device_connect_bed.h"
#include "fakes/fake_device_connector.h"
#include "media/media_samples.h"
#include "model/device.h"
#include "model/model.h"
#include "peers/minidlna_server.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

using Bed = OnlineDeviceBed;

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
  // and forgets both addresses, so the next connect asks the cloud again.
  EXPECT_TRUE(device->disconnect(true));
  EXPECT_EQ(Device::Disconnected, device->state());
  EXPECT_EQ("", device->ip());
  EXPECT_EQ("-1", device->info().lanAddress);
  EXPECT_EQ(1, bed.p2p.disconnectCalls());
  EXPECT_EQ(Device::Lan, device->connectionType());  // kept after leaving Connected
}

TEST(DeviceConnect, AKnownLanAddressOfAnOnlineDeviceNeedsNoCloudRequest) {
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
  for (const Case& c : {Case{1, false}, Case{3, true}}) {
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
  ASSERT_TRUE(device->hasMediaServer()) << m_media.log();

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
  ASSERT_TRUE(device->hasMediaServer());
  ASSERT_TRUE(device->disconnect(true));
  EXPECT_TRUE(device->hasMediaServer());  // a disconnect does not clear it

  m_media.stop();
  ASSERT_TRUE(device->connect(true));
  EXPECT_EQ(Device::Connected, device->state());
  EXPECT_FALSE(device->hasMediaServer());
  EXPECT_EQ("0", device->mediaContainerForShare("data").id);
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
  EXPECT_FALSE(device->hasMediaServer());
  ASSERT_TRUE(device->disconnect(true));

  connector->type = Device::Lan;
  connector->address = Bed::kDeviceAddress;
  ASSERT_TRUE(device->connect(true));
  EXPECT_EQ(Bed::kDeviceAddress, device->ip());
  EXPECT_TRUE(device->hasMediaServer());
  EXPECT_EQ("data", device->mediaContainerForShare("data").title);
  DeviceConnector::install(nullptr);
}

}  // namespace
}  // namespace halvio::test
