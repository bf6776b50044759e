// The peer-to-peer manager's sign-in and sign-out against the peer-network
// doubles: every login result from its cause, with the signals in order and
// what a failed login started undone; a login refused while one runs, a
// logout that cancels a running login, relogin, a session the server ends,
// the destructor's logout, and thread counts over many cycles.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>

#include "doubles/peernet/peernet_fields.h"
#include "p2p/manager_test_support.h"

using namespace halvio::test;

namespace {

// A loopback TCP port nothing listens on.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

struct LoginCase {
  const char* name;
  int code;
  // Prepares the doubles and the settings; may replace the credentials.
  std::function<void(PeernetControlDouble& control, P2PManagerSettings& settings, std::string& user,
                     std::string& password)>
      arrange;
  bool registers;     // a registration reached the control server
  bool unregisters;   // and was ended again (the session was undone)
  const char* cause = nullptr;  // in loginError(): what a user reads
};

class ManagerLoginCodeTest : public ManagerBed, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(ManagerLoginCodeTest, LoginEndsWithTheCodeOfItsCause) {
  const LoginCase& c = GetParam();
  P2PManagerSettings s = settings();
  std::string user = kUser;
  std::string password = kPassword;
  c.arrange(control_, s, user, password);
  P2PManagerImpl& manager = make(s);
  manager.login(user.c_str(), password.c_str());

  EXPECT_EQ((std::vector<std::string>{"loginStarted " + user, "loginFinished " + std::to_string(c.code)}),
            signals_.take());
  EXPECT_EQ(c.code == 0 ? P2PManager::LoggedIn : P2PManager::Idle, manager.state());
  EXPECT_EQ(c.registers, commandCount(1) > 0);
  if (c.code == 0) {
    EXPECT_EQ("", manager.loginError());
  }
  if (c.cause != nullptr) {
    EXPECT_NE(std::string::npos, manager.loginError().find(c.cause)) << manager.loginError();
  }
  if (c.code != 0) {
    // The failed call's credentials stay; nothing of the login runs on.
    EXPECT_EQ(user, manager.userName());
    EXPECT_EQ(password, manager.password());
    EXPECT_EQ(P2P_STATE_IDLE, manager.context()->state.load());
    EXPECT_EQ(c.unregisters, commandCount(12) > 0);
    EXPECT_EQ(c.code == -3, peerconn_started()) << "only the other owner's module runs";
    // A notification client the login started has closed its connection
    // (its login line may still reach the double after the call returns),
    // and none comes back.
    EXPECT_TRUE(notify_.waitForNoOpenConnection(3000)) << "the notification client still runs";
    const int notify_logins = notify_.count(61);
    const int notify_connections = notify_.connectionsAccepted();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(notify_logins, notify_.count(61)) << "no notification client runs";
    EXPECT_EQ(notify_connections, notify_.connectionsAccepted()) << "no notification client runs";
    EXPECT_TRUE(directoryRequests("getNetworks").empty());
  }
}

void keep(PeernetControlDouble&, P2PManagerSettings&, std::string&, std::string&) {}

INSTANTIATE_TEST_SUITE_P(
    Causes, ManagerLoginCodeTest,
    ::testing::Values(
        LoginCase{"signed_in", 0, keep, true, false},
        LoginCase{"control_server_unresolvable", -1,
                  [](PeernetControlDouble&, P2PManagerSettings& s, std::string&, std::string&) {
                    s.control_host = "no-such-host.invalid";
                  },
                  false, false, "host not found"},
        LoginCase{"both_credentials_empty", -2,
                  [](PeernetControlDouble&, P2PManagerSettings&, std::string& u, std::string& p) {
                    u.clear();
                    p.clear();
                  },
                  false, false, "no user name or password"},
        LoginCase{"wrong_password_invalid_user_text", -2,
                  [](PeernetControlDouble&, P2PManagerSettings&, std::string&, std::string& p) { p = "wrong"; },
                  true, false, "wrong user name or password"},
        LoginCase{"invalid_user_text_with_more_words", -2,
                  [](PeernetControlDouble& c, P2PManagerSettings&, std::string&, std::string&) {
                    c.scriptFault(PeernetFault::kInvalidUser);
                  },
                  true, false},
        // "_SUB_" + user + "_" + 36 characters of identifier.
        LoginCase{"node_name_of_255_bytes_goes_to_the_server", -2,
                  [](PeernetControlDouble&, P2PManagerSettings&, std::string& u, std::string&) {
                    u = std::string(255 - 6 - 36, 'u');
                  },
                  true, false},
        LoginCase{"node_name_over_255_bytes", -2,
                  [](PeernetControlDouble&, P2PManagerSettings&, std::string& u, std::string&) {
                    u = std::string(255 - 6 - 36 + 1, 'u');
                  },
                  false, false, "too long"},
        LoginCase{"password_of_255_bytes_goes_to_the_server", -2,
                  [](PeernetControlDouble&, P2PManagerSettings&, std::string&, std::string& p) {
                    p = std::string(255, 'p');
                  },
                  true, false},
        LoginCase{"password_over_255_bytes", -2,
                  [](PeernetControlDouble&, P2PManagerSettings&, std::string&, std::string& p) {
                    p = std::string(256, 'p');
                  },
                  false, false},
        LoginCase{"peer_connection_module_held_by_another_owner", -3,
                  [](PeernetControlDouble&, P2PManagerSettings&, std::string&, std::string&) {
                    static int other_owner;
                    ASSERT_EQ(0, peerconn_init(nullptr, &other_owner));
                  },
                  false, false, "peer-connection module is in use"},
        LoginCase{"notification_port_unusable", -4,
                  [](PeernetControlDouble&, P2PManagerSettings& s, std::string&, std::string&) {
                    s.notification_port = 0;
                  },
                  true, true, "the notification client"},
        // A directory that cannot be asked leaves the user's devices
        // unknown: the sign-in fails with its cause instead of passing with
        // no networks.
        LoginCase{"directory_certificate_not_trusted", -7,
                  [](PeernetControlDouble&, P2PManagerSettings& s, std::string&, std::string&) {
                    s.directory_ca_file = "/etc/ssl/certs/ca-certificates.crt";  // the system's, not the test CA
                  },
                  true, true, "certificate not trusted"},
        LoginCase{"directory_not_listening", -7,
                  [](PeernetControlDouble&, P2PManagerSettings& s, std::string&, std::string&) {
                    s.directory_address = "https://127.0.0.1:" + std::to_string(closedPort()) +
                                          "/peernetwork/services/MirelNetsWebServiceV2";
                  },
                  true, true, "connection refused"},
        LoginCase{"refusal_with_other_text", -6,
                  [](PeernetControlDouble& c, P2PManagerSettings&, std::string&, std::string&) {
                    c.scriptReply(peernetEncode({{"error", "Account locked"}}));
                  },
                  true, false, "refused the sign-in: Account locked"},
        LoginCase{"invalid_user_not_at_the_start", -6,
                  [](PeernetControlDouble& c, P2PManagerSettings&, std::string&, std::string&) {
                    c.scriptReply(peernetEncode({{"error", "Refused: Invalid User"}}));
                  },
                  true, false},
        LoginCase{"invalid_user_in_other_case", -6,
                  [](PeernetControlDouble& c, P2PManagerSettings&, std::string&, std::string&) {
                    c.scriptReply(peernetEncode({{"error", "invalid user name"}}));
                  },
                  true, false},
        LoginCase{"control_server_not_listening", -6,
                  [](PeernetControlDouble&, P2PManagerSettings& s, std::string&, std::string&) {
                    s.control_port = closedPort();
                  },
                  false, false, "connection refused"}),
    [](const ::testing::TestParamInfo<LoginCase>& p) { return std::string(p.param.name); });

using ManagerLoginTest = ManagerBed;

TEST_F(ManagerLoginTest, SignedInSessionRunsItsChannelsAndReportsTheNodeName) {
  P2PManagerImpl& manager = make();
  ASSERT_TRUE(signIn());
  EXPECT_EQ(node(), manager.nodeName());
  EXPECT_EQ(kUser, manager.userName());
  EXPECT_EQ(kPassword, manager.password());
  EXPECT_EQ(P2P_STATE_RUNNING, manager.context()->state.load());
  // The control server knows the node by its node name and the digest.
  const std::vector<PeernetRequest> requests = control_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(node(), requests.front().fields.at("username"));
  // The notification server sees the node log in with the encoded password.
  ASSERT_TRUE(notify_.waitForCount(61, 1, 3000));
  PeernetFields login = notify_.lines().front();
  EXPECT_EQ(node(), login["username"]);
  EXPECT_EQ(sha1Hex(kPassword), login["password"]);
  // The directory was asked for the user's networks with its Basic user.
  const auto asked = directoryRequests("getNetworks");
  ASSERT_EQ(1u, asked.size());
  EXPECT_TRUE(asked[0].authorised);
  EXPECT_EQ(kUser, asked[0].in0);
}

TEST_F(ManagerLoginTest, EmptyIdentifierMakesTheUserTheNodeName) {
  P2PManagerSettings s = settings();
  s.device_identifier = [] { return std::string(); };
  control_.addUser(kUser, sha1Hex(kPassword));
  P2PManagerImpl& manager = make(s);
  ASSERT_TRUE(signIn());
  EXPECT_EQ(kUser, manager.nodeName());
  EXPECT_EQ(kUser, control_.requests().front().fields.at("username"));
}

TEST_F(ManagerLoginTest, EmptyUserWithPasswordGoesOnToRegistration) {
  P2PManagerImpl& manager = make();
  manager.login(nullptr, kPassword);
  EXPECT_EQ((std::vector<std::string>{"loginStarted ", "loginFinished -2"}), signals_.take());
  EXPECT_EQ(1, commandCount(1)) << "the control server refused the unknown node";
}

// A login while signed in answers 0 and keeps the session; it stores the new
// credentials (what the Model copies for a later restart of the tunnel).
TEST_F(ManagerLoginTest, SecondLoginWhileSignedInAnswersZeroAndStoresTheNewCredentials) {
  P2PManagerImpl& manager = make();
  ASSERT_TRUE(signIn());
  signals_.take();
  manager.login("bob", "other");
  EXPECT_EQ((std::vector<std::string>{"loginStarted bob", "loginFinished 0"}), signals_.take());
  EXPECT_EQ(1, commandCount(1)) << "the session runs on";
  EXPECT_EQ(P2PManager::LoggedIn, manager.state());
  EXPECT_EQ(P2P_STATE_RUNNING, manager.context()->state.load());
  EXPECT_EQ("bob", manager.userName());
  EXPECT_EQ("other", manager.password());
  EXPECT_EQ(node("bob"), manager.nodeName());
}

TEST_F(ManagerLoginTest, LogoutTearsEverythingDownInOrder) {
  P2PManagerImpl& manager = make();
  ASSERT_TRUE(signIn());
  ASSERT_TRUE(notify_.waitForCount(61, 1, 3000));
  signals_.take();
  const int threads_signed_in = threadCount();
  manager.logout();
  EXPECT_EQ((std::vector<std::string>{"logoutStarted", "sessionStopped", "logoutFinished 0"}), signals_.take());
  EXPECT_EQ(P2PManager::Idle, manager.state());
  EXPECT_EQ("", manager.userName());
  EXPECT_EQ("", manager.password());
  EXPECT_EQ(P2P_STATE_IDLE, manager.context()->state.load());
  EXPECT_EQ(1, commandCount(12)) << "the control server was told the node leaves";
  EXPECT_FALSE(peerconn_started());
  EXPECT_EQ("", pnws_registration_address()) << "the directory configuration is released";
  EXPECT_LT(threadCount(), threads_signed_in);
  // A second logout finds nothing to do.
  manager.logout();
  EXPECT_TRUE(signals_.take().empty());
}

// The logout says whether the control server took the node's unregister:
// an answer, a late answer (the stop's exchanges have 5 s together, each
// within the request limit: one that comes in 2 s is taken), a silence, and
// a control channel closed as idle before (the unregister goes on a new
// connection by itself, without a re-register: the server still hears the
// node leave and never gets the digest again).
TEST_F(ManagerLoginTest, LogoutSaysWhetherTheServerTookTheSignOut) {
  struct Case {
    const char* name;
    PeernetFault fault;
    std::chrono::milliseconds late;
    bool idle_closed;
    std::string error;
  };
  const std::string control = "the control server 127.0.0.1:" + std::to_string(control_.port()) + ": ";
  const Case cases[] = {
      {"answered", PeernetFault::kNone, std::chrono::milliseconds(0), false, ""},
      {"answered in 2 s", PeernetFault::kNone, std::chrono::milliseconds(2000), false, ""},
      {"silent", PeernetFault::kSilence, std::chrono::milliseconds(0), false,
       control + "no whole answer to the sign-out within 4 s"},
      {"channel closed as idle", PeernetFault::kNone, std::chrono::milliseconds(0), true, ""},
  };
  p2p_timing().request_timeout_ms = 4000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control_.faultCommand(12, c.fault);
    control_.delayCommand(12, c.late);
    p2p_timing().idle_close_ms = c.idle_closed ? 300 : 600000;
    P2PManagerImpl& manager = make();
    ASSERT_TRUE(signIn());
    if (c.idle_closed) {
      ASSERT_TRUE(waitUntil([&] { return !manager.context()->control_open.load(); }, 10000));
    }
    const int unregisters = commandCount(12);
    manager.logout();
    EXPECT_EQ(c.error, manager.logoutError());
    EXPECT_EQ(unregisters + 1, commandCount(12)) << "the server heard the node leave";
    const std::vector<PeernetRequest> log = control_.requests();
    const auto bye = std::find_if(log.rbegin(), log.rend(), [](const PeernetRequest& r) { return r.command() == 12; });
    ASSERT_NE(bye, log.rend());
    for (const PeernetRequest& request : log) {
      if (request.connection == bye->connection) {
        EXPECT_NE(request.command(), 11) << "a re-register to leave";
      }
    }
    manager_.reset();
  }
  control_.faultCommand(12, PeernetFault::kNone);
  control_.delayCommand(12, std::chrono::milliseconds(0));
  p2p_timing().request_timeout_ms = 1500;
}

TEST_F(ManagerLoginTest, LogoutWhileIdleOnlyClearsTheCredentials) {
  P2PManagerImpl& manager = make();
  manager.login("", "");
  signals_.take();
  manager.logout();
  EXPECT_TRUE(signals_.take().empty());
  EXPECT_TRUE(control_.requests().empty());
}

TEST_F(ManagerLoginTest, ReloginSignsOutAndInAgainWithTheKeptCredentials) {
  P2PManagerImpl& manager = make();
  manager.relogin();
  EXPECT_TRUE(signals_.take().empty()) << "nothing kept: nothing to do";
  ASSERT_TRUE(signIn());
  signals_.take();
  manager.relogin();
  EXPECT_EQ((std::vector<std::string>{"logoutStarted", "sessionStopped", "logoutFinished 0", "loginStarted alice",
                                      "loginFinished 0"}),
            signals_.take());
  EXPECT_EQ(P2PManager::LoggedIn, manager.state());
  EXPECT_EQ(2, commandCount(1));
  EXPECT_EQ(kUser, manager.userName());
}

// The control server answers nothing: the login blocks in registration.
TEST_F(ManagerLoginTest, LoginWhileOneRunsIsRefusedAndLogoutCancelsIt) {
  control_.scriptFault(PeernetFault::kSilence);
  P2PManagerImpl& manager = make();
  auto running = std::async(std::launch::async, [&] { manager.login(kUser, kPassword); });
  ASSERT_TRUE(control_.waitForCommand(1, 1, 3000));
  EXPECT_EQ(P2PManager::LoggingIn, manager.state());

  manager.login("bob", "other");
  EXPECT_EQ(1, signals_.count("loginFinished -5"));
  EXPECT_EQ("bob", manager.userName()) << "the refused login kept what it was given";
  EXPECT_EQ(node("bob"), manager.nodeName());

  const auto before = std::chrono::steady_clock::now();
  manager.logout();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  ASSERT_EQ(std::future_status::ready, running.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(2, signals_.count("loginFinished -5"));
  EXPECT_EQ(0, signals_.count("loginFinished 0"));
  EXPECT_EQ(P2PManager::Idle, manager.state());
  EXPECT_EQ(P2P_STATE_IDLE, manager.context()->state.load());
  EXPECT_EQ("", manager.userName());
  EXPECT_FALSE(peerconn_started());
  // And the next login signs in.
  ASSERT_TRUE(signIn());
}

// A login refused because a sign-in or sign-out runs (-5) still keeps the
// user, password and node name it was given (the Model copies them for a
// later restart of the tunnel), and they outlast the end of what ran.
class ManagerRefusedLoginTest;

struct RefusedCase {
  const char* name;
  // Brings the manager into a running sign-in or sign-out, calls attempt()
  // while it runs, and returns once it has ended.
  std::function<void(ManagerRefusedLoginTest& bed, P2PManagerImpl& manager, const std::function<void()>& attempt)>
      run;
};

class ManagerRefusedLoginTest : public ManagerBed, public ::testing::WithParamInterface<RefusedCase> {
 public:
  bool signedIn() { return signIn(); }
  // Starts a login whose directory request is held unanswered for seconds
  // (long enough for the refused login to come while it runs, on a loaded
  // machine too), and returns once it is asking the directory.
  std::future<void> loginHeldByTheDirectory(P2PManagerImpl& manager) {
    pnws_options options = pnws_get_options();
    options.timeout_ms = 4000;
    pnws_set_options(options);
    directory_->setSilent(true);
    auto running = std::async(std::launch::async, [&manager] { manager.login(kUser, kPassword); });
    EXPECT_TRUE(waitUntil([&] { return manager.context()->state.load() == P2P_STATE_RUNNING; }, 5000));
    return running;
  }
};

TEST_P(ManagerRefusedLoginTest, RefusedLoginKeepsItsCredentials) {
  P2PManagerImpl& manager = make();
  int refused = 0;
  std::string user, password, node_name;
  const auto attempt = [&] {
    ASSERT_NE(P2PManager::Idle, manager.state());
    const int before = signals_.count("loginFinished -5");
    manager.login("bob", "other");
    refused = signals_.count("loginFinished -5") - before;
    user = manager.userName();
    password = manager.password();
    node_name = manager.nodeName();
  };
  GetParam().run(*this, manager, attempt);
  EXPECT_EQ(1, refused);
  EXPECT_EQ("bob", user);
  EXPECT_EQ("other", password);
  EXPECT_EQ(node("bob"), node_name);
  EXPECT_EQ(P2PManager::Idle, manager.state());
  EXPECT_EQ("bob", manager.userName()) << "what ran has ended and left them";
  EXPECT_EQ("other", manager.password());
  EXPECT_EQ(node("bob"), manager.nodeName());
}

INSTANTIATE_TEST_SUITE_P(
    WhileBusy, ManagerRefusedLoginTest,
    ::testing::Values(
        RefusedCase{"sign_out_running",
                    [](ManagerRefusedLoginTest& bed, P2PManagerImpl& manager, const std::function<void()>& attempt) {
                      boost::signals2::scoped_connection during = manager.logoutStarted.connect(attempt);
                      ASSERT_TRUE(bed.signedIn());
                      manager.logout();
                    }},
        // The sign-in fails by itself (the directory does not answer).
        RefusedCase{"sign_in_running",
                    [](ManagerRefusedLoginTest& bed, P2PManagerImpl& manager, const std::function<void()>& attempt) {
                      std::future<void> running = bed.loginHeldByTheDirectory(manager);
                      attempt();
                      ASSERT_EQ(std::future_status::ready, running.wait_for(std::chrono::seconds(60)));
                    }},
        // The logout has cleared the running sign-in's credentials; the
        // sign-in then ends (cancelled) after the refused login stored its.
        RefusedCase{"sign_in_cancelled_by_a_sign_out",
                    [](ManagerRefusedLoginTest& bed, P2PManagerImpl& manager, const std::function<void()>& attempt) {
                      std::future<void> running = bed.loginHeldByTheDirectory(manager);
                      manager.logout();
                      attempt();
                      ASSERT_EQ(std::future_status::ready, running.wait_for(std::chrono::seconds(60)));
                    }}),
    [](const ::testing::TestParamInfo<RefusedCase>& p) { return std::string(p.param.name); });

// The logout arrives once the session runs, while the directory is asked.
TEST_F(ManagerLoginTest, LogoutWhileTheDirectoryIsAskedCancelsTheLogin) {
  pnws_options options = pnws_get_options();
  options.timeout_ms = 1000;
  pnws_set_options(options);
  directory_->setSilent(true);
  P2PManagerImpl& manager = make();
  auto running = std::async(std::launch::async, [&] { manager.login(kUser, kPassword); });
  ASSERT_TRUE(waitUntil([&] { return manager.context()->state.load() == P2P_STATE_RUNNING; }, 5000));
  manager.logout();
  // The login ends once the directory's request has timed out.
  ASSERT_EQ(std::future_status::ready, running.wait_for(std::chrono::seconds(60)));
  EXPECT_EQ(1, signals_.count("loginFinished -5"));
  EXPECT_EQ(0, signals_.count("sessionStopped")) << "the login reports its own end";
  EXPECT_EQ(P2PManager::Idle, manager.state());
  EXPECT_EQ(P2P_STATE_IDLE, manager.context()->state.load());
  EXPECT_GE(commandCount(12), 1);
  EXPECT_FALSE(peerconn_started());
}

TEST_F(ManagerLoginTest, SessionEndedByTheServerIsSignedInAgainByTheNextLogin) {
  P2PManagerImpl& manager = make();
  ASSERT_TRUE(signIn());
  signals_.take();
  ASSERT_TRUE(events_.waitForCount(31, 1, 3000));
  control_.queueCommand(node(), "command=12&username=" + node());
  events_.sendEvents();
  ASSERT_TRUE(waitUntil([&] { return signals_.count("sessionStopped") == 1; }, 5000));
  EXPECT_EQ(P2PManager::LoggedIn, manager.state()) << "the Model signs out on its own";
  ASSERT_TRUE(waitUntil([&] { return manager.context()->state.load() == P2P_STATE_IDLE; }, 5000));

  manager.login(kUser, kPassword);
  EXPECT_EQ((std::vector<std::string>{"sessionStopped", "loginStarted alice", "loginFinished 0"}), signals_.take());
  EXPECT_EQ(2, commandCount(1)) << "registered again";
  EXPECT_EQ(P2P_STATE_RUNNING, manager.context()->state.load());
  manager.logout();
  EXPECT_EQ((std::vector<std::string>{"logoutStarted", "sessionStopped", "logoutFinished 0"}), signals_.take());
}

TEST_F(ManagerLoginTest, DestructorSignsOut) {
  make();
  ASSERT_TRUE(signIn());
  ASSERT_TRUE(notify_.waitForCount(61, 1, 3000));
  const int threads_signed_in = threadCount();
  manager_.reset();
  EXPECT_EQ(1, commandCount(12));
  EXPECT_FALSE(peerconn_started());
  EXPECT_EQ("", pnws_registration_address());
  EXPECT_LT(threadCount(), threads_signed_in);
}

// The directory requests make no threads (a directory that cannot be asked
// fails the sign-in, so the double answers each cycle).
TEST_F(ManagerLoginTest, FiftyLoginLogoutCyclesLeaveTheSameThreadCount) {
  P2PManagerImpl& manager = make();
  ASSERT_TRUE(signIn());
  manager.logout();
  const int baseline = threadCount();
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    const int notification_logins = notify_.count(61);
    ASSERT_TRUE(signIn());
    ASSERT_TRUE(notify_.waitForCount(61, notification_logins + 1, 3000)) << "the notification client runs in each";
    manager.logout();
    ASSERT_EQ(P2PManager::Idle, manager.state());
  }
  // At most the baseline: a thread of the process that was still ending when
  // it was taken (an earlier sign-out's, or an earlier test's) may be gone now.
  EXPECT_TRUE(waitUntil([&] { return threadCount() <= baseline; }, 3000)) << threadCount() << " vs " << baseline;
  EXPECT_EQ(51, commandCount(1));
  EXPECT_EQ(51, commandCount(12));
}

}  // namespace
