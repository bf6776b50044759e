// Session start and stop against the peer-network double, on the real adapter
// and packet router: the stages a start goes through and what the owner
// hears, the failures of single stages and what they leave behind, a stop
// that comes while a start waits for the server, and many sessions in a row.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>

#include "p2p/adapter/lwip_stack.h"
#include "p2p/session_test_support.h"
#include "p2p/util/sock.h"

using namespace halvio::test;

namespace {

using SessionStartTest = SessionFixture;

// A TCP port that listens on all addresses for as long as the object lives.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(SessionStartTest, StartRunsTheSessionAndStopUndoesEveryStep) {
  ASSERT_EQ(0, start());
  EXPECT_EQ(P2P_STATE_RUNNING, context_->state.load());
  EXPECT_EQ(16, context_->start_stage.load());  // no forward port: 13 straight to 16
  EXPECT_EQ(-1, context_->forward_fd.load());
  EXPECT_FALSE(context_->forward_thread.joinable());
  EXPECT_TRUE(context_->server_connected.load());
  EXPECT_EQ(kTunnelIp, myIp());
  EXPECT_EQ(kTunnelIp, p2p_param_tunnel_address());
  EXPECT_FALSE(sock_is_usable_address(kTunnelIp));  // our own address is never offered to a peer
  EXPECT_TRUE(adapterUp());
  in_addr stack{};
  stack.s_addr = p2p_adapter_address(static_cast<p2p_adapter*>(context_->adapter));
  EXPECT_STREQ(kTunnelIp, inet_ntoa(stack));
  EXPECT_EQ((std::vector<std::string>{"adapter_opened", "adapter_configured 5.6.7.8 255.0.0.0 [] 9000"}),
            owner_.calls());
  // Register, event channel, tunnel address; then event polls while the event client is not logged in.
  std::vector<int> commands = server_.commands();
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ((std::vector<int>{1, 11, 6}), std::vector<int>(commands.begin(), commands.begin() + 3));
  for (std::size_t i = 3; i < commands.size(); ++i) EXPECT_EQ(15, commands[i]);
  // The event-channel client logs in with the registration string, never the password.
  ASSERT_TRUE(events_.waitForCount(31, 1, 3000));
  const PeernetFields login = events_.lines().front();
  EXPECT_EQ(server_.registrationOf(kUser), login.at("register"));
  EXPECT_EQ(0u, login.count("password"));

  // The client has taken the login's answer (a stop before that leaves it logged out).
  ASSERT_TRUE(waitUntil([this] { return !context_->events_inactive; }, 3000));

  p2p_stop(context_);
  EXPECT_EQ((std::vector<std::string>{"adapter_opened", "adapter_configured 5.6.7.8 255.0.0.0 [] 9000", "stopping 0",
                                      "adapter_closed", "stopped"}),
            owner_.calls());
  expectIdle();
  EXPECT_TRUE(sock_is_usable_address(kTunnelIp));
  EXPECT_FALSE(context_->rs_thread.joinable());
  EXPECT_FALSE(context_->alive_thread.joinable());
  EXPECT_FALSE(context_->server_connected.load());
  EXPECT_TRUE(context_->username.empty());
  EXPECT_TRUE(context_->password.empty());
  EXPECT_TRUE(p2p_regstr(context_).empty());
  // The server heard the unregister with the registration string; the event server the end line.
  const std::vector<PeernetRequest> requests = server_.requests();
  ASSERT_EQ(12, requests.back().command());
  EXPECT_EQ(server_.registrationOf(kUser), requests.back().fields.at("register"));
  EXPECT_TRUE(events_.waitForCount(34, 1, 3000));
}

TEST_F(SessionStartTest, StartWhileRunningReturnsMinus50AndChangesNothing) {
  ASSERT_EQ(0, start());
  const std::vector<std::string> calls = owner_.calls();
  EXPECT_EQ(-50, start());
  EXPECT_EQ(P2P_STATE_RUNNING, context_->state.load());
  EXPECT_EQ(16, context_->start_stage.load());
  EXPECT_EQ(kTunnelIp, myIp());
  EXPECT_EQ(calls, owner_.calls());
  EXPECT_EQ(1, count(1));  // no second registration
  EXPECT_EQ(1, count(6));
}

TEST_F(SessionStartTest, StopWhenIdleOnlyLogs) {
  p2p_stop(context_);
  p2p_do_stop(context_, 1);
  EXPECT_TRUE(owner_.calls().empty());
  EXPECT_TRUE(server_.requests().empty());
  expectIdle();
}

struct StartFailureCase {
  const char* name;
  std::function<void(PeernetControlDouble&, p2p_context*, int taken_port)> arrange;
  int code;
  std::vector<std::string> calls;
  // What the server saw, in order: once the registration (1) was answered,
  // the node leaves (12), on the control channel when it is still open,
  // else on a new connection of its own, with no re-registration after the
  // failure.
  std::vector<int> commands;
  int connections;  // the connections the server accepted
};

class SessionStartFailureTest : public SessionFixture, public ::testing::WithParamInterface<StartFailureCase> {};

// Each failing stage tears down what the start built, calls on_stopping(-1)
// but never on_stopped, and leaves the context idle with its thread count.
TEST_P(SessionStartFailureTest, TearsDownWhatWasBuiltAndReturnsTheStageCode) {
  const StartFailureCase& c = GetParam();
  const int threads = threadCount();
  TakenPort taken;
  c.arrange(server_, context_, taken.port());
  EXPECT_EQ(c.code, start());
  EXPECT_EQ(c.calls, owner_.calls());
  expectIdle();
  // The event polls of session threads that ran before the failure aside.
  std::vector<int> commands = server_.commands();
  commands.erase(std::remove(commands.begin(), commands.end(), 15), commands.end());
  EXPECT_EQ(c.commands, commands);
  EXPECT_EQ(c.connections, server_.connectionsAccepted());
  EXPECT_TRUE(waitUntil([&] { return threadCount() == threads; }, 3000)) << threadCount() << " vs " << threads;
  // With the cause gone the context starts again.
  p2p_set_ctx_param_int(context_, "forward_port", -1);
  p2p_set_param_str("peer_host", "127.0.0.1");
  owner_.clear();
  ASSERT_EQ(0, start());
  p2p_stop(context_);
  EXPECT_EQ("stopped", owner_.calls().back());
}

const std::string kConfigured = "adapter_configured 5.6.7.8 255.0.0.0 [] 9000";

INSTANTIATE_TEST_SUITE_P(
    Stages, SessionStartFailureTest,
    ::testing::Values(
        StartFailureCase{"UnresolvableServer",
                         [](PeernetControlDouble&, p2p_context*, int) {
                           p2p_set_param_str("peer_host", "no-such-host.invalid");
                         },
                         -2, {"stopping -1"}, {}, 0},
        StartFailureCase{"InvalidUser",
                         [](PeernetControlDouble& server, p2p_context*, int) {
                           server.scriptFault(PeernetFault::kInvalidUser);
                         },
                         -3, {"register_error Invalid User name", "stopping -1"}, {1}, 1},
        StartFailureCase{"ServerClosesAtRegistration",
                         [](PeernetControlDouble& server, p2p_context*, int) {
                           server.scriptFault(PeernetFault::kRefuse);
                         },
                         -3, {"stopping -1"}, {1}, 1},
        StartFailureCase{"EventChannelRefused",
                         [](PeernetControlDouble& server, p2p_context*, int) {
                           server.scriptFault(PeernetFault::kNone);
                           server.scriptFault(PeernetFault::kInvalidUser);
                         },
                         -10, {"register_error Invalid User name", "stopping -1"}, {1, 11, 12}, 2},
        StartFailureCase{"NoTunnelAddress",
                         [](PeernetControlDouble& server, p2p_context*, int) {
                           server.scriptFault(PeernetFault::kNone);
                           server.scriptFault(PeernetFault::kNone);
                           server.scriptReply("mask=255.0.0.0");
                         },
                         -5, {"adapter_opened", "stopping -1", "adapter_closed"}, {1, 11, 6, 12}, 2},
        StartFailureCase{"TunnelAddressOutsideTheTunnelNet",
                         [](PeernetControlDouble& server, p2p_context*, int) {
                           server.scriptFault(PeernetFault::kNone);
                           server.scriptFault(PeernetFault::kNone);
                           server.scriptReply("ip=10.1.2.3&mask=255.0.0.0");
                         },
                         -5, {"adapter_opened", "stopping -1", "adapter_closed"}, {1, 11, 6, 12}, 2},
        StartFailureCase{"ForwardPortTaken",
                         [](PeernetControlDouble&, p2p_context* context, int taken_port) {
                           p2p_set_ctx_param_int(context, "forward_port", taken_port);
                         },
                         -12,
                         {"adapter_opened", kConfigured, "stopping -1", "adapter_closed"}, {1, 11, 6, 12}, 2},
        // The tunnel address comes a byte at a time: the start ends at its
        // limit with the channel closed, and leaves on a new connection.
        StartFailureCase{"TunnelAddressTrickled",
                         [](PeernetControlDouble& server, p2p_context*, int) {
                           server.scriptFault(PeernetFault::kNone);
                           server.scriptFault(PeernetFault::kNone);
                           server.scriptFault(PeernetFault::kTrickle);
                         },
                         -5, {"adapter_opened", "stopping -1", "adapter_closed"}, {1, 11, 6, 12}, 3},
        // The server resets the tunnel-address request each time: after the
        // pause the control channel registers again (one try, then the
        // request fails), and the start leaves on a new connection.
        StartFailureCase{"TunnelAddressReset",
                         [](PeernetControlDouble& server, p2p_context*, int) {
                           server.scriptFault(PeernetFault::kNone);
                           server.scriptFault(PeernetFault::kNone);
                           server.scriptFault(PeernetFault::kReset);
                           server.scriptFault(PeernetFault::kNone);
                           server.scriptFault(PeernetFault::kReset);
                         },
                         -5, {"adapter_opened", "stopping -1", "adapter_closed"}, {1, 11, 6, 11, 6, 12}, 4}),
    [](const ::testing::TestParamInfo<StartFailureCase>& p) { return std::string(p.param.name); });

struct StopDuringStartCase {
  const char* name;
  int silent_request;  // the first request the server leaves unanswered (1-based)
  int silent_command;
  int cut_code;        // the start's code when the stop cut that request short
  bool unregisters;    // the node's registration was answered: the teardown says goodbye (on
                       // the control channel, or on a new connection where the stop cut it)
};

class SessionStopDuringStartTest : public SessionFixture,
                                   public ::testing::WithParamInterface<StopDuringStartCase> {};

// The server stays silent at one step; a stop from another thread ends the
// wait at once (far sooner than the request's time-out), both calls return
// and the context is idle and can start again.
TEST_P(SessionStopDuringStartTest, BothCallsReturnAndTheContextIsIdle) {
  const StopDuringStartCase& c = GetParam();
  p2p_timing().request_timeout_ms = 20000;
  for (int i = 1; i < c.silent_request; ++i) server_.scriptFault(PeernetFault::kNone);
  server_.scriptFault(PeernetFault::kSilence);
  std::future<int> started = std::async(std::launch::async, [this] { return start(); });
  ASSERT_TRUE(server_.waitForCommand(c.silent_command, 1, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto before = std::chrono::steady_clock::now();
  p2p_stop(context_);
  ASSERT_EQ(std::future_status::ready, started.wait_for(std::chrono::seconds(5)));
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, std::chrono::seconds(2));
  const int result = started.get();
  EXPECT_TRUE(result == -1 || result == c.cut_code) << result;
  EXPECT_FALSE(owner_.has("stopped"));
  EXPECT_FALSE(owner_.has("stopping 0"));  // the stop found the context idle
  EXPECT_TRUE(owner_.has("stopping -1"));
  EXPECT_EQ(c.unregisters ? 1 : 0, count(12));
  expectIdle();

  p2p_timing().request_timeout_ms = 1500;
  owner_.clear();
  ASSERT_EQ(0, start());
  EXPECT_EQ(kTunnelIp, myIp());
  p2p_stop(context_);
  EXPECT_EQ("stopped", owner_.calls().back());
}

INSTANTIATE_TEST_SUITE_P(Steps, SessionStopDuringStartTest,
                         ::testing::Values(StopDuringStartCase{"Registration", 1, 1, -3, false},
                                           StopDuringStartCase{"EventChannel", 2, 11, -10, true},
                                           StopDuringStartCase{"TunnelAddress", 3, 6, -5, true}),
                         [](const ::testing::TestParamInfo<StopDuringStartCase>& p) {
                           return std::string(p.param.name);
                         });

TEST_F(SessionStartTest, FiftySessionsInARowLeaveTheThreadCount) {
  const int threads = threadCount();
  const int stackStarts = p2p_stack_start_count();
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(0, start()) << "session " << i;
    ASSERT_EQ(kTunnelIp, myIp());
    p2p_stop(context_);
    ASSERT_EQ(P2P_STATE_IDLE, context_->state.load());
  }
  int stopped = 0;
  for (const std::string& call : owner_.calls()) stopped += call == "stopped" ? 1 : 0;
  EXPECT_EQ(50, stopped);
  EXPECT_EQ(50, count(12));
  EXPECT_TRUE(waitUntil([&] { return threadCount() == threads; }, 5000)) << threadCount() << " vs " << threads;
  EXPECT_EQ(stackStarts, p2p_stack_start_count());  // the stack stayed up; only its interface went down
}

// Destroying a context whose session runs stops the session first.
TEST_F(SessionStartTest, DestroyWhileRunningStopsTheSessionFirst) {
  const int threads = threadCount();
  ASSERT_EQ(0, start());
  p2p_destroy(context_);
  EXPECT_EQ("stopped", owner_.calls().back());
  EXPECT_EQ(P2P_STATE_IDLE, context_->state.load());
  EXPECT_FALSE(context_->rs_thread.joinable());
  EXPECT_EQ(1, count(12));
  EXPECT_TRUE(waitUntil([&] { return threadCount() <= threads; }, 5000)) << threadCount() << " vs " << threads;
}

// Opening, closing and asking for a peer's address depend on the state.
TEST_F(SessionStartTest, PeerCallsAnswerMinus500OutsideARunningSession) {
  char ip[16];
  auto expectOutside = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(-500, p2p_open(context_, "dev1", nullptr, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(-500, p2p_close(context_, "dev1"));
    EXPECT_EQ(-500, p2p_get_peer_ip(context_, "dev1", ip, sizeof ip));
  };
  expectOutside("before the start");
  ASSERT_EQ(0, start());
  EXPECT_EQ(-1, p2p_close(context_, "dev1"));  // running: no such connection
  EXPECT_EQ(-1, p2p_get_peer_ip(context_, "dev1", ip, sizeof ip));
  p2p_stop(context_);
  expectOutside("after the stop");
}

}  // namespace
