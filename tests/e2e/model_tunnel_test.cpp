// The Model end to end through the tunnel, in this process: signed in with
// the tunnel's manager, it lists the device away from home beside the one on
// the local network, reaches it through a direct or a relayed link (shares,
// a folder with its media items, a download, the media server), shows it
// disconnected when the device's node dies, and closes every link when it
// signs out.
#include <algorithm>
#include <iostream>
#include <iterator>

#include "e2e/model_tunnel_support.h"
#include "media/upnp_object.h"
#include "p2p/p2p_manager.h"

namespace halvio::test {
namespace {

TEST_F(ModelTunnelFixture, TheDeviceListShowsTheAwayDeviceBesideTheOneAtHome) {
  startBed();
  Model& model = signIn();
  ASSERT_EQ(model.state(), Model::State::Online)
      << model.lastError().what() << " " << model.lastError().cause();
  ASSERT_NE(model.p2p(), nullptr);
  EXPECT_EQ(model.p2p()->state(), P2PManager::LoggedIn);

  // Both are online for the service, their LAN addresses not yet known;
  // the record of each, refreshed as a connect refreshes it, has a LAN
  // address only for the one at home ("": looked for, none found).
  struct Listed {
    const char* name;
    const char* id;
    const char* lanAddress;
  };
  const Listed cases[] = {
      {"Home NAS", "halvio-nas", "127.0.0.2"},
      {"Away NAS", "halvio-away", ""},
  };
  EXPECT_EQ(model.devices().size(), std::size(cases));
  for (const Listed& c : cases) {
    SCOPED_TRACE(c.name);
    const boost::shared_ptr<Device> device = deviceNamed(model, c.name);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->id(), c.id);
    EXPECT_EQ(device->info().online, 1);
    EXPECT_EQ(device->info().lanAddress, "-1");
    EXPECT_EQ(device->state(), Device::Disconnected);
    model.updateDeviceInfo(*device);
    EXPECT_EQ(device->info().online, 1);
    EXPECT_EQ(device->info().lanAddress, c.lanAddress);
    EXPECT_EQ(device->state(), Device::Disconnected);
  }
}

struct TunnelRoute {
  const char* name;
  bool relayed;
  std::int32_t connectionType;
};

void PrintTo(const TunnelRoute& route, std::ostream* out) { *out << route.name; }

class ModelThroughTunnel : public ModelTunnelFixture, public ::testing::WithParamInterface<TunnelRoute> {
 protected:
  // Signs in on a bed whose away device takes this case's route and connects
  // "Away NAS"; null (with the failure recorded) when any of that fails.
  boost::shared_ptr<Device> connectAwayDevice() {
    startBed(GetParam().relayed);
    Model& model = signIn();
    EXPECT_EQ(model.state(), Model::State::Online);
    boost::shared_ptr<Device> device = deviceNamed(model, "Away NAS");
    if (!device) {
      ADD_FAILURE() << "no device Away NAS";
      return nullptr;
    }
    if (!device->connect(true) || !device->isConnected()) {
      ADD_FAILURE() << "Away NAS did not connect: " << device->connectError();
      return nullptr;
    }
    return device;
  }
};

TEST_P(ModelThroughTunnel, TheAwayDeviceIsBrowsedDownloadedAndItsMediaServerReached) {
  const boost::shared_ptr<Device> device = connectAwayDevice();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->connectionType(), GetParam().connectionType);
  EXPECT_EQ(device->ip(), away().tunnelAddress());
  // Its media server is checked beside the connect, through the tunnel.
  EXPECT_EQ(device->awaitMediaServerCheck(std::chrono::steady_clock::now() + std::chrono::seconds(30)),
            Device::MediaServer::Found);
  ASSERT_EQ(away().linksServed(), 1u);
  EXPECT_EQ(away().linkRelayed(0), GetParam().relayed);

  const TunnelShareList shares = listShares(*device);
  ASSERT_TRUE(shares.received) << shares.error;
  EXPECT_NE(std::find(shares.names.begin(), shares.names.end(), away().options().share), shares.names.end());

  // The media folder: every sample file listed, each media file paired with
  // the media server's item.
  const FolderListing folder = listPath(*device, splitPath(away().mediaFolder()));
  const std::string folderPrefix = away().mediaFolder().substr(away().options().share.size() + 1) + "/";
  int expectedFiles = 0, expectedPaired = 0;
  for (const SampleFile& sample : away().sampleFiles()) {
    if (sample.path.compare(0, folderPrefix.size(), folderPrefix) != 0) continue;
    if (sample.path.find('/', folderPrefix.size()) != std::string::npos) continue;
    ++expectedFiles;
    expectedPaired += sample.media;
    const boost::shared_ptr<File> file = findChild(folder, sample.path.substr(folderPrefix.size()));
    ASSERT_TRUE(file) << sample.path;
    EXPECT_EQ(file->size(), static_cast<std::int64_t>(sample.size)) << sample.path;
    EXPECT_EQ(static_cast<bool>(file->upnpItem()), sample.media) << sample.path;
  }
  ASSERT_GT(expectedPaired, 0) << "the sample folder holds no media file";
  int files = 0;
  for (const auto& child : folder.children) files += !child->isFolder();
  EXPECT_EQ(files, expectedFiles);

  // The download is the share's file, byte for byte.
  const boost::shared_ptr<File> large = fileAt(*device, away().largeFile());
  const TunnelDownload got = download(large->url(), std::chrono::seconds(15));
  ASSERT_TRUE(got.finished);
  ASSERT_EQ(got.error, "");
  const std::string original = away().sharePath() + away().largeFile().substr(away().options().share.size());
  EXPECT_TRUE(sameFiles(TransferManager::instance().localPath(large->url()), original));

  // The media server through the tunnel: the share's folder (the bed's
  // server shares one folder, so it is the folder list itself), and in it
  // the share's folder of media files.
  const UPnP::Container container = device->mediaContainerForShare(away().options().share);
  EXPECT_EQ(container.title, "Browse Folders");
  EXPECT_NE(container.id, "0");
  UPnP::ItemList children;
  device->browseMedia(container, children);
  const std::string mediaFolderName = folderPrefix.substr(0, folderPrefix.size() - 1);
  EXPECT_TRUE(std::any_of(children.begin(), children.end(),
                          [&](const std::unique_ptr<UPnP::Item>& child) {
                            return child->title == mediaFolderName && child->type == 1;
                          }))
      << children.size() << " children";
}

TEST_P(ModelThroughTunnel, ADeadNodeEndsTheDownloadAndLeavesTheDeviceDisconnected) {
  const boost::shared_ptr<Device> device = connectAwayDevice();
  ASSERT_TRUE(device);
  ASSERT_TRUE(listShares(*device).received);
  const boost::shared_ptr<File> large = fileAt(*device, away().largeFile());

  // The node dies while the download's bytes arrive: the download ends with
  // an error once the lost link is noticed (three seconds of silence here),
  // not at the end of its reads' time-out (15 s).
  std::chrono::steady_clock::time_point killed;
  const TunnelDownload got = download(large->url(), std::chrono::seconds(15), [&] {
    away().killNode();
    killed = std::chrono::steady_clock::now();
    noticeSilentLinksSoon();
  });
  ASSERT_TRUE(got.finished) << got.error;
  EXPECT_NE(got.error, "");
  EXPECT_FALSE(TransferManager::instance().isDownloaded(large->url()));
  const auto afterKill =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  EXPECT_LT(afterKill, std::chrono::seconds(8)) << got.error;
  std::cout << "  the download ended about " << afterKill.count() << " ms after the kill: " << got.error
            << "\n";

  // The lost link reaches the device: disconnected, not signed out (the
  // Model is still online), and its tunnel address forgotten.
  EXPECT_TRUE(tunnelEventually([&] { return device->state() == Device::Disconnected; }, kAnswerLimit))
      << "state " << device->state();
  EXPECT_EQ(device->ip(), "");
  EXPECT_EQ(Model::instance()->state(), Model::State::Online);

  // What the user sees next: the device cannot be reached; the reconnect
  // attempt behind it ends at once and leaves the device disconnected.
  const auto asked = std::chrono::steady_clock::now();
  const TunnelShareList shares = listShares(*device);
  EXPECT_FALSE(shares.received);
  // The failure names the device's cause after the words every caller shows.
  EXPECT_EQ(shares.error.rfind("Cannot connect to device: Away NAS cannot be reached: ", 0), 0u) << shares.error;
  EXPECT_NE(shares.error.find("the peer network cannot reach it"), std::string::npos) << shares.error;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kAnswerLimit);
  EXPECT_EQ(device->state(), Device::Disconnected);
}

INSTANTIATE_TEST_SUITE_P(Routes, ModelThroughTunnel,
                         ::testing::Values(TunnelRoute{"Direct", false, Device::Vpn},
                                           TunnelRoute{"Relayed", true, Device::Relay}),
                         [](const ::testing::TestParamInfo<TunnelRoute>& route) { return route.param.name; });

// A device that stops answering during use (its smbd gone, as a device that
// was switched off): the failed connection marks it not connected, and its
// connectError says which device and why in words.
TEST_F(ModelTunnelFixture, ADeviceThatStopsAnsweringShowsNotConnectedWithItsCause) {
  startBed();
  Model& model = signIn();
  ASSERT_EQ(model.state(), Model::State::Online);
  const boost::shared_ptr<Device> device = deviceNamed(model, "Home NAS");
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->connect(true));
  ASSERT_TRUE(device->isConnected()) << device->connectError();
  ASSERT_TRUE(listShares(*device).received);
  EXPECT_EQ(device->connectError(), "");

  bed().stopDevice();
  const TunnelShareList shares = listShares(*device);
  EXPECT_FALSE(shares.received);
  EXPECT_TRUE(tunnelEventually([&] { return device->state() == Device::Disconnected; }, kAnswerLimit))
      << "state " << device->state();
  EXPECT_EQ(device->connectError(), "Home NAS is not reachable: connection refused");
}

TEST_F(ModelTunnelFixture, SigningOutClosesEveryTunnel) {
  startBed();
  Model& model = signIn();
  ASSERT_EQ(model.state(), Model::State::Online);
  const boost::shared_ptr<Device> home = deviceNamed(model, "Home NAS");
  const boost::shared_ptr<Device> awayDevice = deviceNamed(model, "Away NAS");
  ASSERT_TRUE(home && awayDevice);
  struct Connected {
    const boost::shared_ptr<Device>& device;
    std::int32_t type;
  };
  for (const Connected& c : {Connected{home, Device::Lan}, Connected{awayDevice, Device::Vpn}}) {
    SCOPED_TRACE(c.device->name());
    ASSERT_TRUE(c.device->connect(true));
    ASSERT_TRUE(c.device->isConnected()) << c.device->connectError();
    EXPECT_EQ(c.device->connectionType(), c.type);
  }
  ASSERT_TRUE(away().waitForLinksOpen(1, 5000));
  ASSERT_TRUE(listShares(*awayDevice).received);

  model.logout(false);
  EXPECT_EQ(model.state(), Model::State::Cached);
  EXPECT_EQ(model.p2p()->state(), P2PManager::Idle);
  EXPECT_TRUE(tunnelEventually([&] { return away().linksOpen() == 0; }, kAnswerLimit))
      << away().linksOpen() << " links still open";
  for (const auto& device : {home, awayDevice}) {
    SCOPED_TRACE(device->name());
    EXPECT_TRUE(tunnelEventually([&] { return device->state() == Device::SignedOut; }, kAnswerLimit))
        << "state " << device->state();
    EXPECT_EQ(device->info().online, 0);
  }
  EXPECT_EQ(away().linksServed(), 1u) << "the sign-out opened a link";
}

}  // namespace
}  // namespace halvio::test
