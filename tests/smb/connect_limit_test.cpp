// A connect to an address that drops every packet: it ends with a time-out
// naming the peer at the connection's limit, and abort() from another thread
// ends it at once, over the system's sockets, the tunnel's stack and the
// application's connection alike. The kernel retries a SYN for about two
// minutes and the tunnel's stack for longer; neither may hold the caller.
//
// The silent address over the system's sockets is a listener on 127.0.0.1
// whose queue of accepted connections is full (backlog 0, one connection
// waiting): the kernel drops every SYN to it. Through the tunnel the route
// loses every frame toward the port. Each case learns that the SYN is on
// its way from the wire itself (a packet socket on loopback, the route's
// frame hook), and only then stops the connect.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "peers/tap_route.h"
#include "smb/connection_factory.h"
#include "smb/device_connection.h"
#include "support/netns.h"

using namespace com_tobrant;
using halvio::test::TapRoute;
using halvio::test::TapRouteOptions;

namespace {

// How long a case waits for a SYN it expects before it fails (a guard
// against a hang, never reached when the code works).
constexpr int kGuardMs = 60000;

// Whether an IPv4 packet is a SYN (without ACK) to port.
bool isSynTo(const std::uint8_t* ip, std::size_t length, std::uint16_t port) {
  if (length < 20 || (ip[0] >> 4) != 4 || ip[9] != IPPROTO_TCP) return false;
  const std::size_t headerLength = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
  if (length < headerLength + 14) return false;
  const std::uint8_t* tcp = ip + headerLength;
  const std::uint16_t to = static_cast<std::uint16_t>(tcp[2] << 8 | tcp[3]);
  const std::uint8_t flags = tcp[13];
  return to == port && (flags & 0x02) && !(flags & 0x10);
}

// A port on 127.0.0.1 that drops every SYN: its listener takes no more
// connections. The packet socket sees each SYN sent to it.
class SilentPort {
 public:
  SilentPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no listener");
    port_ = ntohs(address.sin_port);
    // The one connection its queue holds, and the queue seen full (the
    // listener readable) before any other SYN comes.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&address), length) != 0)
      throw std::runtime_error("no filler connection");
    pollfd queued{listener_, POLLIN, 0};
    if (::poll(&queued, 1, kGuardMs) != 1) throw std::runtime_error("the filler was never queued");

    packets_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (packets_ < 0) throw std::runtime_error("no packet socket (needs root)");
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_IP);
    link.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
    if (::bind(packets_, reinterpret_cast<sockaddr*>(&link), sizeof link) != 0)
      throw std::runtime_error("cannot watch loopback");
  }
  ~SilentPort() {
    for (int fd : {packets_, filler_, listener_})
      if (fd >= 0) ::close(fd);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  std::string url() const { return "smb://u:p@127.0.0.1:" + std::to_string(port_) + "/data"; }

  // Blocks until a SYN to the port has gone out; false at the guard.
  bool waitForSyn() {
    std::uint8_t packet[2048];
    for (;;) {
      pollfd entry{packets_, POLLIN, 0};
      if (::poll(&entry, 1, kGuardMs) != 1) return false;
      const ssize_t n = ::recv(packets_, packet, sizeof packet, 0);
      if (n > 0 && isSynTo(packet, static_cast<std::size_t>(n), port_)) return true;
    }
  }

 private:
  int listener_ = -1;
  int filler_ = -1;
  int packets_ = -1;
  std::uint16_t port_ = 0;
};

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

  std::string url() const { return "smb://u:p@" + tap_->peerAddress() + ":" + std::to_string(kPort) + "/data"; }
  bool waitForSyn() { return syn_.wait_for(std::chrono::milliseconds(kGuardMs)) == std::future_status::ready; }

 private:
  std::future<void> syn_;
  std::unique_ptr<TapRoute> tap_;
};

enum class Link { System, Tunnel, Device };

const char* linkName(Link link) {
  switch (link) {
    case Link::System:
      return "System";
    case Link::Tunnel:
      return "Tunnel";
    default:
      return "Device";
  }
}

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
      url = system->url();
    }
    if (link == Link::Device) {
      connection = std::make_unique<DeviceConnection>(url);  // no directory: the host is the address
    } else {
      connection = makeConnection(url, link == Link::Tunnel ? Transport::Tunnel : Transport::System);
    }
    host = url.substr(url.find('@') + 1, url.rfind('/') - url.find('@') - 1);
  }

  bool waitForSyn() { return system ? system->waitForSyn() : tunnel->waitForSyn(); }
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
                         [](const ::testing::TestParamInfo<Link>& p) { return std::string(linkName(p.param)); });

}  // namespace
