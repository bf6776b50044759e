// A transfer's replies and a connection given up. With idle replies (what a
// download sets) a reply may take as long as its bytes keep coming and fails
// only when nothing has come for the limit; abort() from another thread ends
// the exchange in flight at once, even from a peer that has stopped
// answering, and every later connect of the connection fails at once. Over
// the system's sockets, the tunnel's stack and the application's connection
// alike; the scripted SMB1 double plays the peer.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "peers/tap_route.h"
#include "smb/connection_factory.h"
#include "smb/device_connection.h"
#include "smb/link_kind.h"
#include "smb/read.h"
#include "smb_test_support.h"
#include "support/netns.h"

using namespace com_tobrant;
using halvio::test::Link;
using halvio::test::linkName;
using halvio::test::connectScript;
using halvio::test::Smb1Double;
using halvio::test::Smb1Step;
using halvio::test::TapRoute;
namespace smb1 = halvio::test::smb1;

namespace {

using Clock = std::chrono::steady_clock;

// The limit the connections get instead of 15 s.
constexpr std::chrono::milliseconds kLimit{1000};
// A reply of kDataBytes in kPieces pieces kGap apart: 2.4 s in all, more
// than twice the limit, with no gap as long as it.
constexpr std::size_t kDataBytes = 2000;
constexpr std::size_t kPieces = 8;
constexpr std::chrono::milliseconds kGap{300};


// The peer of one case: the tunnel's route when it needs one, the double on
// it, and a connection to the double over link, connected.
struct Peer {
  std::unique_ptr<TapRoute> tap;
  std::unique_ptr<Smb1Double> server;
  std::unique_ptr<SMBConnection> connection;

  Peer(Link link, const Smb1Step& last) {
    if (link == Link::Tunnel) tap = std::make_unique<TapRoute>();
    std::vector<Smb1Step> script = connectScript();
    script.push_back(last);
    server = std::make_unique<Smb1Double>(script, tap ? tap->peerAddress() : "127.0.0.1");
    if (link == Link::Device) {
      connection = std::make_unique<DeviceConnection>(server->url());  // no directory: the host is the address
    } else {
      connection = makeConnection(server->url(), link == Link::Tunnel ? Transport::Tunnel : Transport::System);
    }
  }
};

// The READ_ANDX reply cut into kPieces pieces.
std::vector<smb1::Bytes> slowReply() {
  const smb1::Bytes reply = smb1::readReply(1, smb1::Bytes(kDataBytes, 0x5A));
  std::vector<smb1::Bytes> pieces;
  const std::size_t size = (reply.size() + kPieces - 1) / kPieces;
  for (std::size_t at = 0; at < reply.size(); at += size)
    pieces.emplace_back(reply.begin() + at, reply.begin() + std::min(reply.size(), at + size));
  return pieces;
}

Smb1Step answerRead(const std::vector<smb1::Bytes>& pieces) {
  Smb1Step step;
  step.expect = 0x2E;  // READ_ANDX
  step.send = pieces;
  step.gap = kGap;
  step.then = Smb1Step::Then::Stall;  // holds the line, answering nothing more
  return step;
}

class TransferReplyTest : public ::testing::TestWithParam<Link> {};

TEST_P(TransferReplyTest, AReplyThatKeepsComingOutlastsTheLimitOnlyWhenIdle) {
  if (GetParam() == Link::Tunnel) {
    HALVIO_REQUIRE_PRIVATE_NETWORK();  // the tunnel's route
  }
  struct Case {
    const char* name;
    bool idle;
    bool pieces;  // false: the peer stays silent
    const char* timeOutText;  // nullptr: the reply arrives whole
  };
  const Case cases[] = {
      {"a whole reply's limit", false, true, ": no whole reply within 1 s"},
      {"idle, bytes keep coming", true, true, nullptr},
      {"idle, silence", true, false, ": nothing came for 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(GetParam(), answerRead(c.pieces ? slowReply() : std::vector<smb1::Bytes>()));
    peer.connection->setIoTimeout(kLimit);
    peer.connection->setIdleReplies(c.idle);
    peer.connection->connect();
    SMBReadRequest read(1);
    read.setCount(kDataBytes);
    const auto begin = Clock::now();
    try {
      read.send(*peer.connection);
      EXPECT_EQ(c.timeOutText, nullptr) << "the reply arrived";
      EXPECT_EQ(read.reply().data.size(), kDataBytes);
    } catch (const boost::system::system_error& e) {
      ASSERT_NE(c.timeOutText, nullptr) << e.what();
      EXPECT_EQ(e.code(), boost::asio::error::timed_out) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.timeOutText), std::string::npos) << e.what();
      // At the limit, not at the end of the pieces (room for a loaded machine).
      EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(2300));
    }
  }
}

TEST_P(TransferReplyTest, AbortEndsTheExchangeInFlightAndEveryLaterConnect) {
  if (GetParam() == Link::Tunnel) {
    HALVIO_REQUIRE_PRIVATE_NETWORK();  // the tunnel's route
  }
  Peer peer(GetParam(), answerRead({}));  // a peer that stopped answering
  peer.connection->connect();             // the reply limit stays at 15 s
  std::thread giveUp([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    peer.connection->abort();
  });
  const auto begin = Clock::now();
  try {
    SMBReadRequest(1).send(*peer.connection);
    ADD_FAILURE() << "the read did not fail";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::system::errc::operation_canceled) << e.what();
  }
  giveUp.join();
  // Far below the 15 s the reply would wait for (room for a loaded machine).
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5));
  EXPECT_EQ(peer.connection->tid(), 0);  // reset: its socket is closed
  try {
    peer.connection->connect();
    ADD_FAILURE() << "a connect after the abort worked";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::system::errc::operation_canceled) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Links, TransferReplyTest, ::testing::Values(Link::System, Link::Tunnel, Link::Device),
                         [](const ::testing::TestParamInfo<Link>& p) { return std::string(linkName(p.param)); });

}  // namespace
