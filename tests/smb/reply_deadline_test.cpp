// A peer that keeps sending a little never keeps a request waiting past the
// deadline of its whole reply: keep-alives, oplock breaks, the reply one byte
// at a time, or a transaction's reply one message at a time fail the request
// at the deadline as silence does, over the system's sockets and over the
// tunnel's stack alike, with a time-out that names the peer. The scripted
// SMB1 double plays the peer (smbd never does this).
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <tuple>

#include "peers/tap_route.h"
#include "smb/connection_factory.h"
#include "smb/device_connection.h"
#include "smb/query_fs_information.h"
#include "smb/read.h"
#include "smb/request_window.h"
#include "smb_test_support.h"
#include "support/netns.h"

using namespace com_tobrant;
using halvio::test::byteByByte;
using halvio::test::connectScript;
using halvio::test::oplockBreak;
using halvio::test::Smb1Double;
using halvio::test::Smb1Step;
using halvio::test::TapRoute;
namespace smb1 = halvio::test::smb1;

namespace {

using DeadlineClock = std::chrono::steady_clock;

// The deadline the connections get instead of 15 s.
constexpr std::chrono::milliseconds kReplyDeadline{1000};
// The peer sends a piece every kTrickleGap, kTricklePieces in all (10 s),
// then closes: a request that waited for all of it would end with the
// peer's close long after the deadline, or not fail at all.
constexpr std::chrono::milliseconds kTrickleGap{250};
constexpr int kTricklePieces = 40;
// Far below the trickle's 10 s, far above the deadline: room for a loaded
// machine.
constexpr std::chrono::seconds kFailsBefore{6};

// How the request waits for its reply.
enum class Waiter { Exchange, Window, Transaction };

struct Trickle {
  const char* name;
  std::vector<smb1::Bytes> pieces;  // none: the peer stays silent
  Waiter waiter;
};

void PrintTo(const Trickle& t, std::ostream* out) { *out << t.name; }

// The reply to the READ_ANDX below, cut after kTricklePieces bytes.
std::vector<smb1::Bytes> replyByteByByte() {
  std::vector<smb1::Bytes> bytes = byteByByte(smb1::readReply(1, smb1::Bytes(200, 0x5A)));
  bytes.resize(kTricklePieces);
  return bytes;
}

// A QUERY_FS_INFORMATION reply of kTricklePieces data bytes, one per message.
std::vector<smb1::Bytes> transactionByMessages() {
  std::vector<smb1::Bytes> messages;
  for (int i = 0; i < kTricklePieces; ++i) {
    messages.push_back(smb1::trans2Reply(0, kTricklePieces, {}, 0, {static_cast<uint8_t>(i)}, static_cast<uint16_t>(i)));
  }
  return messages;
}

std::vector<Trickle> trickles() {
  return {
      {"KeepAlives", std::vector<smb1::Bytes>(kTricklePieces, smb1::keepAlive()), Waiter::Exchange},
      {"OplockBreaks", std::vector<smb1::Bytes>(kTricklePieces, oplockBreak()), Waiter::Exchange},
      {"OplockBreaksInAWindow", std::vector<smb1::Bytes>(kTricklePieces, oplockBreak()), Waiter::Window},
      {"OneByteAtATime", replyByteByByte(), Waiter::Exchange},
      {"TransactionOneMessageAtATime", transactionByMessages(), Waiter::Transaction},
      {"Silence", {}, Waiter::Exchange},
  };
}

// Sends the request the trickle answers and waits for its reply.
void request(SMBConnection& connection, Waiter waiter) {
  SMBReadRequest read(1);
  switch (waiter) {
    case Waiter::Exchange:
      read.send(connection);
      return;
    case Waiter::Window: {
      RequestWindow window(connection, 2);
      window.send(read);
      window.takeOldest();
      return;
    }
    case Waiter::Transaction:
      QueryFSInformation().send(connection);
      return;
  }
}

// The last step of the peer's script: after the request, the pieces with
// kTrickleGap before each, then the close (silence: it holds the line).
Smb1Step trickleAfter(uint8_t request, const std::vector<smb1::Bytes>& pieces) {
  Smb1Step step;
  step.expect = request;
  step.send = pieces;
  step.gap = kTrickleGap;
  step.then = pieces.empty() ? Smb1Step::Then::Stall : Smb1Step::Then::Close;
  return step;
}

// The request fails with a time-out naming the peer at about the deadline,
// and the connection, out of step with the peer, is dropped.
template <class Request>
void expectTimeOutAtTheDeadline(SMBConnection& connection, uint16_t port, Request request) {
  const auto begin = DeadlineClock::now();
  try {
    request();
    ADD_FAILURE() << "the request did not fail";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::timed_out) << e.what();
    const std::string peer = "read from " + connection.host() + ":" + std::to_string(port) + ": ";
    EXPECT_EQ(std::string(e.what()).rfind(peer, 0), 0u) << e.what();
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(DeadlineClock::now() - begin);
  EXPECT_GE(took.count(), (kReplyDeadline - std::chrono::milliseconds(100)).count());
  EXPECT_LT(took.count(), std::chrono::milliseconds(kFailsBefore).count());
  EXPECT_EQ(connection.uid(), 0);
  EXPECT_EQ(connection.tid(), 0);
}

class ReplyDeadlineTest : public ::testing::TestWithParam<std::tuple<Trickle, Transport>> {};

TEST_P(ReplyDeadlineTest, FailsTheRequestAtTheDeadlineNamingThePeer) {
  const Trickle& trickle = std::get<0>(GetParam());
  const Transport transport = std::get<1>(GetParam());
  std::unique_ptr<TapRoute> tap;
  if (transport == Transport::Tunnel) {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    tap = std::make_unique<TapRoute>();
  }
  std::vector<Smb1Step> script = connectScript();
  script.push_back(trickleAfter(trickle.waiter == Waiter::Transaction ? 0x32 : 0x2E, trickle.pieces));
  Smb1Double server(script, tap ? tap->peerAddress() : "127.0.0.1");
  std::unique_ptr<SMBConnection> connection = makeConnection(server.url(), transport);
  connection->setIoTimeout(kReplyDeadline);
  connection->connect();
  expectTimeOutAtTheDeadline(*connection, server.port(), [&] { request(*connection, trickle.waiter); });
}

INSTANTIATE_TEST_SUITE_P(Peers, ReplyDeadlineTest,
                         ::testing::Combine(::testing::ValuesIn(trickles()),
                                            ::testing::Values(Transport::System, Transport::Tunnel)),
                         [](const ::testing::TestParamInfo<ReplyDeadlineTest::ParamType>& p) {
                           return std::string(std::get<0>(p.param).name) +
                                  (std::get<1>(p.param) == Transport::System ? "OverTheSystem" : "OverTheTunnel");
                         });

// The application's connection hands each reply's deadline on to its
// transport, so oplock breaks read through it count against one deadline too.
TEST(ReplyDeadlineOfADevice, OplockBreaksCountAgainstOneDeadline) {
  std::vector<Smb1Step> script = connectScript();
  script.push_back(trickleAfter(0x2E, std::vector<smb1::Bytes>(kTricklePieces, oplockBreak())));
  Smb1Double server(script);
  DeviceConnection connection(server.url());  // no directory: the host is the address
  connection.setIoTimeout(kReplyDeadline);
  connection.connect();
  expectTimeOutAtTheDeadline(connection, server.port(), [&] { request(connection, Waiter::Exchange); });
}

// The time-out names the peer as it can be read back: an IPv6 address in
// brackets before its port, a limit below a second in tenths.
TEST(ReplyDeadlineError, NamesThePeerAndTheLimit) {
  struct Case {
    const char* host;
    int port;
    std::chrono::milliseconds limit;
    const char* text;
  };
  for (const Case& c : {Case{"10.0.0.2", 445, std::chrono::milliseconds(15000),
                             "read from 10.0.0.2:445: no whole reply within 15 s"},
                        Case{"fe80::1", 1445, std::chrono::milliseconds(800),
                             "read from [fe80::1]:1445: no whole reply within 0.8 s"}}) {
    try {
      throwReplyTimeout(c.host, c.port, c.limit);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), boost::asio::error::timed_out);
      EXPECT_EQ(std::string(e.what()).rfind(std::string(c.text) + ": ", 0), 0u) << e.what();
    }
  }
}

}  // namespace
