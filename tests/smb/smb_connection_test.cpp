// The connection's URL handling and transport checks that need no peer.
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include "fake_connection.h"
#include "smb/asio_connection.h"
#include "smb/connection_factory.h"
#include "smb/lwip_asio_connection.h"
#include "smb/netbios.h"
#include "smb/smb_error.h"

using namespace com_tobrant;
using halvio::test::FakeConnection;

namespace {

TEST(SMBConnectionUrl, TakesHostPortShareAndCredentials) {
  FakeConnection connection("smb://u:p@10.0.0.2/media");
  EXPECT_EQ(connection.host(), "10.0.0.2");
  EXPECT_EQ(connection.port(), 445);
  EXPECT_EQ(connection.share(), "media");
  EXPECT_EQ(connection.user(), L"u");
  EXPECT_EQ(connection.password(), L"p");
  EXPECT_EQ(connection.uid(), 0);
  EXPECT_EQ(connection.tid(), 0);
  EXPECT_EQ(connection.flags2, 0xC841);

  connection.setUrl("smb://WORKGROUP%5Calice:p%40ss%C3%A9@10.0.0.9:1445/my%20share");
  EXPECT_EQ(connection.user(), L"WORKGROUP\\alice");
  EXPECT_EQ(connection.password(), L"p@ss\u00e9");
  EXPECT_EQ(connection.share(), "my share");
}

TEST(SMBConnectionUrl, PortIsRead) {
  FakeConnection connection("smb://u:p@10.0.0.2:1445/media");
  EXPECT_EQ(connection.port(), 1445);
}

struct BadUrl {
  const char* name;
  const char* url;
  const char* error;
};

void PrintTo(const BadUrl& c, std::ostream* out) { *out << c.url; }

class SMBConnectionBadUrl : public ::testing::TestWithParam<BadUrl> {};

TEST_P(SMBConnectionBadUrl, IsAnSMBError) {
  try {
    FakeConnection connection(GetParam().url);
    FAIL() << "accepted";
  } catch (const SMBError& e) {
    EXPECT_EQ(e.code(), -1);
    EXPECT_STREQ(e.what(), GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(Urls, SMBConnectionBadUrl,
                         ::testing::Values(BadUrl{"http_scheme", "http://u:p@10.0.0.2/media", "Invalid protocol specified"},
                                           BadUrl{"no_share", "smb://u:p@10.0.0.2", "Invalid share"},
                                           BadUrl{"empty_share", "smb://u:p@10.0.0.2/", "Invalid share"},
                                           BadUrl{"no_host", "smb://u:p@/media", "Invalid host"},
                                           BadUrl{"port_not_a_number", "smb://u:p@10.0.0.2:abc/media", "Invalid port"},
                                           BadUrl{"port_too_long", "smb://u:p@10.0.0.2:99999999999/media", "Invalid port"},
                                           BadUrl{"port_zero", "smb://u:p@10.0.0.2:0/media", "Invalid port"},
                                           BadUrl{"port_above_65535", "smb://u:p@10.0.0.2:70000/media", "Invalid port"}),
                         [](const ::testing::TestParamInfo<BadUrl>& row) { return std::string(row.param.name); });

TEST(SMBConnectionUrl, SetUrlAsksForExtendedSecurityAgainAndClearsIds) {
  FakeConnection connection;
  connection.flags2 = 0x4041;
  connection.setIds(3, 4);
  connection.setUrl("smb://u:p@10.0.0.3/other");
  EXPECT_EQ(connection.flags2, 0x4841);
  EXPECT_EQ(connection.uid(), 0);
  EXPECT_EQ(connection.tid(), 0);
}

TEST(SMBConnectionDisconnect, WithoutIdsSendsNothingAndCloses) {
  FakeConnection connection;
  connection.disconnect();
  EXPECT_TRUE(connection.written.empty());
  EXPECT_EQ(connection.closes, 1);
}

TEST(AsioConnectionOpen, HostNamesAreNotResolved) {
  AsioConnection connection("smb://u:p@fileserver.local/media");
  try {
    connection.openSocket();
    FAIL() << "resolved";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::system::errc::invalid_argument);
  }
}

TEST(AsioConnectionOpen, RefusedConnectIsASystemErrorNamingConnect) {
  AsioConnection connection("smb://u:p@127.0.0.1:1/media");
  try {
    connection.connect();
    FAIL() << "connected";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("connect", 0), 0u) << e.what();
  }
}

TEST(ConnectionFactory, SystemTransportIsAsioAndTunnelIsLwipAsio) {
  auto connection = makeConnection("smb://u:p@10.0.0.2/media", Transport::System);
  EXPECT_NE(dynamic_cast<AsioConnection*>(connection.get()), nullptr);
  auto tunnel = makeConnection("smb://u:p@5.0.0.2/media", Transport::Tunnel);
  EXPECT_NE(dynamic_cast<LWIPAsioConnection*>(tunnel.get()), nullptr);
  EXPECT_THROW(makeConnection("http://x/y", Transport::System), SMBError);
}

}  // namespace

namespace {

// A peer's bytes handed out by a readExactly that fails (as a closed peer
// does) once they are used up.
struct ScriptedBytes {
  com_tobrant::Buffer bytes;
  std::size_t at = 0;
  void operator()(uint8_t* out, std::size_t n) {
    if (bytes.size() - at < n) throw std::runtime_error("read: the peer closed");
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n),
              out);
    at += n;
  }
};

com_tobrant::Buffer frameHeader(std::size_t length) {
  return {0x00, static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

}  // namespace

// A frame's announced length is not allocated before its bytes arrive: a
// peer announcing 120000 bytes and sending 100 costs far less than 120000.
TEST(NetBiosFrames, BufferGrowsWithWhatArrives) {
  ScriptedBytes peer{frameHeader(120000)};
  peer.bytes.resize(peer.bytes.size() + 100, 0xAB);
  com_tobrant::Buffer buffer;
  EXPECT_THROW(com_tobrant::readSessionMessage(std::ref(peer), buffer), std::runtime_error);
  EXPECT_LE(buffer.capacity(), 0x10000u);

  // The same frame sent whole arrives whole, and the buffer is reused.
  ScriptedBytes whole{frameHeader(120000)};
  for (std::size_t i = 0; i < 120000; ++i) whole.bytes.push_back(static_cast<uint8_t>(i % 253));
  com_tobrant::readSessionMessage(std::ref(whole), buffer);
  ASSERT_EQ(buffer.size(), 120000u);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), whole.bytes.begin() + 4));
  const auto* storage = buffer.data();
  ScriptedBytes small{frameHeader(3)};
  small.bytes.insert(small.bytes.end(), {1, 2, 3});
  com_tobrant::readSessionMessage(std::ref(small), buffer);
  EXPECT_EQ(buffer, (com_tobrant::Buffer{1, 2, 3}));
  EXPECT_EQ(buffer.data(), storage);
}

// Longer than any reply the client asks for (the largest read and its
// header): refused before a byte of the body is read.
TEST(NetBiosFrames, FrameLongerThanAnyReplyAskedForIsRefused) {
  for (std::size_t length : {std::size_t(0xFFFFFF), com_tobrant::netbios::kMaxReplyLength + 1}) {
    ScriptedBytes peer{frameHeader(length)};
    peer.bytes.resize(peer.bytes.size() + 16, 0);
    com_tobrant::Buffer buffer;
    try {
      com_tobrant::readSessionMessage(std::ref(peer), buffer);
      ADD_FAILURE() << length;
    } catch (const com_tobrant::SMBError& e) {
      EXPECT_EQ(e.code(), -1);
      EXPECT_STREQ(e.what(), "Invalid packet");
    }
    EXPECT_EQ(peer.at, 4u) << length;
    EXPECT_TRUE(buffer.empty());
  }
  ScriptedBytes largest{frameHeader(com_tobrant::netbios::kMaxReplyLength)};
  largest.bytes.resize(largest.bytes.size() + com_tobrant::netbios::kMaxReplyLength, 7);
  com_tobrant::Buffer buffer;
  com_tobrant::readSessionMessage(std::ref(largest), buffer);
  EXPECT_EQ(buffer.size(), com_tobrant::netbios::kMaxReplyLength);
}
