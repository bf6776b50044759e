// Opening peer connections against the peer-network double: the tries of
// each method family in order, the results of the server's refusals, links
// made over TCP and UDP in both link roles, closing and stopping during a try.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "p2p/conn_test_support.h"
#include "p2p/util/sock.h"

using namespace halvio::test;

namespace {

// A loopback socket of the test playing the far end: TCP listening, or UDP.
struct FarSocket {
  // Binds with the port left at 0, so the kernel picks a free one, and getsockname reads back
  // which. Tests can therefore run side by side without agreeing on port numbers.
  explicit FarSocket(bool udp, const char* address = "127.0.0.1") {
    fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, address, &at.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    // Listening is enough for a TCP connect to succeed: the kernel completes the handshake and
    // queues the connection, up to the backlog. Tests can therefore have this end connect without
    // calling accept.
    if (!udp) ::listen(fd, 4);
    socklen_t length = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    port = ntohs(at.sin_port);
  }
  // Closing a TCP listener leaves its port refusing connects, which
  // RefusedDirectTcpFallsThroughToTheNextTry relies on.
  ~FarSocket() { ::close(fd); }
  // One datagram within timeout_ms ("" when none) and its sender.
  std::string receive(int timeout_ms, sockaddr_in* from = nullptr) const {
    // The poll bounds the wait, since recvfrom on this blocking socket would hang when nothing
    // comes. An empty datagram also gives "", so a caller can't tell it from a time-out.
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, timeout_ms) <= 0) return {};
    char buffer[3000];
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
    if (from != nullptr) *from = sender;
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  // Open to the tests, which call sendto and accept on it directly.
  int fd = -1;
  int port = 0;
};

// A TCP connection to 127.0.0.1:port from the given local address.
int connectFrom(const char* local, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  inet_pton(AF_INET, local, &at.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // Success here means the handshake is done, not that the listener wants the connection. A
  // listener that turns the caller away shows up later as a close, which closedWithin looks for.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer closes fd within timeout_ms.
bool closedWithin(int fd, int timeout_ms) {
  // A close makes the socket readable: recv then gives 0 for an orderly end or -1 for a reset.
  // Waiting data gives 1 and so counts as still open, as does a poll that times out.
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, timeout_ms) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) <= 0;
}

// Base of the tests that play the server's side by hand. A test scripts the answer to the connect
// request, waits in awaitRequest until this end has read it, and then dispatches the connect and
// connected commands itself. Connection and try numbers in those commands must match the scripted
// answer and the current try, or the command changes nothing.
class ConnOpenTest : public ConnFixture {
 protected:
  // The connect command for the current connection number and try.
  std::string connectCommand(int connection, int conn_try, int role, const std::string& ip, int port,
                             const std::string& extra = "") {
    return "command=4&connection=" + std::to_string(connection) + "&conn_try=" + std::to_string(conn_try) +
           "&conn_dir=0&role=" + std::to_string(role) + "&ip=" + ip + "&port=" + std::to_string(port) +
           "&peer_ip=5.6.7.8" + extra;
  }
  // The server's word that the connection stands. Tests that complete an open dispatch it after
  // this end's own command 8 has arrived.
  std::string connected(int connection, int conn_try) {
    return "command=8&connection=" + std::to_string(connection) + "&conn_try=" + std::to_string(conn_try) +
           "&conn_dir=0";
  }
  // Waits for the connect request of the current round and the client's
  // reading of its answer.
  int awaitRequest(std::size_t n) {
    // n counts connect requests from the start of the test, beginning at 1, and not per try. The
    // request reaches the server before its answer is read here, so the wait for status 5 is
    // needed too: a command dispatched earlier could find no connection number to match.
    EXPECT_TRUE(server_.waitForCommand(2, n, 5000));
    EXPECT_TRUE(waitForStatus(5, 5000));
    // The local port this end announced. A UDP link uses that port itself, while a TCP accept
    // listens on the port after it.
    return std::stoi(field(requests(2).at(n - 1), "port"));
  }
  // Family 2 masks try 7 unless it is reached from try 6: tests of try 7 alone use family 1.
  void onlyTry(int conn_try) {
    // A set bit switches a try off, so the wanted try is the one bit left clear: try 0 gives 0xFE,
    // try 1 gives 0xFD and try 7 gives 0x7F. With a single try left, its failure is also the
    // result of the open.
    p2p_set_ctx_param_int(context_, "connection_try_mask", 0xFF & ~(1 << conn_try));
    p2p_set_ctx_param_int(context_, "connection_reverse", 0);
  }
};

// One method family and what its requests must show. The three vectors run in parallel: index i
// holds the try number, its transport (1 for UDP, 0 for TCP) and whether it asks for the relay's
// help.
struct FamilyCase {
  const char* name;
  int family;
  std::vector<int> tries;
  std::vector<int> transports;
  std::vector<bool> assisted;
};

// Runs the same checks for both families in the Families list below.
class ConnTriesTest : public ConnOpenTest, public ::testing::WithParamInterface<FamilyCase> {};

// Each try is announced with its number, direction and transport; it gets a
// connection number, no connect command comes, and the try ends with a
// connect error 50 before the next one.
TEST_P(ConnTriesTest, TriesAreAnnouncedInOrderAndEachFailureIsReported) {
  // The script is used up in the order the requests come, and a failed try sends two: the connect
  // request, then the error report. The second entry keeps the report from taking the number meant
  // for the next try.
  const FamilyCase& c = GetParam();
  for (std::size_t i = 0; i < c.tries.size(); ++i) {
    server_.scriptReply("connection=" + std::to_string(100 + i));
    server_.scriptFault(halvio::test::PeernetFault::kNone);  // the connect error
  }
  // The open gives the last try's failure, negated: error 50 becomes -50.
  EXPECT_EQ(-50, p2p_open(context_, kPeer, "app", c.family, nullptr, nullptr, nullptr));
  const std::vector<PeernetRequest> all = server_.requests();
  std::vector<PeernetRequest> sequence;
  // Other traffic, such as the final disconnect, is left out, so that requests and error reports
  // alternate. For family 2 and i = 2, entry 4 is the request of try 4 and entry 5 its error
  // report, with connection number 102.
  for (const PeernetRequest& request : all)
    if (request.command() == 2 || request.command() == 18) sequence.push_back(request);
  ASSERT_EQ(c.tries.size() * 2, sequence.size());
  for (std::size_t i = 0; i < c.tries.size(); ++i) {
    SCOPED_TRACE(i);
    const PeernetRequest& request = sequence[2 * i];
    EXPECT_EQ(2, request.command());
    EXPECT_EQ(std::to_string(c.tries[i]), field(request, "conn_try"));
    EXPECT_EQ("0", field(request, "conn_dir"));
    EXPECT_EQ(std::to_string(c.transports[i]), field(request, "conn_type"));
    // Transport decides three things together: a UDP try has conn_type 1, is sent as a datagram
    // and carries conn_port a0; a TCP try has conn_type 0, is not a datagram and carries a1.
    EXPECT_EQ(c.transports[i] == 1, request.datagram);
    EXPECT_EQ(c.transports[i] == 1 ? "a0" : "a1", field(request, "conn_port"));
    EXPECT_EQ(c.assisted[i] ? "1" : "(none)", field(request, "assist"));
    EXPECT_EQ("app", field(request, "app_data"));
    EXPECT_EQ(kPeer, field(request, "peer"));
    const PeernetRequest& error = sequence[2 * i + 1];
    EXPECT_EQ(18, error.command());
    EXPECT_EQ("50", field(error, "error_str"));
    EXPECT_EQ(std::to_string(100 + i), field(error, "connection"));
    EXPECT_EQ(std::to_string(c.tries[i]), field(error, "conn_try"));
  }
  EXPECT_EQ(-1, statusOf());  // a failed open leaves no record
  const auto disconnects = requests(9);     // and tells the server so
  ASSERT_EQ(1u, disconnects.size());
  // Type 1 marks an open that failed. Closing an established connection sends type 0, as
  // DirectTcpConnectGoesThroughTheHelloSeamAndConnects checks.
  EXPECT_EQ("1", field(disconnects[0], "disconnect_type"));
}

// Read the vectors by column: in family 2 the third try is number 4, over UDP, with the relay's
// help. The families share tries 2 and 7.
INSTANTIATE_TEST_SUITE_P(
    Families, ConnTriesTest,
    ::testing::Values(FamilyCase{"family2", 2, {1, 2, 4, 6, 7}, {1, 0, 1, 1, 0}, {false, false, true, true, true}},
                      FamilyCase{"family1", 1, {0, 2, 3, 5, 7}, {0, 0, 0, 0, 0}, {false, false, false, true, true}}),
    [](const ::testing::TestParamInfo<FamilyCase>& p) { return std::string(p.param.name); });

// Connection error 1 is final: the open returns -51 after a single request, though four more tries
// of family 2 were left. Other error numbers don't end it, as the next test shows.
TEST_F(ConnOpenTest, RefusedRequestEndsTheOpenAtOnce) {
  server_.scriptReply("connection_error=1");
  EXPECT_EQ(-51, p2p_open(context_, kPeer, "app", 2, nullptr, nullptr, nullptr));
  EXPECT_EQ(1u, requests(2).size());
}

// Family 2 has five tries. The first is answered with error 7 and the other four without a number,
// so five requests go out and the last failure, -122, is the result.
TEST_F(ConnOpenTest, OtherConnectionErrorAndMissingNumberFallThroughToTheNextTry) {
  p2p_set_ctx_param_int(context_, "connection_reverse", 0);
  server_.scriptReply("connection_error=7");
  for (int i = 0; i < 4; ++i) server_.scriptReply("clientVersion=3");  // no "connection"
  EXPECT_EQ(-122, p2p_open(context_, kPeer, "app", 2, nullptr, nullptr, nullptr));
  const auto sent = requests(2);
  ASSERT_EQ(5u, sent.size());
  EXPECT_EQ("1", field(sent[0], "conn_try"));
  EXPECT_EQ("2", field(sent[1], "conn_try"));
  EXPECT_TRUE(requests(18).empty());  // no number: nothing to report an error on
}

// A busy command makes this end send the request for the same try again, up to a limit. Ten are
// followed by a new request and the eleventh gives up, hence eleven scripted answers, eleven
// requests and one error report with 114.
TEST_F(ConnOpenTest, EleventhBusyEndsTheTryWithMinus114) {
  onlyTry(7);
  for (int i = 0; i < 11; ++i) server_.scriptReply("connection=9");
  std::future<int> open = openAsync(1);
  for (std::size_t k = 1; k <= 11; ++k) {
    // Waiting for the k-th request ties each busy command to its own round; sent in a burst, they
    // could arrive before the next request is out.
    awaitRequest(k);
    ASSERT_EQ(13, dispatch("command=13&connection=9&conn_try=7&conn_dir=0"));
  }
  EXPECT_EQ(-114, open.get());
  EXPECT_EQ(11u, requests(2).size());
  const auto errors = requests(18);
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ("114", field(errors[0], "error_str"));
}

// A command that ends the try from outside and its three visible effects. The result is negative,
// while the callback text carries the same code as a positive number, for example -52 and "52:no
// thanks".
struct EndCase {
  const char* name;
  std::string command;
  int result;
  const char* error_str_sent;  // the connect error this end sends, or null
  const char* text;            // the error's text
};

class ConnEndTest : public ConnOpenTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ConnEndTest, ServerEndsTheTry) {
  const EndCase& c = GetParam();
  // With no other try to fall through to, the open's result is that of the try under test.
  onlyTry(7);
  server_.scriptReply("connection=31");
  // The open runs on another thread than the test, so the texts are guarded. The callback captures
  // nothing and reaches this struct through the owner pointer, so the struct must outlive the
  // open; open.get() comes before the scope ends.
  struct Errors {
    std::mutex mutex;
    std::vector<std::string> texts;
  } errors;
  p2p_conn_ops ops;
  ops.on_error = [](const char*, int, int code, const char* text, void* owner) {
    auto* seen = static_cast<Errors*>(owner);
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->texts.push_back(std::to_string(code) + ":" + (text ? text : "(null)"));
  };
  std::future<int> open = std::async(std::launch::async, [&] {
    return p2p_open(context_, kPeer, nullptr, 1, &ops, &errors, nullptr);
  });
  awaitRequest(1);
  dispatch(c.command);
  EXPECT_EQ(c.result, open.get());
  const auto sent = requests(18);
  // When the connect error came from the other side, this end doesn't send one back.
  if (c.error_str_sent == nullptr) {
    EXPECT_TRUE(sent.empty());
  } else {
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(c.error_str_sent, field(sent[0], "error_str"));
  }
  std::lock_guard<std::mutex> lock(errors.mutex);
  ASSERT_EQ(1u, errors.texts.size());
  EXPECT_EQ(c.text, errors.texts[0]);
}

// The reject text travels percent-encoded and reaches the callback decoded. A reject is still
// reported to the server as 52, whereas the received connect error gives -200 and no report.
INSTANTIATE_TEST_SUITE_P(
    Ends, ConnEndTest,
    ::testing::Values(
        EndCase{"reject", "command=17&connection=31&conn_try=7&conn_dir=0&reject_str=no%20thanks", -52, "52",
                "52:no thanks"},
        EndCase{"connect_error", "command=18&connection=31&conn_try=7&conn_dir=0&error_str=gone", -200, nullptr,
                "200:gone"},
        // A command for another connection number changes nothing: the try times out.
        EndCase{"other_connection", "command=17&connection=32&conn_try=7&conn_dir=0", -50, "50", "50:(null)"}),
    [](const ::testing::TestParamInfo<EndCase>& p) { return std::string(p.param.name); });

// The whole path of a direct open: request, connect command, TCP link, hello, this end's connected
// message, then the server's connected command, which lets the open return 0. The info fields and
// the peer address are checked after that, and then the close.
TEST_F(ConnOpenTest, DirectTcpConnectGoesThroughTheHelloSeamAndConnects) {
  onlyTry(0);
  FarSocket far(false);
  server_.scriptReply("connection=42");
  p2p_conn_info info{};
  std::future<int> open = openAsync(1, &info);
  awaitRequest(1);
  char ip[16] = "";
  // The record exists by now, but the peer's address is withheld until the connection stands.
  EXPECT_EQ(-1, p2p_get_peer_ip(context_, kPeer, ip, sizeof ip));
  ASSERT_EQ(4, dispatch(connectCommand(42, 0, 0, "127.0.0.1", far.port)));
  ASSERT_TRUE(links_.waitForLinks(1, 5000));
  ASSERT_TRUE(server_.waitForCommand(8, 1, 5000));  // this end's connected message
  // Status 15 lies between this end's own connected message and the server's, so it must be read
  // before the dispatch below.
  EXPECT_EQ(15, statusOf());
  dispatch(connected(42, 0));
  EXPECT_EQ(0, open.get());
  const SeenLink link = links_.links().at(0);
  EXPECT_EQ(0, link.link_role);
  EXPECT_EQ(P2P_TCP, link.transport);
  EXPECT_EQ("127.0.0.1", link.addr);
  EXPECT_EQ(far.port, link.port);
  // peer_ip comes from the command's peer_ip field, while peer_addr is the address the link was
  // made to.
  EXPECT_STREQ("5.6.7.8", info.peer_ip);
  EXPECT_STREQ("127.0.0.1", info.peer_addr);
  EXPECT_EQ(0, info.conn_try);
  EXPECT_EQ(0, info.method);
  EXPECT_EQ(P2P_REQUESTER, info.setup_role);
  EXPECT_STREQ(kUser, info.connect_as);
  ASSERT_EQ(0, p2p_get_peer_ip(context_, kPeer, ip, sizeof ip));
  EXPECT_STREQ("5.6.7.8", ip);
  // The first close tells the server and drops the record, so the address lookup and the second
  // close both find nothing and give -1.
  EXPECT_EQ(0, p2p_close(context_, kPeer));
  const auto disconnects = requests(9);
  ASSERT_EQ(1u, disconnects.size());
  EXPECT_EQ("0", field(disconnects[0], "disconnect_type"));
  EXPECT_EQ("42", field(disconnects[0], "connection"));
  EXPECT_EQ(-1, p2p_get_peer_ip(context_, kPeer, ip, sizeof ip));
  EXPECT_EQ(-1, p2p_close(context_, kPeer));
  EXPECT_EQ(0, links_.in_service.load());
}

TEST_F(ConnOpenTest, RefusedDirectTcpFallsThroughToTheNextTry) {
  // Clears bits 0 and 2, giving 0xFA: try 0 runs and fails, and try 2 is the next one left in
  // family 1.
  p2p_set_ctx_param_int(context_, "connection_try_mask", 0xFF & ~((1 << 0) | (1 << 2)));
  p2p_set_ctx_param_int(context_, "connection_reverse", 0);
  // Takes a port from a listener that is closed again at the end of the block, so the connect is
  // refused at once instead of timing out.
  int closed_port;
  {
    FarSocket gone(false);
    closed_port = gone.port;
  }
  FarSocket far(false);
  server_.scriptReply("connection=50");
  server_.scriptFault(halvio::test::PeernetFault::kNone);  // the connect error
  server_.scriptReply("connection=51");
  std::future<int> open = openAsync(1);
  awaitRequest(1);
  dispatch(connectCommand(50, 0, 0, "127.0.0.1", closed_port));
  ASSERT_TRUE(server_.waitForCommand(18, 1, 5000));
  // A refused connect is reported as error 105 before the next request goes out, which is why a
  // script entry for it stands between the two numbers.
  EXPECT_EQ("105", field(requests(18).at(0), "error_str"));
  ASSERT_TRUE(server_.waitForCommand(2, 2, 5000));
  EXPECT_EQ("2", field(requests(2).at(1), "conn_try"));
  ASSERT_TRUE(waitForStatus(5, 5000));
  dispatch(connectCommand(51, 2, 0, "127.0.0.1", far.port));
  ASSERT_TRUE(server_.waitForCommand(8, 1, 5000));
  dispatch(connected(51, 2));
  EXPECT_EQ(2, open.get());  // try 2 is the local-network try
}

// The accepting end takes the link only from the address the server announced.
TEST_F(ConnOpenTest, AcceptingEndClosesAStrangerAndTakesTheAnnouncedPeer) {
  onlyTry(0);
  server_.scriptReply("connection=43");
  std::future<int> open = openAsync(1);
  // For a TCP accept this end listens one above the port it announced.
  const int listen_port = awaitRequest(1) + 1;
  // Role 1 makes this end accept. The peer below connects from a port the kernel picks, not 40000,
  // so the address alone decides who is let in.
  dispatch(connectCommand(43, 0, 1, "127.0.0.2", 40000));
  ASSERT_TRUE(server_.waitForCommand(20, 1, 5000));  // listening
  const int stranger = connectFrom("127.0.0.1", listen_port);
  ASSERT_GE(stranger, 0);
  EXPECT_TRUE(closedWithin(stranger, 3000));
  ::close(stranger);
  // The stranger was dropped before the hello, and the listener must still be open for the real
  // peer.
  EXPECT_TRUE(links_.links().empty());
  const int peer = connectFrom("127.0.0.2", listen_port);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(links_.waitForLinks(1, 5000));
  const SeenLink link = links_.links().at(0);
  EXPECT_EQ(1, link.link_role);
  EXPECT_EQ(P2P_TCP, link.transport);
  EXPECT_EQ("127.0.0.2", link.addr);
  ASSERT_TRUE(server_.waitForCommand(8, 1, 5000));
  dispatch(connected(43, 0));
  EXPECT_EQ(0, open.get());
  ::close(peer);
}

// In role 0 this end sends three 0xFF bytes to open the path, then a probe of two. The far end's
// two bytes in reply complete the link.
TEST_F(ConnOpenTest, UdpConnectPunchesProbesAndConnects) {
  onlyTry(1);
  FarSocket far(true);
  server_.scriptReply("connection=44");
  p2p_conn_info info{};
  std::future<int> open = openAsync(2, &info);
  const int client_port = awaitRequest(1);
  EXPECT_TRUE(requests(2).at(0).datagram);
  dispatch(connectCommand(44, 1, 0, "127.0.0.1", far.port));
  sockaddr_in from{};
  EXPECT_EQ(std::string("\xFF\xFF\xFF", 3), far.receive(3000, &from));
  // The datagram must leave from the announced port, because that is where the far end will send
  // its answer.
  EXPECT_EQ(client_port, ntohs(from.sin_port));
  EXPECT_EQ(std::string("\xFF\xFF", 2), far.receive(3000));
  ::sendto(far.fd, "\xFF\xFF", 2, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
  ASSERT_TRUE(links_.waitForLinks(1, 5000));
  EXPECT_EQ(P2P_UDP, links_.links().at(0).transport);
  EXPECT_EQ(0, links_.links().at(0).link_role);
  ASSERT_TRUE(server_.waitForCommand(8, 1, 5000));
  dispatch(connected(44, 1));
  EXPECT_EQ(0, open.get());
  EXPECT_EQ(1, info.conn_type);
  EXPECT_EQ(1, info.method);
}

// In role 1 the probe goes the other way: the far end sends two 0xFF bytes and this end answers
// with the same. Both far sockets send the same bytes to the same port, so the sender's address is
// the one thing that tells them apart.
TEST_F(ConnOpenTest, UdpAcceptTakesTheProbeOnlyFromTheAnnouncedAddress) {
  onlyTry(1);
  FarSocket stranger(true, "127.0.0.1");
  FarSocket far(true, "127.0.0.3");
  server_.scriptReply("connection=45");
  std::future<int> open = openAsync(2);
  const int client_port = awaitRequest(1);
  dispatch(connectCommand(45, 1, 1, "127.0.0.3", far.port));
  EXPECT_EQ(std::string("\xFF\xFF\xFF", 3), far.receive(3000));  // the punch, in both roles
  ASSERT_TRUE(server_.waitForCommand(20, 1, 5000));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(client_port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ::sendto(stranger.fd, "\xFF\xFF", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // Waits out the full 300 ms, since silence is the expected result.
  EXPECT_EQ("", stranger.receive(300));  // no answer to a stranger
  ::sendto(far.fd, "\xFF\xFF", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  EXPECT_EQ(std::string("\xFF\xFF", 2), far.receive(3000));
  ASSERT_TRUE(links_.waitForLinks(1, 5000));
  EXPECT_EQ(1, links_.links().at(0).link_role);
  EXPECT_EQ("127.0.0.3", links_.links().at(0).addr);
  EXPECT_EQ(far.port, links_.links().at(0).port);
  ASSERT_TRUE(server_.waitForCommand(8, 1, 5000));
  dispatch(connected(45, 1));
  EXPECT_EQ(0, open.get());
}

// The relay is the double's own listener: the assist request goes on the link
// socket before the hello exchange.
TEST_F(ConnOpenTest, AssistedTcpTryAsksTheRelayFirst) {
  onlyTry(7);
  server_.scriptReply("connection=46");
  p2p_conn_info info{};
  std::future<int> open = openAsync(1, &info);
  awaitRequest(1);
  // The connect command points at the server's own port, so the link socket reaches the double,
  // which then sees the assist request.
  dispatch(connectCommand(46, 7, 0, "127.0.0.1", server_.port()));
  ASSERT_TRUE(links_.waitForLinks(1, 5000));
  std::vector<PeernetRequest> assists;
  for (const PeernetRequest& request : server_.requests())
    if (request.path == "/assist/request") assists.push_back(request);
  ASSERT_EQ(1u, assists.size());
  EXPECT_EQ(52, assists[0].command());
  EXPECT_EQ("46", field(assists[0], "connection"));
  ASSERT_TRUE(server_.waitForCommand(8, 1, 5000));
  dispatch(connected(46, 7));
  // An open through the relay returns 1, where a direct one returns 0 and a local-network one 2.
  // The method is 5 although the try is 7, so the two must not be compared as one number.
  EXPECT_EQ(1, open.get());
  EXPECT_EQ(5, info.method);
}

// The TCP connect succeeds and the fixture's hello then reports failure, so -129 stands for the
// hello and not for the connect, which would give 105.
TEST_F(ConnOpenTest, FailedHelloEndsTheTryWith129) {
  onlyTry(0);
  links_.hello_ok = false;
  FarSocket far(false);
  server_.scriptReply("connection=47");
  std::future<int> open = openAsync(1);
  awaitRequest(1);
  dispatch(connectCommand(47, 0, 0, "127.0.0.1", far.port));
  EXPECT_EQ(-129, open.get());
}

TEST_F(ConnOpenTest, CloseDuringATryEndsItWithinASecond) {
  // Far longer than the one second allowed below, so the open can't pass by timing out: the close
  // itself has to wake the waiting try.
  p2p_timing().accept_ready_ms = 20000;
  onlyTry(7);
  server_.scriptReply("connection=48");
  std::future<int> open = openAsync(1);
  awaitRequest(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, p2p_close(context_, kPeer));
  EXPECT_EQ(-1, open.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(1u, requests(2).size());  // no further try
  EXPECT_EQ(-1, statusOf());
}

// A try that sees the stop fails: a stop is never a connection.
TEST_F(ConnOpenTest, StopDuringATryIsAFailure) {
  // Raised for the same reason as in the close test: the stop, not the time-out, must end the
  // wait.
  p2p_timing().accept_ready_ms = 20000;
  onlyTry(7);
  server_.scriptReply("connection=49");
  std::future<int> open = openAsync(1);
  awaitRequest(1);
  const auto start = std::chrono::steady_clock::now();
  p2pconn_stop_all(context_);
  EXPECT_EQ(-1, open.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// A link thread blocked on a read without a time-out wakes at the stop.
TEST_F(ConnOpenTest, StopShutsDownALinkBlockedOnARead) {
  onlyTry(0);
  // Replaces the fixture's hello with one that waits for a byte the far end doesn't send. The far
  // end also keeps its socket open until the test is over, so a shutdown of this end's socket is
  // what can wake the read.
  context_->link_ops.hello = [](p2pconn*, int sock, int, int, const char*, int, void*) {
    char byte;
    return ::recv(sock, &byte, 1, 0) > 0;  // blocks until the socket is shut down
  };
  FarSocket far(false);
  server_.scriptReply("connection=52");
  std::future<int> open = openAsync(1);
  awaitRequest(1);
  dispatch(connectCommand(52, 0, 0, "127.0.0.1", far.port));
  const int accepted = ::accept(far.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  // Gives the link thread time to get from the connect into the blocking read; a stop that came
  // sooner would test a different path.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  p2pconn_stop_all(context_);
  EXPECT_EQ(-1, open.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ::close(accepted);
}

// Counts of requests and connected messages run on over the whole test, so each cycle waits for
// number cycle + 1. Connection numbers change too, from 1000 to 1049, which keeps a late command
// from matching a newer connection.
TEST_F(ConnOpenTest, OpenCloseCyclesLeaveTheSameThreadCount) {
  onlyTry(0);
  FarSocket far(false);
  const int before = threadCount();
  for (int cycle = 0; cycle < 50; ++cycle) {
    SCOPED_TRACE(cycle);
    server_.scriptReply("connection=" + std::to_string(1000 + cycle));
    std::future<int> open = openAsync(1);
    awaitRequest(static_cast<std::size_t>(cycle) + 1);
    dispatch(connectCommand(1000 + cycle, 0, 0, "127.0.0.1", far.port));
    ASSERT_TRUE(server_.waitForCommand(8, static_cast<std::size_t>(cycle) + 1, 5000));
    dispatch(connected(1000 + cycle, 0));
    ASSERT_EQ(0, open.get());
    ASSERT_EQ(0, p2p_close(context_, kPeer));
    // Takes the finished connection off the listener's queue. The backlog is 4, so without this
    // the queue would fill after a few cycles and later connects would stall.
    const int accepted = ::accept(far.fd, nullptr, nullptr);
    if (accepted >= 0) ::close(accepted);
  }
  // Compared without any wait, so the threads of a connection must be gone by the time its close
  // returns.
  EXPECT_EQ(before, threadCount());
}

// The try the server prefers and the one expected in the first request.
struct PreferredCase {
  const char* name;
  int preferred;
  int first_try;
};

class ConnPreferredTest : public ConnOpenTest, public ::testing::WithParamInterface<PreferredCase> {};

// The server's preferred try comes first when this end supports it.
TEST_P(ConnPreferredTest, FirstTryFollowsTheServersPreference) {
  const PreferredCase& c = GetParam();
  // With this setting on, the open first asks the server with command 22. That query uses up the
  // first script entry, so the connect request gets the second.
  p2p_set_ctx_param_int(context_, "reuse_connection_method", 1);
  p2p_set_ctx_param_int(context_, "connection_reverse", 0);
  p2p_set_ctx_param_int(context_, "num_connection_tries", 8);
  server_.setPrefConnTry(c.preferred);
  server_.scriptFault(halvio::test::PeernetFault::kNone);  // the query
  // Connection error 1 ends the open at once, leaving exactly one request to read the first try
  // from.
  server_.scriptReply("connection_error=1");
  EXPECT_EQ(-51, p2p_open(context_, kPeer, nullptr, 2, nullptr, nullptr, nullptr));
  ASSERT_EQ(1u, requests(22).size());
  ASSERT_EQ(1u, requests(2).size());
  EXPECT_EQ(std::to_string(c.first_try), field(requests(2).at(0), "conn_try"));
}

// Family 2 starts with try 1 by itself. A preference for 4 belongs to the family and moves to the
// front; 3 is a try of family 1, and 12 lies beyond the 8 tries, so both fall back to 1.
INSTANTIATE_TEST_SUITE_P(Preferred, ConnPreferredTest,
                         ::testing::Values(PreferredCase{"supported", 4, 4}, PreferredCase{"masked", 3, 1},
                                           PreferredCase{"out_of_range", 12, 1}),
                         [](const ::testing::TestParamInfo<PreferredCase>& p) { return std::string(p.param.name); });

TEST_F(ConnOpenTest, EncryptionOffersTheRegisteredCiphersAndTakesTheChosenOne) {
  onlyTry(0);
  p2p_set_ctx_param_int(context_, "encryption", 1);
  FarSocket far(false);
  server_.scriptReply("connection=53");
  std::future<int> open = openAsync(1);
  awaitRequest(1);
  EXPECT_EQ("3-1,4-2,2-3,1-4", field(requests(2).at(0), "enc_types"));
  dispatch(connectCommand(53, 0, 0, "127.0.0.1", far.port, "&enc_type=4"));
  ASSERT_TRUE(server_.waitForCommand(8, 1, 5000));
  // The record comes back locked and must be given back with p2pconn_unlock. Its fields are read
  // under status_lock as well, which the inner block releases before the record is unlocked.
  p2pconn* record = p2pconn_find_lock(context_, kPeer, false, 1);
  ASSERT_NE(nullptr, record);
  {
    // The chosen cipher (4, DES-EDE3 CFB) made this end's 24-byte session
    // key and its wrapped form: state 3 until the peer's key is unwrapped.
    std::lock_guard<std::recursive_mutex> lock(record->status_lock);
    EXPECT_EQ(3, record->enc_state);
    EXPECT_EQ(4, record->enc_type);
    EXPECT_EQ(24u, record->key_len);
    EXPECT_EQ(24u, record->my_key.size());
    EXPECT_EQ(24u, record->my_key_wrapped.size());
    EXPECT_NE(record->my_key, record->my_key_wrapped);
  }
  p2pconn_unlock(record, 1);
  dispatch(connected(53, 0));
  EXPECT_EQ(0, open.get());
}

// A UDP try never offers cipher 2: its state runs on from datagram to
// datagram, and one lost datagram would part the two ends for good.
TEST_F(ConnOpenTest, EncryptionOnAUdpTryLeavesOutTheRunningCipher) {
  onlyTry(1);
  p2p_set_ctx_param_int(context_, "encryption", 1);
  server_.scriptReply("connection=55");
  std::future<int> open = openAsync(2);
  awaitRequest(1);
  EXPECT_TRUE(requests(2).at(0).datagram);
  // The TCP offer less its "2-3" entry; the order of the rest is unchanged.
  EXPECT_EQ("3-1,4-2,1-4", field(requests(2).at(0), "enc_types"));
  // No connect command is sent in this test, so the close ends the waiting try and the open
  // returns -1.
  EXPECT_EQ(0, p2p_close(context_, kPeer));
  EXPECT_EQ(-1, open.get());
}

// An older peer is given the user part of a sub-node name.
TEST_F(ConnOpenTest, OlderPeerIsGivenTheUserPartOfASubNodeName) {
  onlyTry(0);
  // The name has a prefix, a user part and a node part. For a peer of version 2, connect_as keeps
  // the middle one: "_SUB_alice_box1" becomes "alice".
  context_->username = "_SUB_alice_box1";
  server_.scriptReply("connection=54&clientVersion=2");
  std::future<int> open = openAsync(1);
  awaitRequest(1);
  p2pconn* record = p2pconn_find_lock(context_, kPeer, false, 1);
  ASSERT_NE(nullptr, record);
  {
    std::lock_guard<std::recursive_mutex> lock(record->status_lock);
    EXPECT_EQ("alice", record->connect_as);
    EXPECT_EQ(2, record->version);
    EXPECT_EQ("54", record->nconn);
  }
  p2pconn_unlock(record, 1);
  EXPECT_EQ(0, p2p_close(context_, kPeer));
  EXPECT_EQ(-1, open.get());
  // The request still carries the full name, since it goes out before the answer that tells the
  // peer's version.
  EXPECT_EQ("_SUB_alice_box1", field(requests(2).at(0), "username"));
}

// State 5 refuses new opens and lookups with -500 but lets a close through, which gives -1 for
// want of a connection. In state 0 the close is refused as well.
TEST_F(ConnOpenTest, CallsOutsideARunningSessionAreRefused) {
  context_->state = 5;
  char ip[16];
  EXPECT_EQ(-500, p2p_open(context_, kPeer, nullptr, 2, nullptr, nullptr, nullptr));
  EXPECT_EQ(-500, p2p_get_peer_ip(context_, kPeer, ip, sizeof ip));
  EXPECT_EQ(-1, p2p_close(context_, kPeer));  // stopping: closing is allowed, nothing to close
  context_->state = 0;
  EXPECT_EQ(-500, p2p_close(context_, kPeer));
  EXPECT_TRUE(requests(2).empty());
}

// 0xFF sets the bits of tries 0 to 7, so the open has nothing to run. It returns -100 without
// sending a connect request, a result distinct from that of a try that failed.
TEST_F(ConnOpenTest, AllTriesMaskedMeansNothingTried) {
  p2p_set_ctx_param_int(context_, "connection_try_mask", 0xFF);
  EXPECT_EQ(-100, p2p_open(context_, kPeer, nullptr, 2, nullptr, nullptr, nullptr));
  EXPECT_TRUE(requests(2).empty());
}

}  // namespace
