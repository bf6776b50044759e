// The control-server protocol against the peer-network double: registration,
// re-registration, tunnel address, event poll and dispatch, unregister, and
// hostile answers.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <string>
#include <vector>

#include "doubles/peernet/peernet_double.h"
#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_context.h"
#include "p2p/core/p2p_control.h"
#include "p2p/core/p2p_params.h"
#include "p2p/core/p2p_session.h"
#include "p2p/util/http_post.h"
#include "p2p/util/kv.h"
#include "p2p/util/sock.h"
#include "p2p/p2p_test_support.h"

using halvio::test::LogCapture;
using halvio::test::PeernetControlDouble;
using halvio::test::PeernetFault;
using halvio::test::PeernetRequest;
using halvio::test::sha1Hex;

namespace {

struct Recorded {
  std::vector<int> commands;
  std::vector<std::string> peers;
  std::vector<std::string> register_errors;
  int stops = 0;
  int stop_reason = 0;
};

class ControlProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = p2p_new();
    p2p_init(context_);
    p2p_timings& t = p2p_timing();
    // Short enough for the silent-server cases, long enough for a loaded machine.
    t.request_timeout_ms = 1500;
    t.reregister_pause_ms = 300;
    t.poll_step_ms = 10;
    p2p_set_param_str("peer_host", "127.0.0.1");
    p2p_set_param_int("peer_port", server_.port());
    context_->server_addr = "127.0.0.1";
    server_.addUser("alice", sha1Hex("secret"));
    ASSERT_EQ(0, p2p_set_credentials(context_, "alice", "secret"));
    context_->hooks.owner = &recorded_;
    context_->hooks.on_register_error = [](void* owner, const char* text) {
      static_cast<Recorded*>(owner)->register_errors.emplace_back(text);
    };
    context_->hooks.on_server_command = [](p2p_context* context, int command, p2p_list* fields) {
      auto* recorded = static_cast<Recorded*>(context->hooks.owner);
      recorded->commands.push_back(command);
      recorded->peers.emplace_back(kv_get(fields, "peer"));
    };
    context_->hooks.async_stop = [](p2p_context* context, int reason) {
      auto* recorded = static_cast<Recorded*>(context->hooks.owner);
      ++recorded->stops;
      recorded->stop_reason = reason;
    };
  }
  void TearDown() override {
    p2p_close_channel(context_, P2P_CONTROL_CHANNEL);
    p2p_close_channel(context_, P2P_EVENT_CHANNEL);
    p2p_destroy(context_);
    delete context_;
    p2p_params_defaults();
    p2p_timings& t = p2p_timing();
    t.request_timeout_ms = 3000;
    t.reregister_pause_ms = 2000;
    t.idle_close_ms = 10000;
  }
  int count(int command) const {
    int n = 0;
    for (int seen : server_.commands()) n += seen == command ? 1 : 0;
    return n;
  }
  PeernetRequest last(int command) const {
    PeernetRequest found;
    for (const auto& request : server_.requests())
      if (request.command() == command) found = request;
    return found;
  }

  PeernetControlDouble server_;
  p2p_context* context_ = nullptr;
  Recorded recorded_;
};

TEST_F(ControlProtocolTest, SessionRequestsInOrder) {
  LogCapture log(0);
  // Register on the control channel.
  ASSERT_EQ(0, p2p_register(context_, false, P2P_CONTROL_CHANNEL));
  EXPECT_EQ(server_.registrationOf("alice"), p2p_regstr(context_));
  PeernetRequest reg = last(CMD_REGISTER);
  EXPECT_EQ("/peer/request", reg.path);
  EXPECT_EQ("alice", reg.fields["username"]);
  EXPECT_EQ(sha1Hex("secret"), reg.fields["password"]);
  EXPECT_EQ("3", reg.fields["clientVersion"]);
  EXPECT_TRUE(context_->control_open);

  // Tunnel address.
  ASSERT_EQ(0, p2p_configure_adapter(context_));
  EXPECT_EQ("5.1.2.3", context_->my_ip);
  EXPECT_EQ("255.0.0.0", context_->my_mask);
  EXPECT_EQ("5.0.0.0", context_->my_net);
  EXPECT_EQ("5.1.2.3", p2p_param_tunnel_address());
  EXPECT_EQ(p2p_regstr(context_), last(CMD_TUNNEL_ADDRESS).fields["register"]);

  // The event channel opens by re-registration and learns the local address.
  ASSERT_EQ(0, p2p_register(context_, true, P2P_EVENT_CHANNEL));
  EXPECT_EQ(p2p_regstr(context_), last(CMD_REREGISTER).fields["register"]);
  EXPECT_EQ("127.0.0.1", context_->local_addr);
  EXPECT_EQ(2, server_.connectionsAccepted());

  // A poll answer of three lines dispatches three commands in order; the name
  // matches without regard to case.
  server_.queueCommand("alice", "command=4&username=alice&peer=bob&connection=7&conn_try=1&conn_dir=0&peer_ip=5.9.9.9&port=4000&ip=198.51.100.7");
  server_.queueCommand("alice", "command=8&username=ALICE&peer=carol&connection=8");
  server_.queueCommand("alice", "command=13&username=alice&peer=dave&connection=9");
  auto answer = p2p_poll_events(context_);
  ASSERT_TRUE(answer);
  EXPECT_EQ(3, p2p_dispatch_answer(context_, *answer));
  EXPECT_EQ((std::vector<int>{4, 8, 13}), recorded_.commands);
  EXPECT_EQ((std::vector<std::string>{"bob", "carol", "dave"}), recorded_.peers);
  EXPECT_EQ(1, last(CMD_EVENT_POLL).connection == 2 ? 1 : 0) << "the poll goes on the event channel";

  // An empty poll answer dispatches nothing.
  answer = p2p_poll_events(context_);
  ASSERT_TRUE(answer);
  EXPECT_EQ("\r\n", *answer);
  EXPECT_EQ(0, p2p_dispatch_answer(context_, *answer));

  // Preferred try and a connection message.
  server_.setPrefConnTry(3);
  EXPECT_EQ(3, p2p_request_pref_try(context_, "bob"));
  EXPECT_EQ("bob", last(CMD_PREF_TRY).fields["peer"]);
  ASSERT_FALSE(p2p_post_control(context_, p2p_conn_message(context_, CMD_CONNECTED, 7, 1, 0, "bob"), true));
  PeernetRequest connected = last(CMD_CONNECTED);
  EXPECT_EQ("7", connected.fields["connection"]);
  EXPECT_EQ("bob", connected.fields["peer"]);

  // Unregister: only a stop sends command 12, on the control channel.
  EXPECT_EQ(0, count(CMD_STOP));
  context_->stopping = true;
  p2p_close_channel(context_, P2P_CONTROL_CHANNEL);
  EXPECT_EQ(1, count(CMD_STOP));
  EXPECT_EQ(p2p_regstr(context_), last(CMD_STOP).fields["register"]);
  EXPECT_FALSE(context_->control_open);
  EXPECT_EQ(2, server_.connectionsAccepted()) << "every request reused the two persistent connections";

  // Neither the password, its digest nor the registration string reached the log.
  const std::string text = log.all();
  EXPECT_EQ(std::string::npos, text.find(sha1Hex("secret")));
  EXPECT_EQ(std::string::npos, text.find(p2p_regstr(context_)));
  EXPECT_EQ(std::string::npos, text.find("secret"));
}

TEST_F(ControlProtocolTest, RegistrationRefusals) {
  server_.scriptFault(PeernetFault::kInvalidUser);
  EXPECT_EQ(-2, p2p_register(context_, false, P2P_CONTROL_CHANNEL));
  ASSERT_EQ(1u, recorded_.register_errors.size());
  EXPECT_EQ(0u, recorded_.register_errors[0].rfind("Invalid User", 0));
  EXPECT_TRUE(p2p_regstr(context_).empty());

  // A wrong password is refused by the service itself.
  ASSERT_EQ(0, p2p_set_credentials(context_, "alice", "wrong"));
  EXPECT_EQ(-2, p2p_register(context_, false, P2P_CONTROL_CHANNEL));
  EXPECT_EQ(2u, recorded_.register_errors.size());

  // An answer without "register" fails the first registration.
  ASSERT_EQ(0, p2p_set_credentials(context_, "alice", "secret"));
  server_.scriptReply("other=1");
  EXPECT_EQ(-2, p2p_register(context_, false, P2P_CONTROL_CHANNEL));
  EXPECT_EQ(2u, recorded_.register_errors.size());

  // Nobody listening.
  p2p_set_param_int("peer_port", 1);
  EXPECT_EQ(-1, p2p_register(context_, false, P2P_CONTROL_CHANNEL));
  EXPECT_FALSE(context_->control_open);
}

// The sign-in reads the server's head by the one definition of field lines:
// a folded Content-Length is joined (it used to wait for a line that never
// came, to the time-out), control bytes in a value and white space before a
// colon fail the sign-in, and a head the server
// cut off is no answer and says so.
TEST_F(ControlProtocolTest, SignInAnswersAreReadAsHttpWritesThem) {
  const std::string body = "register=abc123";
  const std::string length = std::to_string(body.size());
  const struct {
    const char* name;
    std::string answer;
    int result;
    const char* failure;
  } cases[] = {
      {"folded Content-Length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n " + length + "\r\n\r\n" + body, 0, ""},
      {"control byte in a value", "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\nP2P-Username: alice-p2p\x01\r\n\r\n" + body,
       -2, "no usable answer to the sign-in"},
      {"blank before the colon", "HTTP/1.1 200 OK\r\nContent-Length : " + length + "\r\n\r\n" + body, -2,
       "no usable answer to the sign-in"},
      {"status line cut off", "HTTP/1.1 200", -2, "closed the connection before its reply to the sign-in was whole"},
      {"head cut off", "HTTP/1.1 200 OK\r\nP2P-Username: alice\r\nContent-Ty", -2,
       "closed the connection before its reply to the sign-in was whole"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context_->state = P2P_STATE_STARTING;
    context_->starting_noted = false;
    context_->start_failure.clear();
    server_.scriptRawAnswer(c.answer);
    EXPECT_EQ(c.result, p2p_register(context_, false, P2P_CONTROL_CHANNEL));
    EXPECT_EQ(c.failure, p2p_start_failure(context_));
    if (c.result == 0) {
      EXPECT_EQ("abc123", p2p_regstr(context_));
    }
  }
  context_->state = 0;
}

// A server that resets the connection under the sign-in (one that crashed)
// is named as the reset the system saw, as other clients name it, never as
// an answer it did not give; a close stays a close.
TEST_F(ControlProtocolTest, ASignInTheServerResetsSaysSo) {
  const struct {
    PeernetFault fault;
    const char* failure;
  } cases[] = {
      {PeernetFault::kReset, "no answer to the sign-in: Connection reset by peer"},
      {PeernetFault::kRefuse, "closed the connection before its reply to the sign-in was whole"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    context_->state = P2P_STATE_STARTING;
    context_->starting_noted = false;
    context_->start_failure.clear();
    server_.scriptFault(c.fault);
    EXPECT_EQ(-2, p2p_register(context_, false, P2P_CONTROL_CHANNEL));
    EXPECT_EQ(c.failure, p2p_start_failure(context_));
  }
  context_->state = 0;
}

TEST_F(ControlProtocolTest, FailedPostReRegistersAndPostsAgain) {
  ASSERT_EQ(0, p2p_register(context_, false, P2P_CONTROL_CHANNEL));
  server_.scriptFault(PeernetFault::kRefuse);  // the first tunnel-address post
  ASSERT_EQ(0, p2p_configure_adapter(context_));
  EXPECT_EQ(2, count(CMD_TUNNEL_ADDRESS));
  EXPECT_EQ(1, count(CMD_REREGISTER));
  EXPECT_EQ(2, server_.connectionsAccepted());
}

TEST_F(ControlProtocolTest, RequestFailsAfterTwoFailedReRegistrations) {
  ASSERT_EQ(0, p2p_register(context_, false, P2P_CONTROL_CHANNEL));
  for (int i = 0; i < 3; ++i) server_.scriptFault(PeernetFault::kRefuse);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, p2p_configure_adapter(context_));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  EXPECT_GE(took.count(), 600) << "a pause before each of the two re-registrations";
  EXPECT_EQ(1, count(CMD_TUNNEL_ADDRESS));
  EXPECT_EQ(2, count(CMD_REREGISTER));
  EXPECT_FALSE(context_->control_open);
}

// A request the server resets, drops or answers with garbage: the
// re-register (which sends the password's digest again, on a new
// connection) comes only after the pause, never at once; the server's log
// shows when it came.
TEST_F(ControlProtocolTest, AReRegisterComesThePauseAfterTheFailureNeverAtOnce) {
  for (PeernetFault fault : {PeernetFault::kReset, PeernetFault::kRefuse, PeernetFault::kGarbage}) {
    SCOPED_TRACE(static_cast<int>(fault));
    ASSERT_EQ(0, p2p_register(context_, false, P2P_CONTROL_CHANNEL));
    const std::size_t before = server_.requests().size();
    server_.scriptFault(fault);                // the tunnel-address request
    server_.scriptFault(PeernetFault::kNone);  // the re-register passes
    server_.scriptFault(fault);                // the request again: it fails
    EXPECT_EQ(-1, p2p_configure_adapter(context_));
    const std::vector<PeernetRequest> log = server_.requests();
    ASSERT_EQ(log.size(), before + 3);
    EXPECT_EQ(log[before].command(), CMD_TUNNEL_ADDRESS);
    EXPECT_EQ(log[before + 1].command(), CMD_REREGISTER);
    EXPECT_EQ(log[before + 2].command(), CMD_TUNNEL_ADDRESS);
    const auto gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(log[before + 1].received - log[before].received);
    EXPECT_GE(gap.count(), 300) << "the re-register came " << gap.count() << " ms after the failure";
    EXPECT_NE(log[before + 1].connection, log[before].connection) << "a new connection";
  }
}

// Hostile or broken answers to the tunnel-address request end in a clear
// error: the post and its retry both meet the fault.
TEST_F(ControlProtocolTest, HostileTransportAnswersFail) {
  for (PeernetFault fault : {PeernetFault::kGarbage, PeernetFault::kCloseMid, PeernetFault::kSilence,
                             PeernetFault::kOversized, PeernetFault::kRefuse}) {
    SCOPED_TRACE(static_cast<int>(fault));
    ASSERT_EQ(0, p2p_register(context_, false, P2P_CONTROL_CHANNEL));
    server_.scriptFault(fault);
    server_.scriptFault(PeernetFault::kNone);  // the re-registration passes
    server_.scriptFault(fault);
    EXPECT_EQ(-1, p2p_configure_adapter(context_));
    EXPECT_FALSE(context_->control_open);
  }
}

TEST_F(ControlProtocolTest, WrongTunnelAddressAnswersFail) {
  ASSERT_EQ(0, p2p_register(context_, false, P2P_CONTROL_CHANNEL));
  const std::vector<std::string> answers = {
      "mask=255.0.0.0",                    // no ip
      "ip=5.1.2.3",                        // no mask
      "ip=1.2.3.4&mask=255.0.0.0",         // outside the tunnel network
      "ip=5.1&mask=255.0.0.0",             // truncated address
      "ip=5.1.2.3&mask=255.0.255.0",       // not a mask
      "ip=5.1.2.3%00&mask=255.0.0.0",      // NUL inside
      "IP=5.1.2.3&MASK=255.0.0.0",         // wrong keys
      std::string(20000, 'a'),             // oversized nonsense
  };
  for (const auto& body : answers) {
    SCOPED_TRACE(body.substr(0, 40));
    server_.scriptReply(body);
    EXPECT_EQ(-2, p2p_configure_adapter(context_));
    EXPECT_TRUE(context_->my_ip.empty());
  }
}

TEST_F(ControlProtocolTest, DispatcherDropsBadLines) {
  context_->my_ip = "5.1.2.3";
  const std::string good = "command=4&username=alice&peer=bob&connection=7&conn_try=1&conn_dir=0";
  const std::vector<std::string> dropped = {
      "command=4&username=alice&peer=bob&connection=x7",
      "command=4&username=alice&peer=bob&connection=7&conn_try=1x",
      "command=4&username=alice&peer=bob&connection=7&conn_dir=-1",
      "command=4x&username=alice&peer=bob&connection=7",
      "command=4&username=mallory&peer=bob&connection=7",
      "username=alice&peer=bob&connection=7",
      "command=4&peer=bob&connection=7",
      good + "&app_data=" + std::string(9000, 'a'),
  };
  for (const auto& line : dropped) {
    SCOPED_TRACE(line.substr(0, 80));
    EXPECT_EQ(-1, p2p_dispatch_command(context_, line + "\r\n"));
  }
  EXPECT_TRUE(recorded_.commands.empty());

  // Good lines: with the last value carrying the line end, ports at the edges.
  EXPECT_EQ(4, p2p_dispatch_command(context_, good + "&port=65535&peer_ip=5.200.1.1\r\n"));
  EXPECT_EQ(4, p2p_dispatch_command(context_, good + "&port=1\n"));
  // Fields of one command are that command's to check (the connect command's
  // handler refuses a bad address): a peer's connect request that answers an
  // unsupported try carries "-1" for its address and port, and is handed on.
  EXPECT_EQ(2, p2p_dispatch_command(context_, "command=2&username=alice&peer=bob&connection=7&conn_try=2&"
                                              "conn_dir=1&conn_type=0&ip=-1&port=-1\r\n"));
  EXPECT_EQ(4, p2p_dispatch_command(context_, good + "&peer_ip=6.1.1.1&port=0&ip=999.1.1.1\r\n"));
  // Connection commands without a connection or a peer reach no handler.
  EXPECT_EQ(8, p2p_dispatch_command(context_, "command=8&username=alice&peer=bob\r\n"));
  EXPECT_EQ(8, p2p_dispatch_command(context_, "command=8&username=alice&connection=3\r\n"));
  // Unknown commands are logged and ignored.
  EXPECT_EQ(99, p2p_dispatch_command(context_, "command=99&username=alice\r\n"));
  EXPECT_EQ((std::vector<int>{4, 4, 2, 4}), recorded_.commands);
  EXPECT_EQ(0, recorded_.stops);

  // Command 12 ends the session with reason 1.
  EXPECT_EQ(12, p2p_dispatch_command(context_, "command=12&username=Alice\r\n"));
  EXPECT_EQ(1, recorded_.stops);
  EXPECT_EQ(1, recorded_.stop_reason);
  EXPECT_TRUE(context_->stopping);
}

TEST_F(ControlProtocolTest, StopWakesARequestBlockedOnASilentServer) {
  p2p_timing().request_timeout_ms = 3000;
  ASSERT_EQ(0, p2p_register(context_, false, P2P_CONTROL_CHANNEL));
  server_.scriptFault(PeernetFault::kSilence);
  std::atomic<int> result{1};
  std::thread request([&] { result = p2p_configure_adapter(context_); });
  ASSERT_TRUE(server_.waitForCommand(CMD_TUNNEL_ADDRESS, 1, 2000));
  const auto began = std::chrono::steady_clock::now();
  context_->stopping = true;
  p2p_interrupt_channels(context_);
  request.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  EXPECT_EQ(-1, result);
  EXPECT_EQ(0, count(CMD_REREGISTER)) << "no re-registration once stopping";
  EXPECT_FALSE(context_->control_open);
}

TEST_F(ControlProtocolTest, IdleChannelClosesWithoutUnregistering) {
  p2p_timing().idle_close_ms = 50;
  ASSERT_EQ(0, p2p_register(context_, false, P2P_CONTROL_CHANNEL));
  p2p_close_idle_channels(context_);
  EXPECT_TRUE(context_->control_open) << "not idle yet";
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  p2p_close_idle_channels(context_);
  EXPECT_FALSE(context_->control_open);
  EXPECT_EQ(0, count(CMD_STOP));
  // The next request reopens the channel by re-registration.
  ASSERT_EQ(0, p2p_configure_adapter(context_));
  EXPECT_EQ(1, count(CMD_REREGISTER));
}

TEST_F(ControlProtocolTest, DatagramAndAssistRequests) {
  // A connect request as one datagram to the control server's port.
  const int udp = sock_make(0, true);
  ASSERT_GE(udp, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server_.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  const std::string body = p2p_conn_message(context_, CMD_CONNECT_REQUEST, 5, 1, 0, "bob");
  // The double answers with one datagram (the reply is not under test here).
  http_post_to(udp, "127.0.0.1", P2P_REQUEST_PATH, body, reinterpret_cast<sockaddr*>(&address), sizeof address, 200,
               nullptr, &reply);
  sock_close(udp);
  ASSERT_TRUE(server_.waitForCommand(CMD_CONNECT_REQUEST, 1, 1000));
  PeernetRequest request = last(CMD_CONNECT_REQUEST);
  EXPECT_TRUE(request.datagram);
  EXPECT_EQ("5", request.fields["connection"]);

  // The assist request grants a relay.
  const int fd = sock_open(0, "127.0.0.1", server_.port(), 0, false, false);
  ASSERT_GE(fd, 0);
  std::string assist;
  kv_add_int(assist, "command", CMD_ASSIST);
  EXPECT_GT(http_post(fd, "127.0.0.1", P2P_ASSIST_PATH, assist, 1000, nullptr, &reply), 0);
  sock_close(fd);
  EXPECT_EQ("assist=1", reply);
  EXPECT_EQ("/assist/request", last(CMD_ASSIST).path);
}

TEST(SubNames, Recognised) {
  struct Case {
    const char* name;
    bool sub;
    const char* user;
  };
  const Case cases[] = {
      {"_SUB_bob_dev1", true, "bob"},
      {"_SUB_a_b_c", true, "a_b"},
      {"_SUB_bob_", false, nullptr},
      {"_SUB_b_", false, nullptr},
      {"_SUB_x", false, nullptr},
      {"_sub_bob_dev", false, nullptr},
      {"bob", false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.sub, p2p_is_sub_name(c.name));
    auto user = p2p_sub_name_user(c.name);
    EXPECT_EQ(c.user != nullptr, user.has_value());
    if (c.user != nullptr && user) {
      EXPECT_EQ(c.user, *user);
    }
  }
  EXPECT_FALSE(p2p_is_sub_name(nullptr));
}

}  // namespace
