// The peer-network double pairs the two ends of a connection: connection
// numbers, the request passed to the other end, connect information (4) to
// both, and the follow-up messages between them.
#include <gtest/gtest.h>

#include <atomic>

#include "doubles/peernet/peernet_double.h"
#include "doubles/peernet_raw_node.h"

namespace halvio::test {
namespace {

using raw::Form;
using raw::Node;
using raw::Pairs;
using raw::Sent;

// Preference order counts here: the tests expect the number before the dash of alice's first entry
// that bob also lists. Against bob's "1-4,2-3" the entries 3 and 4 drop out, so enc_type becomes
// 2; against this same list it is 3.
const char* kAllCiphers = "3-1,4-2,2-3,1-4";

// GoogleTest builds a new fixture for each test, so queued lines, connection numbers and server
// settings do not carry over between tests. Cases looped inside one test do share them.
class PairingTest : public ::testing::Test {
 protected:
  // This runs after the members are built, so both nodes have already sent their registration when
  // the users are added. "digest" equals the default password in Node. The 5.0.0.x addresses are
  // what each end later reads as peer_ip of the other.
  void SetUp() override {
    server_.addUser("alice", "digest");
    server_.addUser("bob", "digest");
    server_.setTunnelAddressOf("alice", "5.0.0.10");
    server_.setTunnelAddressOf("bob", "5.0.0.11");
  }

  // alice asks bob for a connection; returns the number the server gave.
  std::string aliceRequests(Sent& sent, bool udp, Pairs extra = {}, int conn_try = 2) {
    // The empty connection field leaves the numbering to the server. Tests that reuse a number or
    // choose their own build the form by hand instead.
    Pairs pairs = alice_.common(2, "bob", "", conn_try, 0);
    pairs.emplace_back("enc_types", kAllCiphers);
    pairs.emplace_back("conn_type", udp ? "1" : "0");
    pairs.emplace_back("clientVersion", "3");
    // Node::request fills in ip, port and conn_port only where they are missing, so a case can
    // replace those defaults through extra.
    for (auto& pair : extra) pairs.push_back(pair);
    alice_.request(sent, udp, pairs);
    auto number = sent.answer.find("connection");
    // An answer without a number, such as a refusal, becomes an empty string, which callers can
    // test without touching the answer.
    return number == sent.answer.end() ? std::string() : number->second;
  }

  // The accept carries no enc_types unless extra supplies them, and tests that leave them out
  // expect enc_type 0. The number, try and direction must repeat those of the request, or the
  // accept is refused.
  void bobAccepts(Sent& sent, bool udp, const std::string& connection, Pairs extra = {}, int conn_try = 2,
                  int conn_dir = 0) {
    Pairs pairs = bob_.common(19, "alice", connection, conn_try, conn_dir);
    for (auto& pair : extra) pairs.push_back(pair);
    bob_.request(sent, udp, pairs);
  }

  // Must stay declared before the nodes: members are initialised in order, and both node
  // constructors need the port of a running server to register.
  PeernetControlDouble server_;
  Node alice_{server_.port(), "alice"};
  Node bob_{server_.port(), "bob"};
};

TEST_F(PairingTest, RequestReachesTheOtherNodeAndBothGetConnectInformation) {
  Sent request, accept;
  // The value holds both form separators on purpose. It travels as share%3Da%26b, and the
  // comparison below fails if a hop forgets to escape or decode it.
  const std::string connection = aliceRequests(request, false, {{"app_data", "share=a&b"}});
  ASSERT_FALSE(connection.empty());
  EXPECT_EQ("3", request.answer["clientVersion"]);

  // In a line from the server, username is the receiver and peer the other end, so the two are
  // swapped compared with what alice sent.
  Form asked = bob_.waitFor(2);
  EXPECT_EQ("bob", asked["username"]);
  EXPECT_EQ("alice", asked["peer"]);
  EXPECT_EQ(connection, asked["connection"]);
  EXPECT_EQ("2", asked["conn_try"]);
  EXPECT_EQ("0", asked["conn_dir"]);
  EXPECT_EQ("0", asked["conn_type"]);
  EXPECT_EQ("share=a&b", asked["app_data"]);

  bobAccepts(accept, false, connection, {{"enc_types", "1-4,2-3"}});
  EXPECT_EQ(connection, accept.answer["connection"]);

  Form to_alice = alice_.waitFor(4);
  Form to_bob = bob_.waitFor(4);
  struct Expect {
    Form* line;
    const char* user;
    const char* peer;
    const char* role;
    int port;
    const char* peer_ip;
  };
  // Each end is told about the other's socket, hence accept.port for alice and request.port for
  // bob. The + 1 goes with the "a1" that Node::request sends as conn_port over TCP: if bob's
  // accept left from port 40000, alice reads 40001.
  for (const Expect& expect : {Expect{&to_alice, "alice", "bob", "0", accept.port + 1, "5.0.0.11"},
                               Expect{&to_bob, "bob", "alice", "1", request.port + 1, "5.0.0.10"}}) {
    Form& line = *expect.line;
    SCOPED_TRACE(expect.user);
    EXPECT_EQ(expect.user, line["username"]);
    EXPECT_EQ(expect.peer, line["peer"]);
    EXPECT_EQ(connection, line["connection"]);
    EXPECT_EQ("2", line["conn_try"]);
    EXPECT_EQ("0", line["conn_dir"]);
    EXPECT_EQ(expect.role, line["role"]);
    EXPECT_EQ("127.0.0.1", line["ip"]);
    EXPECT_EQ(std::to_string(expect.port), line["port"]);
    EXPECT_EQ(expect.peer_ip, line["peer_ip"]);
    EXPECT_EQ("127.0.0.1", line["my_ip"]);
    EXPECT_EQ("0", line["conn_direct"]);
    EXPECT_EQ("2", line["enc_type"]);  // alice's first choice that bob offers
  }
}

// The connect information for the kinds of tries: transport, local network,
// relay, cipher choice, forward port, link roles.
TEST_F(PairingTest, ConnectInformationFollowsTheTry) {
  struct Case {
    const char* name;
    bool udp;
    Pairs request_extra;
    Pairs accept_extra;
    int requester_role;
    // -1 leaves the choice to the two offers; another value wins even when the acceptor offers
    // "0-0", as the forced case expects with 4.
    int forced_cipher;
    // expected in alice's line (about bob) and bob's line (about alice); port
    // offsets are from the other end's request socket, -1: the relay's port
    const char* ip_for_alice;
    // Below -1 the value is a literal port with its sign turned: -7000 expects "7000", the
    // conn_port that bob sent. 1 and 0 match the default "a1" for TCP and "a0" for UDP.
    int port_offset_for_alice;
    const char* ip_for_bob;
    int port_offset_for_bob;
    const char* direct;
    const char* cipher;
    const char* alice_role;
  };
  const Case cases[] = {
      {"tcp", false, {}, {{"enc_types", kAllCiphers}}, 0, -1, "127.0.0.1", 1, "127.0.0.1", 1, "0", "3", "0"},
      {"udp", true, {}, {{"enc_types", kAllCiphers}}, 0, -1, "127.0.0.1", 0, "127.0.0.1", 0, "0", "3", "0"},
      {"local network uses the ip sent", false, {{"conn_direct", "1"}, {"ip", "127.0.0.7"}},
       {{"ip", "127.0.0.8"}}, 0, -1, "127.0.0.8", 1, "127.0.0.7", 1, "1", "0", "0"},
      {"relayed", false, {{"assist", "1"}}, {}, 0, -1, "relay", -1, "relay", -1, "0", "0", "0"},
      {"acceptor offers none", false, {}, {{"enc_types", "0-0"}}, 0, -1, "127.0.0.1", 1, "127.0.0.1", 1, "0", "0",
       "0"},
      {"forced cipher", false, {}, {{"enc_types", "0-0"}}, 0, 4, "127.0.0.1", 1, "127.0.0.1", 1, "0", "4", "0"},
      {"forward port", false, {}, {{"conn_port", "7000"}}, 0, -1, "127.0.0.1", -7000, "127.0.0.1", 1, "0", "0",
       "0"},
      {"requester accepts", false, {}, {}, 1, -1, "127.0.0.1", 1, "127.0.0.1", 1, "0", "0", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both settings stay on the server between cases, so they are written every time, or the
    // forced cipher would leak into the cases after it.
    server_.setRequesterRole(c.requester_role);
    server_.setEncType(c.forced_cipher);
    // Declared inside the loop so that the destructor closes both sockets before the next case
    // starts.
    Sent request, accept;
    const std::string connection = aliceRequests(request, c.udp, c.request_extra);
    ASSERT_EQ(connection, bob_.waitFor(2)["connection"]);
    bobAccepts(accept, c.udp, connection, c.accept_extra);
    Form to_alice = alice_.waitFor(4);
    Form to_bob = bob_.waitFor(4);
    // The -1 check has to come first, as the relay's port is known only at run time. The other
    // argument is the far end's socket, so alice's line is checked with accept and bob's with
    // request.
    auto port = [&](int offset, const Sent& other) {
      if (offset == -1) return std::to_string(server_.relay().port());
      if (offset < -1) return std::to_string(-offset);
      return std::to_string(other.port + offset);
    };
    auto ip = [&](const char* expected) {
      return std::string(expected) == "relay" ? server_.relay().address() : std::string(expected);
    };
    EXPECT_EQ(ip(c.ip_for_alice), to_alice["ip"]);
    EXPECT_EQ(port(c.port_offset_for_alice, accept), to_alice["port"]);
    EXPECT_EQ(ip(c.ip_for_bob), to_bob["ip"]);
    EXPECT_EQ(port(c.port_offset_for_bob, request), to_bob["port"]);
    EXPECT_EQ(c.direct, to_alice["conn_direct"]);
    EXPECT_EQ(c.direct, to_bob["conn_direct"]);
    EXPECT_EQ(c.cipher, to_alice["enc_type"]);
    EXPECT_EQ(c.cipher, to_bob["enc_type"]);
    EXPECT_EQ(c.alice_role, to_alice["role"]);
    // Exactly one end gets role 0, so bob's value is derived from alice's and needs no column of
    // its own.
    EXPECT_EQ(std::string(c.alice_role) == "0" ? "1" : "0", to_bob["role"]);
  }
}

TEST_F(PairingTest, AcceptsThatMatchNoRequestAreRefused) {
  Sent request;
  const std::string connection = aliceRequests(request, false);
  // Taking bob's line first proves that the request is pending, so the refusals below come from
  // the mismatch and not from a request that had yet to arrive.
  ASSERT_FALSE(bob_.waitFor(2).empty());
  struct Case {
    const char* name;
    std::string connection;
    int conn_try;
    int conn_dir;
  };
  // The last two cases use the real number and change one field each, try 3 for 2 or direction 1
  // for 0, to show that the number alone is not enough.
  const Case cases[] = {
      {"unknown number", "999999", 2, 0},
      {"not a number", "12x", 2, 0},
      {"empty number", "", 2, 0},
      {"other try", connection, 3, 0},
      {"other direction", connection, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sent accept;
    bobAccepts(accept, false, c.connection, {}, c.conn_try, c.conn_dir);
    EXPECT_EQ("1", accept.answer["connection_error"]);
    EXPECT_EQ(0u, accept.answer.count("connection"));
  }
  // alice herself cannot accept her own request.
  Sent own;
  // Number, try and direction all match here; just the sender is wrong.
  alice_.request(own, false, alice_.common(19, "bob", connection, 2, 0));
  EXPECT_EQ("1", own.answer["connection_error"]);
  // An absence check uses up its whole time-out, hence 300 ms in place of the default 3000. It
  // also covers the refused accepts above, since waitFor would return connect information from
  // them too.
  EXPECT_TRUE(alice_.waitFor(4, 300).empty());
}

TEST_F(PairingTest, RequestsWithoutPeerOrTryAreRefused) {
  // One field is left out of each form in turn: peer, then conn_try, then username.
  for (const Pairs& pairs : {Pairs{{"command", "2"}, {"username", "alice"}, {"conn_try", "2"}},
                             Pairs{{"command", "2"}, {"username", "alice"}, {"peer", "bob"}},
                             Pairs{{"command", "2"}, {"peer", "bob"}, {"conn_try", "2"}}}) {
    Sent sent;
    alice_.request(sent, false, pairs);
    EXPECT_EQ("1", sent.answer["connection_error"]);
  }
  EXPECT_TRUE(bob_.waitFor(2, 300).empty());
}

TEST_F(PairingTest, LaterTriesKeepTheConnectionNumber) {
  Sent first, second, accept;
  const std::string connection = aliceRequests(first, false);
  // waitFor removes the line it returns, so the later wait for command 2 can be met only by the
  // second request.
  ASSERT_FALSE(bob_.waitFor(2).empty());
  Pairs pairs = alice_.common(2, "bob", connection, 4, 0);
  pairs.emplace_back("assist", "1");
  pairs.emplace_back("conn_type", "1");
  alice_.request(second, true, pairs);
  EXPECT_EQ(connection, second.answer["connection"]);
  Form asked = bob_.waitFor(2);
  EXPECT_EQ(connection, asked["connection"]);
  EXPECT_EQ("4", asked["conn_try"]);
  EXPECT_EQ("1", asked["conn_type"]);
  // The accept names try 4, the latest one, and goes over UDP like the request it answers.
  bobAccepts(accept, true, connection, {}, 4, 0);
  EXPECT_EQ(server_.relay().address(), alice_.waitFor(4)["ip"]);
}

TEST_F(PairingTest, OpenersOwnNumberIsKept) {
  Sent own, fresh;
  Pairs pairs = alice_.common(2, "bob", "777", 3, 0);
  pairs.emplace_back("conn_type", "0");
  alice_.request(own, false, pairs);
  EXPECT_EQ("777", own.answer["connection"]);
  EXPECT_EQ("777", bob_.waitFor(2)["connection"]);
  // Numbers the server hands out later never collide with it.
  EXPECT_GT(std::stoull(aliceRequests(fresh, false)), 777u);
}

TEST_F(PairingTest, FollowUpMessagesReachTheOtherEnd) {
  Sent request, accept;
  const std::string connection = aliceRequests(request, false);
  ASSERT_FALSE(bob_.waitFor(2).empty());
  bobAccepts(accept, false, connection);
  ASSERT_FALSE(alice_.waitFor(4).empty());
  ASSERT_FALSE(bob_.waitFor(4).empty());

  // busy and connect error: passed on with the try.
  bob_.call(bob_.common(13, "alice", connection, 2, 0));
  // These messages use call, which sends on the node's control connection; request would open a
  // new socket for each.
  Form busy = alice_.waitFor(13);
  EXPECT_EQ("alice", busy["username"]);
  EXPECT_EQ("bob", busy["peer"]);
  EXPECT_EQ(connection, busy["connection"]);
  EXPECT_EQ("2", busy["conn_try"]);
  Pairs error = alice_.common(18, "bob", connection, 2, 0);
  error.emplace_back("error_str", "105");
  alice_.call(error);
  EXPECT_EQ("105", bob_.waitFor(18)["error_str"]);

  // connected: to both once both said so.
  alice_.call(alice_.common(8, "bob", connection, 2, 0));
  // Checked between the two reports, because this is where a server that passes on the first one
  // at once would show.
  EXPECT_TRUE(bob_.waitFor(8, 300).empty());
  bob_.call(bob_.common(8, "alice", connection, 2, 0));
  EXPECT_EQ("bob", alice_.waitFor(8)["peer"]);
  EXPECT_EQ("alice", bob_.waitFor(8)["peer"]);

  // disconnect: the other end hears disconnected; the connection is gone.
  Pairs bye = alice_.common(9, "bob", connection, 2, 0);
  bye.emplace_back("disconnect_type", "0");
  alice_.call(bye);
  // Alice sends command 9, but bob receives it as command 10.
  Form gone = bob_.waitFor(10);
  EXPECT_EQ(connection, gone["connection"]);
  EXPECT_EQ("alice", gone["peer"]);
  Sent late;
  // Repeats an accept that succeeded earlier in this test, so the refusal can come only from the
  // connection having ended.
  bobAccepts(late, false, connection);
  EXPECT_EQ("1", late.answer["connection_error"]);
}

TEST_F(PairingTest, ConnectedGoesOnAtOnceWhenAskedTo) {
  // Changes the rule tested above: a single report from alice reaches bob at once, and alice hears
  // nothing because bob has not reported.
  server_.setConnectedWhenBoth(false);
  Sent request, accept;
  const std::string connection = aliceRequests(request, false);
  ASSERT_FALSE(bob_.waitFor(2).empty());
  bobAccepts(accept, false, connection);
  alice_.call(alice_.common(8, "bob", connection, 2, 0));
  EXPECT_EQ(connection, bob_.waitFor(8)["connection"]);
  EXPECT_TRUE(alice_.waitFor(8, 300).empty());
}

TEST_F(PairingTest, MessagesOfStrangersChangeNothing) {
  Sent request, accept;
  const std::string connection = aliceRequests(request, false);
  ASSERT_FALSE(bob_.waitFor(2).empty());
  Node carol(server_.port(), "carol");
  carol.call(carol.common(9, "bob", connection, 2, 0));  // not an end of this connection
  carol.call(carol.common(13, "bob", "424242", 2, 0));   // no such connection
  // 10 is what bob would read if carol's disconnect counted. Lines of other commands seen during
  // this wait are kept by the node, so the next check can be shorter.
  EXPECT_TRUE(bob_.waitFor(10, 300).empty());
  EXPECT_TRUE(bob_.waitFor(13, 100).empty());
  // The accept still succeeds, which shows that the stranger's disconnect left the pending request
  // in place.
  bobAccepts(accept, false, connection);
  EXPECT_EQ(connection, accept.answer["connection"]);
}

TEST_F(PairingTest, TriesAreLoggedInOrder) {
  Sent first, second, accept;
  const std::string connection = aliceRequests(first, true, {}, 1);
  ASSERT_FALSE(bob_.waitFor(2).empty());
  Pairs pairs = alice_.common(2, "bob", connection, 7, 1);
  pairs.emplace_back("assist", "1");
  pairs.emplace_back("conn_type", "0");
  alice_.request(second, false, pairs);
  ASSERT_FALSE(bob_.waitFor(2).empty());
  bobAccepts(accept, false, connection, {}, 7, 1);

  const auto tries = server_.tries();
  ASSERT_EQ(3u, tries.size());
  struct Expect {
    const char* node;
    int command;
    const char* connection;
    int conn_try, conn_dir, transport;
    bool relayed;
  };
  // The first entry has an empty connection because alice sent none; the number she was given in
  // the answer is not filled in. Transport is 1 for the UDP try and 0 for TCP. Bob's accept counts
  // as relayed although he sent no assist: that comes from the request he answers.
  const Expect expected[] = {{"alice", 2, "", 1, 0, 1, false},
                             {"alice", 2, connection.c_str(), 7, 1, 0, true},
                             {"bob", 19, connection.c_str(), 7, 1, 0, true}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].node, tries[i].node);
    EXPECT_EQ(expected[i].command, tries[i].command);
    EXPECT_EQ(expected[i].connection, tries[i].connection);
    EXPECT_EQ(expected[i].conn_try, tries[i].conn_try);
    EXPECT_EQ(expected[i].conn_dir, tries[i].conn_dir);
    EXPECT_EQ(expected[i].transport, tries[i].transport);
    EXPECT_EQ(expected[i].relayed, tries[i].relayed);
  }
}

TEST_F(PairingTest, NotifierHearsOfEveryQueuedLine) {
  // Guards told, since the callback may run on a thread of the server while the test reads the
  // list.
  std::mutex mutex;
  std::vector<std::string> told;
  server_.setLineNotifier([&](const std::string& node) {
    std::lock_guard<std::mutex> lock(mutex);
    told.push_back(node);
  });
  Sent request;
  aliceRequests(request, false);
  ASSERT_FALSE(bob_.waitFor(2).empty());
  std::lock_guard<std::mutex> lock(mutex);
  // Comparing the whole list also shows that alice, who gets her number in the direct answer,
  // causes no notice for herself.
  EXPECT_EQ(std::vector<std::string>{"bob"}, told);
}

TEST_F(PairingTest, ScriptedFaultMeetsTheConnectRequest) {
  // Set after the fixture's nodes have registered, so alice's connect request is the next one to
  // meet it. It is used up by that request: the following one gets the scripted reply, and the
  // third is handled normally.
  server_.scriptFault(PeernetFault::kRefuse);
  Sent refused;
  aliceRequests(refused, false);
  EXPECT_TRUE(refused.answer.empty());
  EXPECT_TRUE(bob_.waitFor(2, 300).empty());
  server_.scriptReply("connection_error=1");
  Sent scripted;
  aliceRequests(scripted, false);
  EXPECT_EQ("1", scripted.answer["connection_error"]);
  Sent passing;
  EXPECT_FALSE(aliceRequests(passing, false).empty());
  EXPECT_FALSE(bob_.waitFor(2).empty());
}

}  // namespace
}  // namespace halvio::test
