// The HTTP client and the media-server client over the tunnel's stack, end
// to end through the tap route: the device's HTTP double and a real minidlna
// at 5.1.2.3.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>

#include "cloud/lwip_http_client.h"
#include "doubles/device_http/device_http_double.h"
#include "media/lwip_content_directory_client.h"
#include "media/media_samples.h"
#include "model/media_server_client.h"
#include "p2p/adapter/fdshim.h"
#include "peers/minidlna_server.h"
#include "peers/tap_route.h"
#include "support/netns.h"

namespace {

using halvio::test::DeviceHttpDouble;
using halvio::test::TapRoute;

// The double behind the tap is a local server of the test process, so a test that wants to show
// the tunnel was used has to look at the frame count, not only at the reply.
class TunnelHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    tap_ = std::make_unique<TapRoute>();
  }
  // A pointer, so that the route is built in SetUp after the network check and not together with
  // the fixture.
  std::unique_ptr<TapRoute> tap_;
};

TEST_F(TunnelHttp, FetchesFromTheDeviceDoubleBehindTheTapRoute) {
  DeviceHttpDouble::Options options;
  options.address = tap_->peerAddress();
  options.serial = "SN-TUNNEL";
  DeviceHttpDouble device(options);

  lwip_http::client client(1);
  client.request("http://" + tap_->peerAddress() + ":10000/nasService.xml");
  ASSERT_EQ(200, client.response.readStatusCode());
  const std::vector<char>& body = client.response.readBody();
  EXPECT_NE(std::string::npos, std::string(body.begin(), body.end()).find("<serialNumber>SN-TUNNEL</serialNumber>"));
  ASSERT_EQ(1u, device.descriptionRequests().size());
  EXPECT_EQ("/nasService.xml", device.descriptionRequests()[0].target);
  // The device's address belongs to this same machine, so a good reply alone would not prove the
  // path. A count above zero shows that frames came back through the tap.
  EXPECT_GT(tap_->framesFromPeer(), 0u);

  // An unknown path is still a complete exchange: the client hands out the 404 as a status and
  // does not throw.
  lwip_http::client missing(1);
  missing.request("http://" + tap_->peerAddress() + ":10000/nothing-here");
  EXPECT_EQ(404, missing.response.readStatusCode());
}

TEST_F(TunnelHttp, NamesAndRefusedPortsFailAtRequest) {
  lwip_http::client named(1);
  try {
    // The error has to come out of request itself, before any response is read. If request
    // returns, the line after it records the failure.
    named.request("http://nas.local:10000/");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::errc::invalid_argument, e.code());
  }
  lwip_http::client refused(1);
  try {
    refused.request("http://" + tap_->peerAddress() + ":10001/");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    // Searching backwards from position 0 can match only at the start, so the result is 0 exactly
    // when the message begins with "connect: " and npos otherwise.
    EXPECT_EQ(0u, std::string(e.what()).rfind("connect: ", 0)) << e.what();
  }
}

// With a limit for the whole exchange, a peer behind the tunnel that takes
// the connection and never answers fails the request at that limit (each
// step's own limit is longer); a peer that answers does not count as timed
// out.
TEST_F(TunnelHttp, ExchangeLimitEndsASilentPeer) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ASSERT_EQ(1, ::inet_pton(AF_INET, tap_->peerAddress().c_str(), &address.sin_addr));
  socklen_t length = sizeof address;
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, ::listen(listener, 4));  // the kernel completes the connection; nothing is ever read
  // The port was left at zero, so bind took a free one of the kernel's choice. It is read back
  // here because the URL below needs it.
  ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
  halvio::HttpOptions options;
  // The step limit of 20 s lies far above the 8 s allowed below, so a request ended by that limit
  // instead of the 1.5 s one would fail the test.
  options.timeout = std::chrono::milliseconds(20000);
  options.exchangeLimit = std::chrono::milliseconds(1500);

  lwip_http::client silent(1, options);
  const auto started = std::chrono::steady_clock::now();
  // This returns although nobody accepts, since the kernel completes the handshake from the listen
  // backlog. The wait for an answer falls into readStatusCode, which is where the error is
  // expected.
  silent.request("http://" + tap_->peerAddress() + ":" + std::to_string(ntohs(address.sin_port)) + "/x");
  EXPECT_THROW(silent.response.readStatusCode(), lwip_http::http_error);
  const auto took = std::chrono::steady_clock::now() - started;
  // 100 ms of slack below the 1500 ms limit, and several seconds above it for a loaded machine.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_TRUE(silent.timedOut());
  ::close(listener);

  DeviceHttpDouble::Options deviceOptions;
  deviceOptions.address = tap_->peerAddress();
  DeviceHttpDouble device(deviceOptions);
  // The same options again, so the limit is armed here too and only the outcome of the exchange
  // differs.
  lwip_http::client answered(1, options);
  answered.request("http://" + tap_->peerAddress() + ":10000/nasService.xml");
  EXPECT_EQ(200, answered.response.readStatusCode());
  EXPECT_FALSE(answered.response.readBody().empty());
  EXPECT_FALSE(answered.timedOut());
}

class TunnelMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    tap_ = std::make_unique<TapRoute>();
    // The picture and the folder are put in place before the server starts, so that its first scan
    // can find them.
    halvio::test::writeFile(server_.mediaDir() + "/a.jpg", halvio::test::makeJpeg(200, 150));
    ASSERT_EQ(0, ::mkdir((server_.mediaDir() + "/Sub").c_str(), 0755));
    server_.start();
  }
  std::unique_ptr<TapRoute> tap_;
  // Declared after the route and therefore destroyed before it: the server goes while the tap's
  // address still exists.
  halvio::test::MinidlnaServer server_;
};

TEST_F(TunnelMedia, BrowsesMinidlnaAndDownloadsAThumbnail) {
  UPnP::LWIPContentDirectoryClient client(tap_->peerAddress());
  EXPECT_GE(client.discoveryRequest().size(), 20u);
  const std::string control = server_.controlUrl(tap_->peerAddress());
  ASSERT_TRUE(client.checkControlUrl(control)) << server_.log();
  // A port the server does not use gives false, not an exception.
  EXPECT_FALSE(client.checkControlUrl(tap_->peerAddress() + ":8201/ctl/ContentDir"));

  // "0" is the id of the root object in a content directory. The picture is reached in two steps:
  // the root's first entry is the folder view, and its children hold a.jpg under the title "a",
  // without the extension.
  UPnP::Container root("0");
  UPnP::ItemList top;
  client.browse(control, root, &top, 0, 0);
  ASSERT_FALSE(top.empty());
  EXPECT_EQ("Browse Folders", top[0]->title);
  UPnP::ItemList entries;
  client.browse(control, *top[0], &entries, 0, 0);
  auto image = std::find_if(entries.begin(), entries.end(), [](const auto& item) { return item->title == "a"; });
  ASSERT_NE(entries.end(), image);
  // Points into the resources of the item found above, so entries has to stay alive and unchanged
  // until the download is done.
  const UPnP::Resource* thumbnail = nullptr;
  for (const auto& res : (*image)->resources)
    if (res.protocolInfo.find("DLNA.ORG_PN=JPEG_TN") != std::string::npos) thumbnail = &res;
  ASSERT_NE(nullptr, thumbnail);

  std::vector<char> bytes;
  client.download(thumbnail->url, bytes);
  ASSERT_GT(bytes.size(), 4u);
  // Compared as char literals because the buffer holds char: where char is signed, the int 0xFF
  // would never equal the byte.
  EXPECT_EQ('\xFF', bytes[0]);
  EXPECT_EQ('\xD8', bytes[1]);  // a JPEG
}

TEST_F(TunnelMedia, TheCoresClientTakesTheTunnelForA5Address) {
  MediaServerClient client(tap_->peerAddress());
  // No transport is passed in; the client chose the tunnel from the address alone.
  EXPECT_TRUE(client.viaTunnel());
  MediaServerUrl url(tap_->peerAddress() + ":8200");
  // The path has to be set before browse, which is given the finished string in url.url.
  url.setPath("/ctl/ContentDir");
  EXPECT_TRUE(client.checkControlUrl(url));
  UPnP::Container root("0");
  UPnP::ItemList top;
  client.browse(url.url, root, &top, 0, 0);
  EXPECT_EQ(4u, top.size());
}

TEST_F(TunnelMedia, TheDiscoverySocketIsAStackSocketClosedWithTheClient) {
  // Compared with a starting count and not with zero, so sockets that already exist in the stack
  // do not matter.
  const int before = fdshim_stack_socket_count();
  {
    UPnP::LWIPContentDirectoryClient client(tap_->peerAddress());
    EXPECT_EQ(before + 1, fdshim_stack_socket_count());
  }
  EXPECT_EQ(before, fdshim_stack_socket_count());
}

}  // namespace
