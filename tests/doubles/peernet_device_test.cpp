// The scripted far end of the peer-network double: its answers to connect
// requests, the link it makes on loopback, and its own opens.
#include <gtest/gtest.h>

#include <cerrno>

#include "doubles/peernet/peernet_double.h"
#include "doubles/peernet_raw_node.h"

namespace halvio::test {
namespace {

using raw::Form;
using raw::Node;
using raw::Pairs;
using raw::Sent;

const std::string kProbe("\xff\xff", 2);

// One control server, the scripted device "X" on it, and a raw node that plays the phone. The
// tests send the phone's commands by hand and compare the lines that come back with what the
// device was scripted to do.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.addUser("phone", "digest"); }

  // The phone's connect request to the device for one try.
  std::string phoneRequests(Sent& sent, int conn_try, bool udp, bool relayed = false, const std::string& connection = "",
                            int conn_dir = 0) {
    // Command 2 asks for a connection. An empty connection leaves the number to the server, whose
    // answer brings it; a number from an earlier answer makes this another try of the same
    // connection.
    Pairs pairs = phone_.common(2, "X", connection, conn_try, conn_dir);
    pairs.emplace_back("enc_types", "0-0");
    pairs.emplace_back("conn_type", udp ? "1" : "0");
    if (relayed) pairs.emplace_back("assist", "1");
    pairs.emplace_back("clientVersion", "3");
    phone_.request(sent, udp, pairs);
    // An answer without a number, as for a scripted connection error, gives "", so callers can
    // test the result for emptiness.
    auto number = sent.answer.find("connection");
    return number == sent.answer.end() ? std::string() : number->second;
  }

  // The phone's assist request on a socket joined to the relay.
  std::string assist(int fd, const std::string& connection, int conn_try, int conn_dir = 0) {
    // The request is built whole and sent at once because over UDP the relay reads it from a
    // single datagram. The same helper then serves both transports.
    const std::string text =
        raw::post("/assist/request", raw::form(phone_.common(52, "X", connection, conn_try, conn_dir)));
    raw::sendAll(fd, text);
    return raw::receive(fd, 3000);
  }

  // The order of these members matters: device_ and phone_ are initialised from server_, so it has
  // to be declared first. It is also destroyed last, after the phone that talks to it.
  PeernetControlDouble server_;
  PeernetDevice& device_ = server_.addDevice("X");
  Node phone_{server_.port(), "phone"};
};

// Each scripted answer as the requester sees it.
TEST_F(DeviceTest, ScriptedAnswersReachTheRequester) {
  struct Case {
    const char* name;
    PeernetAnswer answer;
    const char* text;
    int command;            // the line that follows, 0 none
    const char* key;        // its reason key
    bool numbered;          // the request's answer carries a number
  };
  const Case cases[] = {
      {"busy", PeernetAnswer::kBusy, "", 13, nullptr, true},
      {"reject", PeernetAnswer::kReject, "not now", 17, "reject_str", true},
      {"connect error", PeernetAnswer::kConnectError, "105", 18, "error_str", true},
      {"connection error", PeernetAnswer::kConnectionError, "1", 0, nullptr, false},
      {"silent", PeernetAnswer::kSilent, "", 0, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeernetDeviceRule rule;
    rule.answer = c.answer;
    rule.text = c.text;
    // Each rule serves one request. Without the limit the busy rule of the first case would go on
    // matching, and the later cases would never reach their own rule.
    rule.times = 1;
    device_.script(rule);
    Sent sent;
    const std::string connection = phoneRequests(sent, 1, true);
    // Only the connection error comes without a number: its text "1" is then in the answer itself,
    // as connection_error, and no line follows.
    EXPECT_EQ(c.numbered, !connection.empty());
    if (!c.numbered) {
      EXPECT_EQ(c.text, sent.answer["connection_error"]);
    }
    if (c.command != 0) {
      Form line = phone_.waitFor(c.command);
      EXPECT_EQ("phone", line["username"]);
      EXPECT_EQ("X", line["peer"]);
      EXPECT_EQ(connection, line["connection"]);
      EXPECT_EQ("1", line["conn_try"]);
      EXPECT_EQ("0", line["conn_dir"]);
      if (c.key) {
        EXPECT_EQ(c.text, line[c.key]);
      }
    }
    // Whatever arrived besides the expected line would show here; for the silent device and the
    // connection error that means any line at all. The message is evaluated only on failure, so
    // front() is not called on an empty list.
    std::vector<Form> rest = phone_.drain();
    EXPECT_TRUE(rest.empty()) << rest.front()["command"];
  }
  EXPECT_EQ(0, device_.linksUp());
}

TEST_F(DeviceTest, RulesServeTheirCountThenTheNextOne) {
  device_.replyBusy(2);
  std::string connection;
  for (int i = 0; i < 2; ++i) {
    Sent sent;
    // In the first pass connection is still empty and a new number is given; the second pass and
    // the third request below repeat that number, so all three are tries of one connection.
    connection = phoneRequests(sent, 2, false, false, connection);
    EXPECT_EQ(connection, phone_.waitFor(13)["connection"]);
  }
  Sent third;
  EXPECT_EQ(connection, phoneRequests(third, 2, false, false, connection));
  // The busy rule is used up after two requests, so the third gets the connection's details,
  // command 4, instead of 13.
  Form info = phone_.waitFor(4);
  EXPECT_EQ(connection, info["connection"]);
  EXPECT_EQ(device_.address(), info["ip"]);
  const auto events = device_.events();
  // The list must be long enough before it is indexed. Three requests come first, at 0 to 2, and
  // the accept is at 3: the two busy replies leave no event of their own.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ("request 2 0 TCP", events[0]);
  EXPECT_EQ("request 2 0 TCP", events[2]);
  EXPECT_EQ("accept 2 0 TCP", events[3]);
}

TEST_F(DeviceTest, RulesMatchTheKindOfTry) {
  device_.acceptOnlyRelayed();
  PeernetDeviceRule udp_busy;
  udp_busy.match.transport = 1;
  udp_busy.match.relayed = 0;
  udp_busy.answer = PeernetAnswer::kBusy;
  device_.script(udp_busy);  // never used: the first rule takes every unrelayed try
  PeernetDeviceRule try6;
  try6.match.conn_try = 6;
  try6.answer = PeernetAnswer::kReject;
  try6.text = "six";
  device_.script(try6);
  struct Case {
    int conn_try;
    bool udp, relayed;
    int command;  // first line after the request
  };
  // Tries 1 and 2 are unrelayed and stop at the first rule, which still leads to command 4; had
  // the busy rule taken try 1, it would have been 13. Try 6 is relayed, passes both and is
  // rejected with 17. Try 7 is relayed too but matches no rule scripted here, and is accepted.
  for (const Case& c : {Case{1, true, false, 4}, Case{2, false, false, 4}, Case{6, true, true, 17},
                        Case{7, false, true, 4}}) {
    SCOPED_TRACE(c.conn_try);
    Sent sent;
    ASSERT_FALSE(phoneRequests(sent, c.conn_try, c.udp, c.relayed).empty());
    Form line = phone_.waitFor(c.command);
    EXPECT_EQ(std::to_string(c.conn_try), line["conn_try"]);
  }
}

TEST_F(DeviceTest, TcpLinkToTheListeningDevice) {
  device_.setLink(PeernetLink::kEcho);
  Sent sent;
  const std::string connection = phoneRequests(sent, 2, false);
  Form info = phone_.waitFor(4);
  // Role 0 makes the phone the connecting end, so the test dials the announced address itself.
  EXPECT_EQ("0", info["role"]);
  EXPECT_EQ("127.0.0.2", info["ip"]);
  EXPECT_EQ("5.0.0.2", info["peer_ip"]);
  EXPECT_EQ("0", info["enc_type"]);
  const int link = raw::dial(SOCK_STREAM, info["ip"], std::stoi(info["port"]));
  ASSERT_GE(link, 0);
  ASSERT_TRUE(device_.waitForLinks(1, 3000));
  // The length has to be given, or the string would end at the zero after "hello". The 16 bytes
  // are 5 + 1 + 1 + 1 + 1 + 6 = 15 written ones and the literal's closing zero, so the echo is
  // checked with zero and high bytes in it.
  const std::string bytes("hello\0\xff\x01 device", 16);
  raw::sendAll(link, bytes);
  // TCP may hand the echo over in pieces, so the read goes on until the full count is there.
  EXPECT_EQ(bytes, raw::receiveExactly(link, bytes.size(), 3000));
  // connected: once the phone says so too, the phone hears it from the device.
  EXPECT_TRUE(phone_.waitFor(8, 200).empty());
  phone_.call(phone_.common(8, "X", connection, 2, 0));
  EXPECT_EQ(connection, phone_.waitFor(8)["connection"]);
  // the device goes: the phone hears disconnected and the link ends.
  device_.disconnect();
  EXPECT_EQ(connection, phone_.waitFor(10)["connection"]);
  EXPECT_EQ("", raw::receive(link, 3000));
  ::close(link);
}

TEST_F(DeviceTest, DeviceConnectsWhenTheRequesterAccepts) {
  // Role 1 turns the link round: the phone accepts and the device connects.
  server_.setRequesterRole(1);
  Sent sent;
  phoneRequests(sent, 2, false);
  Form info = phone_.waitFor(4);
  EXPECT_EQ("1", info["role"]);
  // The phone listens on its port + 1 only now: the device keeps trying.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The phone's listening port is the one after the port its request came from, so it can only be
  // known once the request was sent.
  sockaddr_in self = raw::to("127.0.0.1", sent.port + 1);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&self), sizeof self));
  ::listen(listener, 1);
  sockaddr_in from{};
  socklen_t length = sizeof from;
  // This accept has no time-out: it returns only because the device goes on trying after the
  // attempts made while nothing listened.
  const int link = ::accept(listener, reinterpret_cast<sockaddr*>(&from), &length);
  ASSERT_GE(link, 0);
  char from_text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &from.sin_addr, from_text, sizeof from_text);
  EXPECT_STREQ("127.0.0.2", from_text);
  EXPECT_EQ(info["port"], std::to_string(ntohs(from.sin_port)));  // from the port the server announced
  EXPECT_TRUE(device_.waitForLinks(1, 3000));
  ::close(link);
  ::close(listener);
}

TEST_F(DeviceTest, RefusedTcpLink) {
  device_.refuseDirectTcp();
  Sent sent;
  phoneRequests(sent, 2, false);
  Form info = phone_.waitFor(4);
  ASSERT_FALSE(info.empty());
  const int link = raw::dial(SOCK_STREAM, info["ip"], std::stoi(info["port"]));
  // The device accepts the request and announces a port as usual; the refusal is met only when the
  // phone connects. errno belongs to that dial, so no other system call may come between the two.
  EXPECT_LT(link, 0);
  EXPECT_EQ(ECONNREFUSED, errno);
  EXPECT_TRUE(device_.waitForEvent("link refused", 3000));
  EXPECT_EQ(0, device_.linksUp());
}

// UDP link without the relay, in both roles: the connecting end punches with
// three 0xFF bytes, then probes (0xFF 0xFF) go both ways.
TEST_F(DeviceTest, UdpProbesInBothRoles) {
  // With role 0 the phone connects and therefore punches; with role 1 the device does, and the
  // phone only answers its probe.
  for (int phone_role : {0, 1}) {
    SCOPED_TRACE(phone_role);
    server_.setRequesterRole(phone_role);
    device_.setLink(PeernetLink::kEcho);
    Sent sent;
    phoneRequests(sent, 1, true);
    Form info = phone_.waitFor(4);
    ASSERT_EQ(std::to_string(phone_role), info["role"]);
    EXPECT_EQ(std::to_string(sent.port), server_.linesSentTo("X").back()["port"]);  // "a0": its own port
    sockaddr_in device = raw::to(info["ip"], std::stoi(info["port"]));
    // Connecting the datagram socket sets its far end, so plain sends and receives do, and
    // datagrams from other addresses are dropped. It is the socket that made the request, so the
    // device hears from the port the server was told of.
    ASSERT_EQ(0, ::connect(sent.fd, reinterpret_cast<sockaddr*>(&device), sizeof device));
    if (phone_role == 0) {
      raw::sendAll(sent.fd, std::string("\xff\xff\xff", 3));
      EXPECT_TRUE(device_.waitForEvent("punched " + info["connection"], 3000));
      raw::sendAll(sent.fd, kProbe);
      EXPECT_EQ(kProbe, raw::receive(sent.fd, 3000));
    } else {
      // The order is part of the check: three bytes first, then the two-byte probe.
      EXPECT_EQ(std::string("\xff\xff\xff", 3), raw::receive(sent.fd, 3000));
      EXPECT_EQ(kProbe, raw::receive(sent.fd, 3000));
      raw::sendAll(sent.fd, kProbe);
    }
    // The count runs on over both rounds although the first link was closed: 0 + 1 = 1 link in the
    // first round, 1 + 1 = 2 in the second. The roles must stay in this order for the sum to fit.
    ASSERT_TRUE(device_.waitForLinks(phone_role + 1, 3000));
    raw::sendAll(sent.fd, "datagram");
    std::string echoed;
    for (int i = 0; i < 5 && echoed != "datagram"; ++i) echoed = raw::receive(sent.fd, 1000);  // late probes skipped
    EXPECT_EQ("datagram", echoed);
    device_.disconnect();
    // Taking the disconnect line here keeps it from being found in the next round.
    ASSERT_FALSE(phone_.waitFor(10).empty());
  }
}

TEST_F(DeviceTest, RelayedLinksInBothTransports) {
  device_.acceptOnlyRelayed();
  device_.setLink(PeernetLink::kEcho);
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp);
    Sent sent;
    const int conn_try = udp ? 4 : 5;
    const std::string connection = phoneRequests(sent, conn_try, udp, true);
    Form info = phone_.waitFor(4);
    ASSERT_EQ(server_.relay().address(), info["ip"]);
    // The link to the relay is a new socket, not the one the request went out on; the relay knows
    // it by the connection, try and direction in the assist request.
    const int link = raw::dial(udp ? SOCK_DGRAM : SOCK_STREAM, info["ip"], std::stoi(info["port"]));
    ASSERT_GE(link, 0);
    EXPECT_EQ("assist=1", assist(link, connection, conn_try));
    if (udp) {
      raw::sendAll(link, kProbe);  // the device (accepting) answers the first probe
      EXPECT_EQ(kProbe, raw::receive(link, 3000));
    }
    ASSERT_TRUE(device_.waitForLinks(udp ? 2 : 1, 3000));
    // 100000 bytes do not fit the relay's 16384-byte buffer: it needs at least 7 reads, so the
    // copying loop is exercised. The UDP text stays small, as it has to come back as one datagram.
    const std::string bytes = udp ? std::string("one datagram") : std::string(100000, 'r');
    raw::sendAll(link, bytes);
    EXPECT_TRUE(bytes == (udp ? raw::receive(link, 3000) : raw::receiveExactly(link, bytes.size(), 3000)));
    ::close(link);
  }
  // The relay counts TCP and UDP pairs in one number, one from each round.
  EXPECT_EQ(2, server_.relay().pairsJoined());
}

TEST_F(DeviceTest, ClosingLinkReportsConnectedThenDisconnected) {
  device_.setLink(PeernetLink::kClose);
  // The phone sends no command 8 of its own in this test, so the device's report has to be passed
  // on without waiting for it.
  server_.setConnectedWhenBoth(false);
  Sent sent;
  const std::string connection = phoneRequests(sent, 2, false);
  Form info = phone_.waitFor(4);
  const int link = raw::dial(SOCK_STREAM, info["ip"], std::stoi(info["port"]));
  ASSERT_GE(link, 0);
  EXPECT_EQ(connection, phone_.waitFor(8)["connection"]);
  EXPECT_EQ(connection, phone_.waitFor(10)["connection"]);
  EXPECT_EQ("", raw::receive(link, 3000));
  ::close(link);
}

TEST_F(DeviceTest, PhoneDisconnectClosesTheDevicesLink) {
  Sent sent;
  const std::string connection = phoneRequests(sent, 2, false);
  Form info = phone_.waitFor(4);
  const int link = raw::dial(SOCK_STREAM, info["ip"], std::stoi(info["port"]));
  ASSERT_TRUE(device_.waitForLinks(1, 3000));
  // 9 is the command with which the phone ends a connection; when the device ends one, the phone
  // hears 10.
  phone_.call(phone_.common(9, "X", connection, 2, 0));
  EXPECT_TRUE(device_.waitForEvent("closed " + connection, 3000));
  EXPECT_EQ("", raw::receive(link, 3000));
  ::close(link);
}

TEST_F(DeviceTest, DeviceOpensTowardsThePhone) {
  device_.setLink(PeernetLink::kEcho);
  // The arguments after the name are the try, the direction and the text that the phone finds in
  // app_data.
  const std::uint64_t connection = device_.open("phone", 2, 0, "from device");
  Form asked = phone_.waitFor(2);
  EXPECT_EQ("phone", asked["username"]);
  EXPECT_EQ("X", asked["peer"]);
  EXPECT_EQ(std::to_string(connection), asked["connection"]);
  EXPECT_EQ("2", asked["conn_try"]);
  EXPECT_EQ("0", asked["conn_type"]);
  EXPECT_EQ("from device", asked["app_data"]);
  Sent accept;
  // 19 accepts a request. It has to repeat the number, try and direction the device asked with, as
  // these tell which open is meant.
  phone_.request(accept, false, phone_.common(19, "X", asked["connection"], 2, 0));
  EXPECT_EQ(asked["connection"], accept.answer["connection"]);
  Form info = phone_.waitFor(4);
  EXPECT_EQ("1", info["role"]);  // the device asked, so it connects
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in self = raw::to("127.0.0.1", accept.port + 1);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&self), sizeof self));
  ::listen(listener, 1);
  const int link = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(link, 0);
  raw::sendAll(link, "ping");
  EXPECT_EQ("ping", raw::receiveExactly(link, 4, 3000));
  ::close(link);
  ::close(listener);
}

// Both ends open at once: the larger connection number wins at the device as
// the phone's own rule says; one connection results either way.
TEST_F(DeviceTest, SimultaneousOpensResolveToOneConnection) {
  // The device first: the phone's later request has the larger number and wins.
  {
    const std::uint64_t own = device_.open("phone", 2, 0);
    Sent sent;
    const std::string connection = phoneRequests(sent, 2, false);
    // Numbers grow with each new connection, so the later request has the larger one.
    ASSERT_GT(std::stoull(connection), own);
    Form info = phone_.waitFor(4);
    EXPECT_EQ(connection, info["connection"]);
    // The device's request was sent before the line taken above; waiting by command finds it all
    // the same.
    Form asked = phone_.waitFor(2);  // the device's request still reaches the phone, which ignores the smaller one
    EXPECT_EQ(std::to_string(own), asked["connection"]);
    Sent late;
    phone_.request(late, false, phone_.common(19, "X", asked["connection"], 2, 0));
    EXPECT_EQ("1", late.answer["connection_error"]);  // the device gave its own open up
    // Ends the winning connection, so that the next block starts without one between the two.
    phone_.call(phone_.common(9, "X", connection, 2, 0));
  }
  // The phone first: the device's later open has the larger number; the
  // phone's request gets no answer from the device and the phone takes the
  // device's.
  {
    Sent sent;
    const std::string connection = phoneRequests(sent, 2, false);
    ASSERT_FALSE(phone_.waitFor(4).empty());  // the device accepted it before opening itself
    // The device opens only after it accepted the phone's request, so its number is the larger one
    // and its open stands.
    const std::uint64_t own = device_.open("phone", 3, 0);
    EXPECT_GT(own, std::stoull(connection));
    Form asked = phone_.waitFor(2);
    Sent accept;
    phone_.request(accept, false, phone_.common(19, "X", asked["connection"], 3, 0));
    EXPECT_EQ(asked["connection"], accept.answer["connection"]);
    EXPECT_EQ(asked["connection"], phone_.waitFor(4)["connection"]);
  }
  // A request of the phone while a larger open of the device is pending: the
  // device ignores it; the phone only sees the device's request.
  {
    // The numbers are set by hand so that age and size disagree: the older open gets 900 and the
    // newer request 500. A device that went by arrival order would accept the request, and the
    // wait for command 4 would fail.
    server_.setNextConnection(900);
    const std::uint64_t own = device_.open("phone", 2, 0);
    server_.setNextConnection(500);
    Sent sent;
    ASSERT_EQ("500", phoneRequests(sent, 2, false));
    EXPECT_TRUE(phone_.waitFor(4, 300).empty());
    std::vector<Form> lines = phone_.drain();
    // One line in all: neither an accept nor a busy or reject reply came for 500, only the
    // device's own request.
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("2", lines[0]["command"]);
    EXPECT_EQ(std::to_string(own), lines[0]["connection"]);
  }
}

TEST_F(DeviceTest, ConnectErrorMakesTheDeviceAskForTheReverse) {
  device_.setReverseOnError(true);
  Sent sent;
  const std::string connection = phoneRequests(sent, 3, false);
  // The try has to be accepted first: the error sent below reports that this accepted try could
  // not connect.
  ASSERT_FALSE(phone_.waitFor(4).empty());
  Pairs error = phone_.common(18, "X", connection, 3, 0);
  error.emplace_back("error_str", "100");
  phone_.call(error);
  Form asked = phone_.waitFor(2);
  EXPECT_EQ(connection, asked["connection"]);
  EXPECT_EQ("3", asked["conn_try"]);
  // The reverse keeps the number and the try; only conn_dir goes from 0 to 1. The accept must
  // carry the 1 as well.
  EXPECT_EQ("1", asked["conn_dir"]);
  Sent accept;
  phone_.request(accept, false, phone_.common(19, "X", connection, 3, 1));
  EXPECT_EQ(connection, accept.answer["connection"]);
  Form info = phone_.waitFor(4);
  EXPECT_EQ("1", info["conn_dir"]);
  // The device now asks, so it connects and the phone accepts.
  EXPECT_EQ("1", info["role"]);
}

}  // namespace
}  // namespace halvio::test

namespace halvio::test {
namespace {

// A device's later try of its own connection, and the try log with both ends.
TEST_F(DeviceTest, DeviceRetriesItsConnectionAndTriesAreLogged) {
  const std::uint64_t connection = device_.open("phone", 2, 0);
  const std::string number = std::to_string(connection);
  ASSERT_EQ(number, phone_.waitFor(2)["connection"]);
  // Passing the number makes this a further try, so the same number comes back. The true marks the
  // try as relayed, which is why the phone is sent to the relay's address below.
  EXPECT_EQ(connection, device_.open("phone", 5, 0, "", true, connection));
  Form again = phone_.waitFor(2);
  EXPECT_EQ(number, again["connection"]);
  EXPECT_EQ("5", again["conn_try"]);
  Sent accept;
  phone_.request(accept, false, phone_.common(19, "X", number, 5, 0));
  EXPECT_EQ(number, accept.answer["connection"]);
  EXPECT_EQ(server_.relay().address(), phone_.waitFor(4)["ip"]);

  Sent request;
  const std::string other = phoneRequests(request, 1, true);
  // The details come once the device has accepted, so after this wait its accept is in the log and
  // the list below is complete.
  ASSERT_FALSE(phone_.waitFor(4).empty());

  struct Expect {
    const char* node;
    int command;
    std::string connection;
    int conn_try, transport;
    bool relayed;
  };
  // The phone's own request is logged as it was sent, with an empty connection, because the number
  // was given only in the answer. The device's accept in the last row already carries it.
  const Expect expected[] = {{"X", 2, number, 2, 0, false},    {"X", 2, number, 5, 0, true},
                             {"phone", 19, number, 5, 0, true}, {"phone", 2, "", 1, 1, false},
                             {"X", 19, other, 1, 1, false}};
  const auto tries = server_.tries();
  // The loop indexes expected by the same i, so the sizes must agree before it starts.
  ASSERT_EQ(5u, tries.size());
  for (std::size_t i = 0; i < tries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].node, tries[i].node);
    EXPECT_EQ(expected[i].command, tries[i].command);
    EXPECT_EQ(expected[i].connection, tries[i].connection);
    EXPECT_EQ(expected[i].conn_try, tries[i].conn_try);
    EXPECT_EQ(expected[i].relayed, tries[i].relayed);
    EXPECT_EQ(expected[i].transport, tries[i].transport);
  }
  // The filter ignores case: "x" finds the first, second and fifth rows of "X". The other two are
  // the phone's.
  EXPECT_EQ(3u, server_.tries("x").size());
  EXPECT_EQ(2u, server_.tries("phone").size());
}

}  // namespace
}  // namespace halvio::test
