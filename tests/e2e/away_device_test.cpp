// The device away from home by itself: a manager in this process signs in to
// its peer network, opens the tunnel to its node and reaches its servers,
// which nothing else in this network reaches; a killed node drops the link
// and is offline afterwards.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "e2e/away_device.h"
#include "p2p/adapter/tunnel_stream.h"
#include "p2p/core/p2p_constants.h"
#include "p2p/manager/p2p_manager_impl.h"
#include "support/netns.h"

using halvio::test::AwayDevice;

namespace {

// errno of a kernel TCP connect to address:port from this network (0: it
// connected).
int kernelConnectError(const std::string& address, unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  const int error = rc == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

struct AwayLinkCase {
  const char* name;
  bool relayed;
};

class AwayDeviceLinks : public ::testing::TestWithParam<AwayLinkCase> {
 protected:
  ~AwayDeviceLinks() override { p2p_timing_restore(); }
};

TEST_P(AwayDeviceLinks, ServersAreReachedOnlyThroughTheTunnelUntilTheNodeIsKilled) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  AwayDevice::Options options;
  options.relayed = GetParam().relayed;
  AwayDevice away(options);
  away.start();

  for (unsigned port : {445u, 8200u, 10000u})
    EXPECT_NE(0, kernelConnectError(away.tunnelAddress(), port)) << "port " << port << " without the tunnel";

  P2PManagerImpl manager(away.managerSettings());
  // A failed try waits this long for the device to try the other way round
  // (11 s as shipped); set after the manager's context has set the defaults.
  p2p_timing().reverse_wait_ms = 1000;
  manager.login(options.peerUser.c_str(), options.password.c_str());
  ASSERT_EQ(P2PManager::LoggedIn, manager.state()) << away.logs();
  p2p_conn_info info{};
  ASSERT_TRUE(manager.connectPeer(options.deviceId.c_str(), &info)) << away.logs();
  EXPECT_EQ(options.relayed, info.method == 4 || info.method == 5) << "method " << info.method;
  EXPECT_EQ(away.tunnelAddress(), manager.peerAddress(options.deviceId.c_str()));
  ASSERT_TRUE(away.waitForLinksOpen(1, 5000));
  EXPECT_EQ(options.relayed, away.linkRelayed(away.linksServed() - 1));
  for (unsigned port : {445u, 8200u, 80u, 10000u}) {
    TunnelStream stream(std::chrono::milliseconds(5000));
    EXPECT_FALSE(stream.connect(away.tunnelAddress(), port)) << "port " << port << " through the tunnel";
  }

  away.killNode();
  EXPECT_TRUE(away.waitForLinksOpen(0, 5000));
  manager.disconnectPeer(options.deviceId.c_str());
  EXPECT_FALSE(manager.connectPeer(options.deviceId.c_str(), nullptr)) << "a killed node is offline";
  EXPECT_EQ(0, away.linksOpen());
  manager.logout();
}

INSTANTIATE_TEST_SUITE_P(Kinds, AwayDeviceLinks,
                         ::testing::Values(AwayLinkCase{"direct", false}, AwayLinkCase{"relayed", true}),
                         [](const ::testing::TestParamInfo<AwayLinkCase>& p) { return std::string(p.param.name); });

}  // namespace
