// The threads of a running session against the peer-network double: the
// event poller (when it polls, the server's loss and return, the commands of
// an answer in order, the server ending the session), the idle-link closer,
// and the forward-port acceptor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "p2p/session_test_support.h"

using namespace halvio::test;

namespace {

class SessionThreadsTest : public SessionFixture {
 protected:
  // Starts the session and waits until the event-channel client is logged
  // in (from then on the poller polls only when told to).
  void startLoggedIn() {
    ASSERT_EQ(0, start());
    ASSERT_TRUE(waitUntil([this] { return !context_->events_inactive; }, 3000));
    ASSERT_TRUE(waitUntil([this] { return !context_->events_available; }, 3000));
    owner_.clear();
  }
  std::string line(const std::string& fields) const { return std::string("username=") + kUser + "&" + fields; }
};

TEST_F(SessionThreadsTest, PollerIsQuietWhileNothingIsAnnounced) {
  startLoggedIn();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a poll from before the login ends
  const int polls = count(15);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // eight poll pauses
  EXPECT_EQ(polls, count(15));
  events_.sendEvents();  // an announcement brings one poll
  EXPECT_TRUE(server_.waitForCommand(15, static_cast<std::size_t>(polls) + 1, 3000));
}

// Signed in with nothing to do, the session's threads and the stack's sleep
// until something is due (the stack's own timers, an idle channel's close, a
// keep-alive) instead of napping in steps: a few wake-ups in two seconds
// where the steps made hundreds.
TEST_F(SessionThreadsTest, AnIdleSessionsThreadsSleepUntilSomethingIsDue) {
  startLoggedIn();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a poll from before the login ends
  const auto ours = [](const std::string& name, pid_t) {
    return name.rfind("p2p ", 0) == 0 || name == "tcpip_thread" || name == "ethernetif_thre" ||
           name == "router read";
  };
  const long before = sleepsOfThreads(ours);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LT(sleepsOfThreads(ours) - before, 20);
  EXPECT_EQ(P2P_STATE_RUNNING, context_->state.load());
}

TEST_F(SessionThreadsTest, PollerPollsOnItsOwnWhileTheEventClientIsLoggedOut) {
  startLoggedIn();
  events_.dropConnections();  // the client reconnects, but the server now stays silent at login
  events_.setSilentLogin(true);
  ASSERT_TRUE(waitUntil([this] { return context_->events_inactive.load(); }, 3000));
  const int polls = count(15);
  EXPECT_TRUE(server_.waitForCommand(15, static_cast<std::size_t>(polls) + 3, 3000));
}

TEST_F(SessionThreadsTest, ServerLossAndReturnReachTheOwner) {
  startLoggedIn();
  // The poll, then both re-registrations meet a server that hangs up.
  for (int i = 0; i < 3; ++i) server_.scriptFault(PeernetFault::kRefuse);
  events_.sendEvents();
  ASSERT_TRUE(owner_.waitFor("server_disconnected", 3000));
  // The announcement stays pending, so the poller tries again and succeeds.
  ASSERT_TRUE(owner_.waitFor("server_connected", 3000));
  EXPECT_EQ((std::vector<std::string>{"server_disconnected", "server_connected"}), owner_.calls());
  EXPECT_TRUE(context_->server_connected.load());
  EXPECT_EQ(P2P_STATE_RUNNING, context_->state.load());
}

TEST_F(SessionThreadsTest, CommandsOfOneAnswerAreDispatchedInOrder) {
  startLoggedIn();
  SessionLog log(P2P_LOG_INFO);
  server_.queueCommand(kUser, line("command=7"));
  server_.queueCommand(kUser, "username=bob&command=3");  // another node's: dropped
  server_.queueCommand(kUser, "command=3&username=ALICE");
  server_.queueCommand(kUser, line("command=99"));
  events_.sendEvents();
  ASSERT_TRUE(waitUntil([&] { return log.starting("Processed Command").size() >= 3; }, 3000));
  EXPECT_EQ((std::vector<std::string>{"Recvd command = 7\n", "Recvd command = 3\n", "Recvd command = 99\n"}),
            log.starting("Recvd command"));
  EXPECT_EQ(P2P_STATE_RUNNING, context_->state.load());
}

// The owner's table given to the start is the one the server's commands reach.
TEST_F(SessionThreadsTest, PeerAskingForAConnectionReachesTheOwner) {
  startLoggedIn();
  server_.queueCommand(kUser, line("command=2&peer=dev9&connection=77&conn_try=0&conn_dir=0&conn_type=0"));
  events_.sendEvents();
  EXPECT_TRUE(owner_.waitFor("incoming_open dev9 77#0#0#0", 3000));
}

TEST_F(SessionThreadsTest, ServerEndingTheSessionStopsItWithReasonOne) {
  startLoggedIn();
  server_.queueCommand(kUser, line("command=12"));
  events_.sendEvents();
  ASSERT_TRUE(owner_.waitFor("stopped", 5000));
  EXPECT_EQ((std::vector<std::string>{"stopping 1", "adapter_closed", "stopped"}), owner_.calls());
  ASSERT_TRUE(waitUntil([this] { return context_->state == P2P_STATE_IDLE; }, 3000));
  expectIdle();
  // The next start takes over from the stop's own thread.
  owner_.clear();
  ASSERT_EQ(0, start());
  EXPECT_EQ(kTunnelIp, myIp());
}

class SessionAliveTest : public SessionThreadsTest {
 protected:
  void SetUp() override {
    SessionThreadsTest::SetUp();
    p2p_timings& t = p2p_timing();
    t.idle_unit_ms = 100;
    t.idle_units = 3;
    server_.addDevice(kDevice);
  }
  // Opens the link to the device; returns its connection number.
  std::string openDevice() {
    EXPECT_GE(p2p_open(context_, kDevice, nullptr, 1, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(waitUntil([this] { return seam_.inService > 0; }, 3000));
    std::string number;
    if (p2pconn* record = p2pconn_find_lock(context_, kDevice, false, 1)) {
      {
        std::lock_guard<std::recursive_mutex> lock(record->status_lock);
        number = record->nconn;
        EXPECT_EQ(P2P_PHASE_CONNECTED, record->phase);
      }
      p2pconn_unlock(record, 1);
    }
    return number;
  }
  static constexpr const char* kDevice = "dev1";
};

TEST_F(SessionAliveTest, ConnectedLinkThatReceivesNothingIsClosed) {
  startLoggedIn();
  const auto opened = std::chrono::steady_clock::now();
  const std::string number = openDevice();
  ASSERT_FALSE(number.empty());
  ASSERT_TRUE(owner_.waitFor("peer_closed dev1 " + number + " 1", 5000));
  EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::milliseconds(300));
  EXPECT_EQ((std::vector<std::string>{"peer_closing dev1 " + number + " 1", "peer_closed dev1 " + number + " 1"}),
            owner_.calls());
  EXPECT_EQ(nullptr, p2pconn_find_lock(context_, kDevice, false, 0));
  EXPECT_TRUE(server_.waitForCommand(CMD_DISCONNECT, 1, 3000));  // the server heard of the close
  EXPECT_EQ(P2P_STATE_RUNNING, context_->state.load());
}

TEST_F(SessionAliveTest, LinkThatKeepsReceivingStaysOpen) {
  seam_.keepReceiving = true;
  startLoggedIn();
  ASSERT_FALSE(openDevice().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(900));  // three times the idle limit
  EXPECT_TRUE(owner_.calls().empty());
  char ip[16];
  EXPECT_EQ(0, p2p_get_peer_ip(context_, kDevice, ip, sizeof ip));
  // The stop closes it without asking the owner.
  p2p_stop(context_);
  for (const std::string& call : owner_.calls()) EXPECT_NE(0u, call.rfind("peer_", 0)) << call;
  EXPECT_EQ("stopped", owner_.calls().back());
  EXPECT_EQ(0, seam_.inService.load());
}

// A free TCP port on all addresses (bound, read, released).
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(SessionThreadsTest, ForwardPortHandsClientsOverAndTheStopClosesThem) {
  const int port = freePort();
  p2p_set_ctx_param_int(context_, "forward_port", port);
  p2p_timing().hello_timeout_ms = 20000;  // only the stop can end the client's wait
  ASSERT_EQ(0, start());
  EXPECT_EQ(16, context_->start_stage.load());
  EXPECT_TRUE(context_->forward_running.load());
  const int client = connectTo(port);
  ASSERT_GE(client, 0);
  // The client reached the peer connections' handler, which waits for its hello.
  ASSERT_TRUE(waitUntil([this] { return p2p_detached_count(context_) == 1; }, 3000));
  const auto before = std::chrono::steady_clock::now();
  p2p_stop(context_);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  pollfd closed{client, POLLIN, 0};
  ASSERT_EQ(1, ::poll(&closed, 1, 1000));
  char byte;
  EXPECT_LE(::recv(client, &byte, 1, 0), 0);
  ::close(client);
  EXPECT_EQ(0, p2p_detached_count(context_));
  EXPECT_FALSE(context_->forward_running.load());
  EXPECT_EQ(-1, connectTo(port));  // nothing listens any more
  expectIdle();
}

}  // namespace
