// A connect to an address that drops every packet: it ends with a time-out
// naming the peer at the connection's limit, and abort() from another thread
// ends it at once, over the system's sockets, the tunnel's stack and the
// application's connection alike. The kernel retries a SYN for about two
// minutes and the tunnel's stack for longer; neither may hold the caller.
//
// The silent address over the system's sockets is a listener on 127.0.0.1
// whose queue of accepted connections is full (peers/silent_port.h): the
// kernel drops every SYN to it. Through the tunnel the route
// loses every frame toward the port. Each case learns that the SYN is on
// its way from the wire itself (a packet socket on loopback, the route's
// frame hook), and only then stops the connect.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "peers/silent_port.h"
#include "peers/tap_route.h"
#include "smb/connection_factory.h"
#include "smb/device_connection.h"
#include "smb/link_kind.h"
#include "support/netns.h"

using namespace com_tobrant;
using halvio::test::Link;
using halvio::test::linkName;
using halvio::test::isSynTo;
using halvio::test::SilentPort;
using halvio::test::TapRoute;
using halvio::test::TapRouteOptions;

namespace connect_limit {

// How long a case waits for a SYN it expects before it fails (a guard
// against a hang, never reached when the code works).
constexpr int kGuardMs = 60000;

// The tunnel's route losing every frame toward one port of its peer; the
// first SYN among them is told to whoever waits for it.
class SilentTunnelPort {
 public:
  static constexpr std::uint16_t kPort = 4455;

  SilentTunnelPort() {
    auto seen = std::make_shared<std::promise<void>>();
    syn_ = seen->get_future();
    auto told = std::make_shared<bool>(false);
    TapRouteOptions options;
    options.loseToPeer = [seen, told](const std::uint8_t* frame, std::size_t length) {
      if (length < 14 || frame[12] != 0x08 || frame[13] != 0x00) return false;  // not IPv4
      const std::uint8_t* ip = frame + 14;
      const std::size_t ipLength = length - 14;
      if (ipLength < 24 || ip[9] != IPPROTO_TCP) return false;
      const std::size_t headerLength = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
      if (ipLength < headerLength + 4) return false;
      const std::uint16_t to = static_cast<std::uint16_t>(ip[headerLength + 2] << 8 | ip[headerLength + 3]);
      if (to != kPort) return false;
      if (!*told && isSynTo(ip, ipLength, kPort)) {
        *told = true;  // the route's sender alone calls this
        seen->set_value();
      }
      return true;
    };
    tap_ = std::make_unique<TapRoute>(options);
  }

  std::string url() const {
    return "smb://u:p@" + tap_->peerAddress() + ":" + std::to_string(kPort) + "/data";
  }
  bool waitForSyn() {
    return syn_.wait_for(std::chrono::milliseconds(kGuardMs)) == std::future_status::ready;
  }

 private:
  std::future<void> syn_;
  std::unique_ptr<TapRoute> tap_;
};


// The silent port of a case and a connection to it over the case's link.
struct Peer {
  std::unique_ptr<SilentPort> system;
  std::unique_ptr<SilentTunnelPort> tunnel;
  std::unique_ptr<SMBConnection> connection;
  std::string host;

  explicit Peer(Link link) {
    std::string url;
    if (link == Link::Tunnel) {
      tunnel = std::make_unique<SilentTunnelPort>();
      url = tunnel->url();
    } else {
      system = std::make_unique<SilentPort>();
      url = "smb://u:p@127.0.0.1:" + std::to_string(system->port()) + "/data";
    }
    if (link == Link::Device) {
      connection = std::make_unique<DeviceConnection>(url);  // no directory: the host is the address
    } else {
      connection = makeConnection(url, link == Link::Tunnel ? Transport::Tunnel : Transport::System);
    }
    host = url.substr(url.find('@') + 1, url.rfind('/') - url.find('@') - 1);
  }

  bool waitForSyn() { return system ? system->waitForSyn(kGuardMs) : tunnel->waitForSyn(); }
};

class ConnectLimitTest : public ::testing::TestWithParam<Link> {};

TEST_P(ConnectLimitTest, ASilentAddressFailsTheConnectAtTheLimitNamingThePeer) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();  // the packet socket, the tunnel's route
  Peer peer(GetParam());
  peer.connection->setIoTimeout(std::chrono::milliseconds(300));
  try {
    peer.connection->connect();
    FAIL() << "connected to a silent address";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::timed_out) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind("connect to " + peer.host + ": no answer within 0.3 s", 0), 0u)
        << e.what();
  }
  EXPECT_EQ(peer.connection->tid(), 0);
}

TEST_P(ConnectLimitTest, AbortEndsAConnectThatWaitsOnASilentAddress) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  Peer peer(GetParam());
  // Far beyond the kernel's own SYN retries: only the abort can end it.
  peer.connection->setIoTimeout(std::chrono::minutes(10));
  std::promise<bool> synSeen;
  std::thread giveUp([&] {
    const bool seen = peer.waitForSyn();
    synSeen.set_value(seen);
    peer.connection->abort();
  });
  try {
    peer.connection->connect();
    ADD_FAILURE() << "connected to a silent address";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::system::errc::operation_canceled) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind("connect", 0), 0u) << e.what();
  }
  giveUp.join();
  // The abort came while the SYN was on its way, not before the connect.
  EXPECT_TRUE(synSeen.get_future().get()) << "no SYN went out";
  EXPECT_EQ(peer.connection->tid(), 0);
}

INSTANTIATE_TEST_SUITE_P(Links, ConnectLimitTest, ::testing::Values(Link::System, Link::Tunnel, Link::Device),
                         [](const ::testing::TestParamInfo<Link>& p) {
                           return std::string(linkName(p.param));
                         });

}  // namespace connect_limit
