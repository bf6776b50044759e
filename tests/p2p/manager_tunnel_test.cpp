// The manager's tunnel end to end: a device that two networks list under one
// name is the far-end peer node (its own wire code, a TAP device in the
// test's network namespace, a kernel TCP server behind it). Both networks'
// users share one counted tunnel, bytes cross it through the tunnel's TCP/IP
// stack, and a disconnect or a logout ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "doubles/peernet/peernet_node.h"
#include "p2p/adapter/tunnel_stream.h"
#include "p2p/manager_test_support.h"
#include "support/netns.h"

using namespace halvio::test;

namespace {

constexpr const char* kFarDevice = "nas_4321";
constexpr const char* kDeviceIp = "5.1.2.3";
constexpr const char* kPhoneIp = "5.0.0.2";
constexpr int kEchoPort = 7007;

// A kernel TCP server on the device's tunnel address that sends back what it
// reads, one connection at a time.
class EchoServer {
 public:
  explicit EchoServer(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kEchoPort);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd_, 4) == 0;
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (stopping_) {
            ::close(client);
            return;
          }
          client_ = client;
        }
        char buffer[4096];
        for (ssize_t n; (n = ::read(client, buffer, sizeof buffer)) > 0;) ::write(client, buffer, n);
        std::lock_guard<std::mutex> lock(mutex_);
        client_ = -1;
        ::close(client);
      }
    });
  }
  // A connection whose end never came through the tunnel (it closed first)
  // is shut down here.
  ~EchoServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    }
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::mutex mutex_;
  bool stopping_ = false;  // guarded by mutex_
  int client_ = -1;        // the connection being served; guarded by mutex_
  std::thread thread_;
};

// Sends text through the tunnel to the echo server and reads it back.
std::string echoThroughTunnel(const std::string& text) {
  TunnelStream stream(std::chrono::milliseconds(5000));
  if (stream.connect(kDeviceIp, kEchoPort)) return "(no connection)";
  std::error_code ec;
  if (stream.writeSome(text.data(), text.size(), ec) != static_cast<long>(text.size())) return "(not sent)";
  std::string back;
  char buffer[256];
  while (back.size() < text.size()) {
    const long n = stream.readSome(buffer, sizeof buffer, ec);
    if (n <= 0) break;
    back.append(buffer, static_cast<std::size_t>(n));
  }
  return back;
}

class ManagerTunnelTest : public ManagerBed {
 protected:
  void SetUp() override {
    ManagerBed::SetUp();
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    control_.setTunnelAddress(kPhoneIp, "255.0.0.0");
    PeernetNodeOptions options;
    options.name = kFarDevice;
    options.tunnelAddress = kDeviceIp;
    node_ = std::make_unique<PeernetNode>(control_, options);
    echo_ = std::make_unique<EchoServer>(kDeviceIp);
    ASSERT_TRUE(echo_->ok());
    directory_->setNetworks({{11, "home", {{kFarDevice, 1}}}, {12, "office", {{kFarDevice, 1}}}});
  }
  void TearDown() override {
    manager_.reset();  // the tunnel ends before the node
    echo_.reset();
    node_.reset();
    ManagerBed::TearDown();
  }

  // The manager on the real data path (no link seam).
  P2PManagerImpl& makeOnDataPath() {
    manager_ = std::make_unique<P2PManagerImpl>(settings());
    signals_.attach(*manager_);
    return *manager_;
  }

  std::unique_ptr<PeernetNode> node_;
  std::unique_ptr<EchoServer> echo_;
};

TEST_F(ManagerTunnelTest, TwoNetworksUsersShareOneTunnelToTheDevice) {
  P2PManagerImpl& manager = makeOnDataPath();
  ASSERT_TRUE(signIn());
  ASSERT_EQ(2u, manager.peers().size());

  p2p_conn_info info{};
  ASSERT_TRUE(manager.connectPeer(kFarDevice, &info));
  EXPECT_STREQ(kDeviceIp, info.peer_ip);
  EXPECT_GE(info.method, 0);
  EXPECT_EQ(kDeviceIp, manager.peerAddress(kFarDevice));
  ASSERT_TRUE(node_->waitForLinksInService(1, 5000));
  EXPECT_EQ("over the tunnel", echoThroughTunnel("over the tunnel"));

  // A second user of the same device: no second tunnel, same route.
  ASSERT_TRUE(manager.connectPeer(kFarDevice, nullptr));
  EXPECT_EQ(1u, node_->links().size());
  EXPECT_EQ("second user", echoThroughTunnel("second user"));
  EXPECT_TRUE(node_->links().front().encrypted) << "the link carries its frames encrypted";

  // One disconnect ends it for both; the device is out of reach.
  manager.disconnectPeer(kFarDevice);
  EXPECT_FALSE(manager.isPeerConnected(kFarDevice));
  ASSERT_TRUE(waitUntil([&] { return node_->linksInService() == 0; }, 5000));
  EXPECT_EQ("", manager.peerAddress(kFarDevice));

  // Connected again, then the logout closes it.
  ASSERT_TRUE(manager.connectPeer(kFarDevice, nullptr));
  ASSERT_TRUE(node_->waitForLinksInService(1, 5000));
  EXPECT_EQ("again", echoThroughTunnel("again"));
  EXPECT_EQ(2u, node_->links().size());
  manager.logout();
  EXPECT_TRUE(waitUntil([&] { return node_->linksInService() == 0; }, 5000));
  EXPECT_EQ("(no connection)", echoThroughTunnel("after the logout"));
}

}  // namespace
