// The directory web-service client against the gSOAP double over TLS (a CA
// made at test time): networks and members read into the records, contact
// aliases, leaving a network, and every failure giving an empty result and a
// log line without the password.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "doubles/cloud/test_pki.h"
#include "doubles/peernet/directory/directory_double.h"
#include "p2p/directory/pnws.h"
#include "p2p/util/p2p_log.h"
#include "p2p_test_support.h"

using namespace halvio::test;

namespace {

// The same name goes to the double as the account it accepts and to the client as the one it
// sends, so requests are authorised unless a test changes the password.
constexpr const char* kUser = "alice";
// "alice:" + kPasswordDigest in base64, as it would stand in an Authorization header.
constexpr const char* kBasic = "YWxpY2U6NWJhYTYxZTRjOWI5M2YzZjA2ODIyNTBiNmNmODMzMWI3ZWU2OGZkOA==";
constexpr const char* kRegistration = "https://localhost/peernetwork/services/MirelNetsRegWebServiceV2";

// Collects the node data in list order. The records are borrowed from the list, so a caller must
// finish with them before it passes the list to p2p_network_list_free.
std::vector<p2p_network*> networksOf(p2p_list* list) {
  std::vector<p2p_network*> out;
  for (p2p_list_node* node = list->head; node != nullptr; node = node->next)
    out.push_back(static_cast<p2p_network*>(node->data));
  return out;
}

// Reads members->head without a null check: a network record must carry a member list even when it
// has no members.
std::vector<p2p_member*> membersOf(p2p_network* network) {
  std::vector<p2p_member*> out;
  for (p2p_list_node* node = network->members->head; node != nullptr; node = node->next)
    out.push_back(static_cast<p2p_member*>(node->data));
  return out;
}

// A plain TCP server on loopback that answers every connection with its
// bytes once something arrived, then closes it.
class ScriptedTcpReplier {
 public:
  // Returns with the socket already listening, so a client may connect to port() at once. The
  // thread starts last, when the listener and the reply it uses are in place.
  explicit ScriptedTcpReplier(std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Value initialisation leaves the port at 0, which lets the kernel pick a free one.
    // getsockname then reads back the port that was picked.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(address.sin_port);
    // Connections are served one after another on this thread, and the loop ends when accept
    // fails.
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) return;  // the listener was shut down
        char buffer[4096];
        // The received bytes are not looked at; their arrival is the trigger for the reply.
        // MSG_NOSIGNAL turns a peer that has already gone into a send error instead of a SIGPIPE,
        // which would end the whole test program.
        if (::recv(client, buffer, sizeof buffer, 0) > 0) ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  // Shutting the socket down makes the blocked accept return an error, which is what lets the
  // thread finish. Without it the join below would wait forever.
  ~ScriptedTcpReplier() {
    ::shutdown(listener_, SHUT_RDWR);
    // The descriptor is closed after the join: closed earlier, its number could be given to
    // another file while the thread still passes it to accept.
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  // Empty until the constructor has a listening socket; if setup throws before that, there is no
  // running thread to join.
  std::thread thread_;
};

// Fixture with two lifetimes: the CA and the localhost certificate are made once for the suite,
// while the double, the client's settings and the captured log are set up afresh for each test.
// The client's configuration is global to the process, so TearDown has to undo it.
class DirectoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/halvio-directory-XXXXXX";
    dir_ = mkdtemp(pattern);
    ca_ = new TestCa(dir_, "directory-test");
    // Both the name and the loopback address are in the certificate, so the host check passes
    // whichever of them the client connects to.
    certificate_ = ca_->issue("localhost", {"DNS:localhost", "IP:127.0.0.1"});
  }
  static void TearDownTestSuite() {
    // The CA goes before the directory that it was given for its files.
    delete ca_;
    std::filesystem::remove_all(dir_);
  }

  void SetUp() override {
    set_debug("debug", 0);
    // The sink appends to this fixture's log, so it must be taken out again before the fixture is
    // destroyed. The lock lets log lines arrive from another thread while a test reads the text.
    previous_sink_ = log_set_sink([this](int, const std::string& text) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      log_ += text;
    });
    pnws_options options;
    // Makes the test CA the one the client checks against. Without it the double's certificate
    // would be refused, and every test expecting an answer would fail in the handshake.
    options.ca_file = ca_->caFile();
    // An answer may take a while on a loaded machine; the silent server's
    // case waits less.
    options.timeout_ms = 10000;
    pnws_set_options(options);
    // Made anew for each test, so the recorded requests, networks and contacts of one test are not
    // seen by the next.
    server_ = std::make_unique<DirectoryDouble>(certificate_, kUser, kPasswordDigest);
    configure(*server_);
  }
  // The order matters: the double is stopped and the client released while the sink is still in
  // place, so whatever they log on the way out is searched for the password too.
  void TearDown() override {
    server_.reset();
    pnws_release();
    pnws_set_options(pnws_options{});
    log_set_sink(previous_sink_);
    set_debug("debug", 5);
    // Read after the earlier sink is back, when this fixture's sink has been taken out of use. A
    // test that called clearLog has its remaining text checked here, not the part it cleared.
    const std::string text = log();
    // The digest is searched for both as it is and in its base64 form, since a logged request
    // header would show the second and not the first.
    EXPECT_EQ(std::string::npos, text.find(kPasswordDigest)) << text;
    EXPECT_EQ(std::string::npos, text.find(kBasic)) << text;
  }

  // Points the client at the given double. The default password is the one the doubles are built
  // with; a test of refused credentials passes another.
  void configure(const DirectoryDouble& server, const char* password = kPasswordDigest) {
    pnws_configure(kUser, password, server.address().c_str(), kRegistration, nullptr, 0, nullptr, nullptr);
  }
  // Returns a copy made under the lock, so the caller can search it while further lines come in.
  // Do not call it with log_mutex_ held: the mutex is not recursive.
  std::string log() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_;
  }
  void clearLog() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    log_.clear();
  }
  // Fetches the networks expecting none, and a new log line; the cause of
  // a service that could not be asked (empty: it answered).
  void expectNoNetworks(const std::string& logged, const std::string& unreachable = std::string()) {
    // Cleared first so that the expected text must come from this call and not from an earlier
    // case of a loop.
    clearLog();
    // A marker that the client would not write itself. If it is still there after the call, the
    // cause was never touched, which counts below as an answer from the service, just as an empty
    // cause does.
    std::string cause = "(not set)";
    p2p_list* list = pnws_get_networks(&cause);
    // A fatal failure here returns from this helper, not from the test that called it. The check
    // also guards the dereference on the following line: an empty result is a list without nodes,
    // not a null pointer.
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(nullptr, list->head);
    p2p_network_list_free(list);
    EXPECT_NE(std::string::npos, log().find(logged)) << log();
    // Folds the untouched marker into an empty string. The comparison below uses rfind with
    // position 0, which matches at the very start and so is a prefix test.
    const std::string got = cause == "(not set)" ? std::string() : cause;
    // The cause begins with what is expected (a system's message may follow).
    if (unreachable.empty())
      EXPECT_EQ("", got);
    else
      EXPECT_EQ(0u, got.rfind(unreachable, 0)) << got;
  }

  static std::string dir_;
  // Created in SetUpTestSuite and deleted in TearDownTestSuite. A static object would instead be
  // built before main, when the directory does not exist yet.
  static TestCa* ca_;
  static TestCertificate certificate_;
  // Held by pointer so that a test can destroy the double early and leave its port closed;
  // TearDown then resets an empty pointer, which does nothing.
  std::unique_ptr<DirectoryDouble> server_;
  p2p_log_sink previous_sink_;
  // Guards log_, which the sink writes and the helpers above read, copy and clear.
  std::mutex log_mutex_;
  std::string log_;
};

std::string DirectoryTest::dir_;
TestCa* DirectoryTest::ca_ = nullptr;
TestCertificate DirectoryTest::certificate_;

// The test bed starts programs (a device's smbd, minidlnad) while the double
// listens: its listening socket is closed on exec, so that none of them holds
// the port.
TEST_F(DirectoryTest, TheDoublesListeningSocketIsClosedOnExec) {
  int listening = 0;
  // Walks the process's own descriptors. The iterator's directory handle shows up among them, and
  // the socket test below drops it.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    int accepting = 0;
    socklen_t flagLength = sizeof accepting;
    // Keeps the IPv4 socket bound to the double's port that is in the listening state.
    // SO_ACCEPTCONN is needed because accepted connections have the same local port as their
    // listener.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 || bound.sin_family != AF_INET ||
        ntohs(bound.sin_port) != server_->port() ||
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &flagLength) != 0 || !accepting)
      continue;
    ++listening;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
  }
  // Guards against an empty pass: had the filter matched nothing, the flag would never have been
  // checked.
  EXPECT_EQ(listening, 1);
}

TEST_F(DirectoryTest, GetNetworksReadsNetworksAndMembersExactly) {
  // The second id is 2 to the power 33 plus 1, so a client that cut it to 32 bits would report 1.
  // Its name holds characters that XML has to escape, and they must come back as plain text.
  server_->setNetworks({{101, "Home", {{"alice_phone", 1}, {"nas_1", 2}, {"nas_2", 0}}},
                        {8589934593LL, "Office & Co <b>", {{"office_nas", 3}}}});
  p2p_list* list = pnws_get_networks();
  const auto networks = networksOf(list);
  ASSERT_EQ(2u, networks.size()) << log();
  EXPECT_EQ(101, networks[0]->id);
  EXPECT_EQ("Home", networks[0]->name);
  EXPECT_EQ(8589934593LL, networks[1]->id) << "a 64-bit id";
  EXPECT_EQ("Office & Co <b>", networks[1]->name);
  struct Expected {
    const char* name;
    int status;
  };
  const std::vector<std::vector<Expected>> expected = {{{"alice_phone", 1}, {"nas_1", 2}, {"nas_2", 0}},
                                                       {{"office_nas", 3}}};
  for (std::size_t n = 0; n < networks.size(); ++n) {
    // The double is given an id, a name and members for a network and nothing more, so the
    // remaining fields are expected at zero.
    EXPECT_EQ(0, networks[n]->kind);
    EXPECT_EQ(0, networks[n]->flags);
    const auto members = membersOf(networks[n]);
    ASSERT_EQ(expected[n].size(), members.size());
    for (std::size_t m = 0; m < members.size(); ++m) {
      EXPECT_EQ(expected[n][m].name, members[m]->username);
      EXPECT_EQ(expected[n][m].status, members[m]->status);
      // Each member points back at the record of the network it was listed under.
      EXPECT_EQ(networks[n], members[m]->network);
      EXPECT_TRUE(members[m]->local_ip.empty());
      EXPECT_EQ(0, members[m]->open_count);
    }
  }
  p2p_network_list_free(list);

  const auto requests = server_->requests();
  // One call makes one request: networks and members come in the same reply, with no second round
  // for the members.
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("getNetworks", requests[0].operation);
  EXPECT_EQ(kUser, requests[0].in0);
  EXPECT_EQ(kUser, requests[0].user);
  EXPECT_TRUE(requests[0].authorised);
}

TEST_F(DirectoryTest, NoNetworksAndEmptyMemberListsAreEmptyResults) {
  // Nothing has been set on the double yet, so this is the answer for a user without networks. The
  // result is still a list, and it is freed like any other.
  p2p_list* none = pnws_get_networks();
  EXPECT_EQ(nullptr, none->head);
  p2p_network_list_free(none);
  server_->setNetworks({{5, "Alone", {}}});
  p2p_list* list = pnws_get_networks();
  const auto networks = networksOf(list);
  ASSERT_EQ(1u, networks.size());
  EXPECT_EQ(nullptr, networks[0]->members->head);
  p2p_network_list_free(list);
}

TEST_F(DirectoryTest, ContactAliasOfDevicesAndPersonsCutToTheBuffer) {
  server_->setContact("nas_1", DirectoryContactKind::kDevice, "Living-room NAS");
  server_->setContact("bob", DirectoryContactKind::kPerson, "Bob B.");
  server_->setContact("plain", DirectoryContactKind::kPlain, "Just a contact");
  // Longer than the buffer below: of the 200 characters, 127 fit beside the terminator in 128
  // bytes.
  server_->setContact("long", DirectoryContactKind::kDevice, std::string(200, 'x'));
  char alias[128];
  struct Case {
    const char* user;
    std::string alias;
  };
  const Case cases[] = {{"nas_1", "Living-room NAS"},
                        {"bob", "Bob B."},
                        {"plain", "Just a contact"},
                        {"long", std::string(127, 'x')},
                        {"unknown", ""}};
  for (const auto& c : cases) {
    // Fills the buffer with non-zero bytes before each call, so a terminator found afterwards was
    // written by the call. For the unknown user that means an empty string, not the alias of the
    // case before.
    std::memset(alias, '?', sizeof alias);
    pnws_get_contact_alias(c.user, alias, sizeof alias);
    EXPECT_EQ(c.alias, std::string(alias)) << c.user;
  }
  EXPECT_NE(std::string::npos, log().find("No such user")) << "the fault of the unknown user is logged";
  // The smallest usable buffer has room for the terminator alone.
  char one[1] = {'?'};
  pnws_get_contact_alias("nas_1", one, sizeof one);
  EXPECT_EQ('\0', one[0]);
  const auto requests = server_->requests();
  // Five cases and the one-byte call: the alias is asked for anew each time, even when next to
  // nothing of it can be stored.
  ASSERT_EQ(6u, requests.size());
  EXPECT_EQ("getContact", requests[0].operation);
  EXPECT_EQ("nas_1", requests[0].in0);
}

TEST_F(DirectoryTest, LeaveNetworkSendsTheNetworkAndUser) {
  pnws_leave_network(8589934593LL, "alice");
  const auto requests = server_->requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("leaveNetwork", requests[0].operation);
  // The id arrives as decimal text with all its digits, so it was not narrowed to 32 bits on the
  // way out.
  EXPECT_EQ("8589934593", requests[0].in0);
  EXPECT_EQ("alice", requests[0].in1);
  EXPECT_TRUE(requests[0].authorised);
  // The call gives no result to check, so the absence of the client's failure line stands for
  // success.
  EXPECT_EQ(std::string::npos, log().find("Directory service:")) << log();
}

TEST_F(DirectoryTest, WrongCredentialsGiveEmptyResults) {
  // The double does have a network and a contact to give, so the empty results below come from the
  // refusal and not from a lack of data.
  server_->setNetworks({{1, "Home", {{"nas_1", 1}}}});
  server_->setContact("nas_1", DirectoryContactKind::kDevice, "NAS");
  configure(*server_, "0000000000000000000000000000000000000000");
  expectNoNetworks("HTTP 401", "refused the credentials (HTTP 401)");
  // Starts with old text to show that a failed call empties the buffer and does not leave it as it
  // was.
  char alias[128] = "stale";
  pnws_get_contact_alias("nas_1", alias, sizeof alias);
  EXPECT_STREQ("", alias);
  const auto requests = server_->requests();
  // One request for each of the two calls: a refusal is not followed by another try.
  ASSERT_EQ(2u, requests.size());
  EXPECT_FALSE(requests[0].authorised);
  EXPECT_EQ(kUser, requests[0].user);
}

// Each certificate the client must not trust is refused before anything is
// sent, and the cause says what is wrong with it.
TEST_F(DirectoryTest, UntrustedOrWrongHostCertificateIsRefusedNamingWhatIsWrong) {
  TestCa other(dir_, "other-ca");
  struct Case {
    const char* name;
    TestCertificate certificate;
    const char* cause;
  };
  // Each case spoils one property. The first has the right names but an issuer the client was not
  // given, the second the right issuer but another host, the third a validity of -1 that has
  // already run out, and the last no issuer but itself.
  const Case cases[] = {
      {"other CA", other.issue("other-localhost", {"DNS:localhost", "IP:127.0.0.1"}),
       "TLS handshake: certificate not trusted: unable to get local issuer certificate"},
      {"other host", ca_->issue("elsewhere", {"DNS:elsewhere.example"}), "TLS handshake: certificate not trusted: hostname mismatch"},
      {"expired", ca_->issue("expired", {"DNS:localhost", "IP:127.0.0.1"}, -1),
       "TLS handshake: certificate not trusted: certificate has expired"},
      {"self-signed", selfSignedCertificate(dir_, "self-signed", {"DNS:localhost", "IP:127.0.0.1"}),
       "TLS handshake: certificate not trusted: self-signed certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The certificate is fixed when a double is built, so each case needs its own; configure then
    // moves the client from the fixture's double to this one.
    DirectoryDouble server(c.certificate, kUser, kPasswordDigest);
    server.setNetworks({{1, "Home", {{"nas_1", 1}}}});
    configure(server);
    expectNoNetworks("Directory service", c.cause);
    for (const auto& request : server.requests()) EXPECT_NE("getNetworks", request.operation) << "nothing reached it";
  }
}

TEST_F(DirectoryTest, SilentServerTimesOut) {
  server_->setSilent(true);
  // Starts from the options in force and changes the time limit alone. Fresh options would lose
  // the CA file, and the call would then end in a certificate error instead of a timeout.
  pnws_options options = pnws_get_options();
  options.timeout_ms = 300;
  pnws_set_options(options);
  // The server never answers: only the request's time limit ends it.
  const auto started = std::chrono::steady_clock::now();
  expectNoNetworks("Directory service", "no answer within 0.3 s");
  // A generous bound for a 0.3 s limit on a busy machine, yet still a real one: had the fixture's
  // 10000 ms stayed in force, the wait would reach it and fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// A server that does not speak TLS on the https port is named as such.
TEST_F(DirectoryTest, APlainHttpServerIsNamedAsOne) {
  // The replier answers the first bytes of the TLS handshake with this text, so the client finds
  // an HTTP status line where a TLS record should be.
  ScriptedTcpReplier plain("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const std::string address =
      "https://127.0.0.1:" + std::to_string(plain.port()) + "/peernetwork/services/MirelNetsWebServiceV2";
  pnws_configure(kUser, kPasswordDigest, address.c_str(), kRegistration, nullptr, 0, nullptr, nullptr);
  expectNoNetworks("Directory service", "TLS handshake: the server does not speak TLS (it answered in plain HTTP)");
}

// A service that cannot be asked at all is told apart from one that answers
// with nothing: its cause in words (the manager's sign-in fails with it).
TEST_F(DirectoryTest, AServiceThatCannotBeAskedGivesItsCause) {
  // Must be read before the reset below, which destroys the object that knows it.
  const int closedPort = server_->port();
  server_.reset();  // nothing listens there any more
  struct Case {
    const char* name;
    std::string address;
    const char* cause;
  };
  // The first address has a host but no listener. The second cannot resolve, because the .invalid
  // domain is reserved for names that do not exist.
  const Case cases[] = {
      {"refused", "https://127.0.0.1:" + std::to_string(closedPort) + "/peernetwork/services/MirelNetsWebServiceV2",
       "connection refused"},
      {"host not found", "https://directory.invalid/peernetwork/services/MirelNetsWebServiceV2", "host not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pnws_configure(kUser, kPasswordDigest, c.address.c_str(), kRegistration, nullptr, 0, nullptr, nullptr);
    expectNoNetworks("Directory service", c.cause);
  }
}

// RPC/encoded parameters go out with their types, as the service's own
// clients send them.
TEST_F(DirectoryTest, RequestParametersCarryTheirXsiType) {
  // One scripted reply for each of the three calls below. What the replies hold does not matter
  // here; the test looks at the raw requests, which are kept in call order.
  server_->scriptRawReply(directoryEmptyArrayReply());
  server_->scriptRawReply(directoryEmptyArrayReply());
  server_->scriptRawReply(directoryEmptyArrayReply());
  p2p_network_list_free(pnws_get_networks());
  char alias[128];
  pnws_get_contact_alias("nas_1", alias, sizeof alias);
  pnws_leave_network(42, "alice");
  const std::vector<std::string> raw = server_->rawRequests();
  ASSERT_EQ(3u, raw.size());
  EXPECT_NE(std::string::npos, raw[0].find("<in0 xsi:type=\"xsd:string\">alice</in0>")) << raw[0];
  EXPECT_NE(std::string::npos, raw[1].find("<in0 xsi:type=\"xsd:string\">nas_1</in0>")) << raw[1];
  EXPECT_NE(std::string::npos, raw[2].find("<in0 xsi:type=\"xsd:long\">42</in0>")) << raw[2];
  EXPECT_NE(std::string::npos, raw[2].find("<in1 xsi:type=\"xsd:string\">alice</in1>")) << raw[2];
}

// A reply counts only when it is whole and is a reply of the service: a
// SOAP fault or an envelope without networks is an answer (an empty list);
// anything else is a request that failed, with its cause.
TEST_F(DirectoryTest, OddRepliesGiveEmptyResultsAndALogLine) {
  struct Case {
    const char* name;
    std::string reply;
    const char* logged;
    const char* cause;  // empty: the service answered
  };
  // Replies with a body of some length (what it holds is read only when it
  // is whole).
  const std::string whole = directoryEmptyArrayReply();
  const std::string envelope(600, 'x');
  // The first four cases are answers and leave the cause empty; the others are failures and name
  // one. The fault text contains printf conversions that must reach the log unchanged, which would
  // not happen if it were used as a format. The body that is short of its length announces 650
  // bytes and delivers 600.
  const Case cases[] = {
      {"fault", directoryFaultReply("Service down %s%n%x"), "Service down %s%n%x", ""},
      {"no return", directoryNoReturnReply(), "no networks in the reply", ""},
      {"empty array", directoryEmptyArrayReply(), "0 networks", ""},
      {"interim replies first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\n" + whole,
       "0 networks", ""},
      {"wrong type", directoryWrongTypeReply(), "Directory service", "answered with a reply that is not a directory reply"},
      {"not xml", directoryHttpReply(200, "this is no envelope"), "Directory service",
       "answered with a reply that is not a directory reply"},
      {"empty 200", directoryHttpReply(200, ""), "Directory service", "answered with an empty reply"},
      {"cut short", whole.substr(0, 200), "Directory service", "closed the connection before its reply was whole"},
      {"head cut in a field line", "HTTP/1.1 200 OK\r\nContent-Type: text/x", "Directory service",
       "closed the connection before its reply was whole"},
      {"body short of its length",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(envelope.size() + 50) + "\r\n\r\n" + envelope,
       "Directory service", "closed the connection before its reply was whole"},
      {"chunked without its last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + [&] {
         // Chunk sizes are written in hexadecimal, so 600 bytes become 258. The chunk itself is
         // complete; what is lacking is the zero-length chunk that ends the body, so the client
         // cannot know that it has everything.
         char size[16];
         std::snprintf(size, sizeof size, "%zx", envelope.size());
         return std::string(size) + "\r\n" + envelope + "\r\n";
       }(),
       "Directory service", "closed the connection before its reply was whole"},
      {"bare status line", "HTTP/1.1 200 OK\r\n", "Directory service",
       "closed the connection before its reply was whole"},
      {"not http", "SSH-2.0-OpenSSH_9.2\r\n", "Directory service", "sent a reply that is not valid HTTP"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\nhello",
       "Directory service", "sent a reply that is not valid HTTP (Invalid Content-Length)"},
      {"huge", directoryHttpReply(200, std::string(5 * 1024 * 1024, ' ')), "Directory service",
       "sent a reply that is not valid HTTP (Response too large)"},
      {"server error", directoryHttpReply(503, "busy"), "Directory service", "answered HTTP 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripted just before the call that uses it, so a reply and its expectations stay paired.
    server_->scriptRawReply(c.reply);
    expectNoNetworks(c.logged, c.cause);
  }
}

TEST_F(DirectoryTest, MissingFieldsAreToleratedAndUnusableItemsLeftOut) {
  // Of the items in this reply one network and one member are usable. Items without an id or a
  // user name are dropped with a log line, while a missing name or status is read as empty or 0.
  server_->scriptRawReply(directoryMissingFieldsReply());
  p2p_list* list = pnws_get_networks();
  const auto networks = networksOf(list);
  ASSERT_EQ(1u, networks.size()) << log();
  EXPECT_EQ(7, networks[0]->id);
  EXPECT_TRUE(networks[0]->name.empty());
  const auto members = membersOf(networks[0]);
  ASSERT_EQ(1u, members.size());
  EXPECT_EQ("dev_2", members[0]->username);
  EXPECT_EQ(0, members[0]->status);
  p2p_network_list_free(list);
  EXPECT_NE(std::string::npos, log().find("without an id")) << log();
  EXPECT_NE(std::string::npos, log().find("without a user name")) << log();

  server_->scriptRawReply(directoryContactWithoutAliasReply());
  // A contact without an alias has to clear the old text, just as a failed call does.
  char alias[128] = "stale";
  pnws_get_contact_alias("dev_1", alias, sizeof alias);
  EXPECT_STREQ("", alias);
}

TEST_F(DirectoryTest, ConfigurationKeepsOrClearsValues) {
  EXPECT_EQ(kRegistration, pnws_registration_address());
  // A null user and password keep the previous ones; a plain http address
  // sends nothing (credentials never travel in clear).
  const std::string plain = "http://127.0.0.1:" + std::to_string(server_->port()) + "/x";
  // Null means different things by argument: the user and password are kept, while the
  // registration address is emptied, as the next line shows.
  pnws_configure(nullptr, nullptr, plain.c_str(), nullptr, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ("", pnws_registration_address());
  expectNoNetworks("not an https address", "no https address (nothing was sent)");
  pnws_configure(nullptr, nullptr, server_->address().c_str(), nullptr, nullptr, 0, nullptr, nullptr);
  server_->setNetworks({{1, "Home", {}}});
  p2p_list* list = pnws_get_networks();
  EXPECT_NE(nullptr, list->head) << "user and password were kept";
  p2p_network_list_free(list);
  // Releasing drops the service address, so the call after it fails before any connection, with
  // the same cause as the plain http one.
  pnws_release();
  expectNoNetworks("not an https address", "no https address (nothing was sent)");
  // The one request is that of the https call. The address with plain http pointed at this same
  // double, so a request sent there would have had a chance to show.
  EXPECT_EQ(1u, server_->requests().size());
}

}  // namespace

namespace {

// Uses no fixture: the reply bytes are handed straight to the reader, without a server, TLS or
// configuration. Replies that cannot be used, the empty one included, must still give a list,
// because networksOf reads its head unchecked.
TEST(DirectoryReplyBytes, ReadLikeRepliesOffTheWire) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {{"missing fields", directoryMissingFieldsReply(), {7}},
                        {"empty array", directoryEmptyArrayReply(), {}},
                        {"wrong type", directoryWrongTypeReply(), {}},
                        {"fault", directoryFaultReply("down"), {}},
                        {"no http", "<x/>", {}},
                        {"nothing", "", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p2p_list* list = pnws_networks_from_reply(c.reply);
    std::vector<std::int64_t> ids;
    for (p2p_network* network : networksOf(list)) ids.push_back(network->id);
    EXPECT_EQ(c.ids, ids);
    p2p_network_list_free(list);
  }
}

}  // namespace
