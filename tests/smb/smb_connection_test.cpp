// The connection's URL handling and transport checks that need no peer.
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include "fake_connection.h"
#include "smb/asio_connection.h"
#include "smb/connection_factory.h"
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

TEST(ConnectionFactory, SystemTransportIsAsioAndTunnelIsNotYetAvailable) {
  auto connection = makeConnection("smb://u:p@10.0.0.2/media", Transport::System);
  EXPECT_NE(dynamic_cast<AsioConnection*>(connection.get()), nullptr);
  EXPECT_THROW(makeConnection("smb://u:p@5.0.0.2/media", Transport::Tunnel), SMBError);
  EXPECT_THROW(makeConnection("http://x/y", Transport::System), SMBError);
}

}  // namespace
