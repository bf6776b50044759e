// The SMB client over the tunnel's stack, end to end: our user-space TCP/IP
// stack, the adapter, the router and a tap route to a real smbd at 5.1.2.3.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <fstream>

#include "p2p/adapter/fdshim.h"
#include "p2p/adapter/tunnel_stream.h"
#include "peers/smbd_server.h"
#include "peers/temp_dir.h"
#include "peers/tap_route.h"
#include "smb/connection_factory.h"
#include "smb/lwip_asio_connection.h"
#include "smb/smb_file.h"
#include "smb/smb_share.h"
#include "smb/srvsvc.h"
#include "support/netns.h"

namespace {

using namespace com_tobrant;
using halvio::test::SmbdOptions;
using halvio::test::SmbdServer;
using halvio::test::TapRoute;
using halvio::test::sameFiles;
using halvio::test::writeRandomFile;
namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

// The creator set in SetUp lasts beyond the fixture, so TearDown has to clear it or later tests
// would go on making tunnel connections.
class TunnelSmb : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    // The route comes first because smbd listens on the address it brings.
    tap_ = std::make_unique<TapRoute>();
    SmbdOptions options;
    options.address = tap_->peerAddress();
    options.extraShares.push_back({"Photos", {}, false, {}});
    smbd_ = std::make_unique<SmbdServer>(options);
    smbd_->start();
    // The SMBFile objects in the tests are given only a URL, so the choice of the tunnel is made
    // here.
    setConnectionCreator([](const std::string& url) { return makeConnection(url, Transport::Tunnel); });
    temp_ = fs::temp_directory_path() / fs::unique_path("tunnel-smb-%%%%%%%%");
    fs::create_directories(temp_);
  }
  // Takes things down in reverse: smbd stops while its address still exists, then the route goes,
  // then the files. The checks for null and for an empty path cover a SetUp that ended early, and
  // the error code keeps a failed removal from throwing.
  void TearDown() override {
    setConnectionCreator({});
    if (smbd_) smbd_->stop();
    smbd_.reset();
    tap_.reset();
    boost::system::error_code ec;
    if (!temp_.empty()) fs::remove_all(temp_, ec);
  }
  // The rest is appended without a separator and must bring its own slash: url("/folder") ends in
  // the share name followed by "/folder".
  std::string url(const std::string& rest = "") const {
    return "smb://" + smbd_->user() + ":" + smbd_->password() + "@" + smbd_->address() + "/" +
           smbd_->shareName() + rest;
  }
  std::string local(const std::string& name) const { return (temp_ / name).string(); }

  std::unique_ptr<TapRoute> tap_;
  std::unique_ptr<SmbdServer> smbd_;
  fs::path temp_;
};



TEST_F(TunnelSmb, ListsSharesAndFoldersOfSmbdBehindTheTapRoute) {
  std::vector<SMBShare> shares;
  SrvSvc(smbd_->address(), smbd_->user().c_str(), smbd_->password().c_str()).enumerateShares(shares);
  // Only type 0, a disk share, is kept; smbd also offers IPC$, which has another type.
  std::vector<std::string> disk;
  for (const SMBShare& share : shares)
    if (share.type() == 0) disk.push_back(share.name());
  // Upper case sorts first here: 'P' is 0x50 and 'd' is 0x64.
  EXPECT_EQ((std::vector<std::string>{"Photos", "data"}), disk);  // sorted byte-wise

  // Written straight into the share's directory on disk, so the listing is checked without relying
  // on the client's own writing.
  fs::create_directories(smbd_->sharePath() + "/folder");
  std::ofstream(smbd_->sharePath() + "/folder/a.txt") << "hello";
  std::ofstream(smbd_->sharePath() + "/top.txt") << "top";
  SMBFile root(url().c_str(), true);
  std::vector<std::shared_ptr<SMBFile>> listing;
  root.listFiles(listing, "*");
  std::vector<std::string> names;
  for (const auto& f : listing) names.push_back(fileNameFromPath(f->path()));
  // The exact comparison also shows that "." and ".." are left out of the listing.
  EXPECT_EQ((std::vector<std::string>{"folder", "top.txt"}), names);
  SMBFile folder(url("/folder").c_str(), true);
  // Emptied so that the count below is that of this folder alone.
  listing.clear();
  folder.listFiles(listing, "*");
  ASSERT_EQ(1u, listing.size());
  EXPECT_EQ("a.txt", fileNameFromPath(listing[0]->path()));
  EXPECT_GT(tap_->framesToPeer(), 0u);
  EXPECT_GT(tap_->framesFromPeer(), 0u);
}

TEST_F(TunnelSmb, A64MiBFileDownloadsAndUploadsByteIdentical) {
  // 64 shifted left by 20 is 67,108,864 bytes.
  constexpr std::uint64_t kSize = std::uint64_t{64} << 20;
  writeRandomFile(smbd_->sharePath() + "/down.bin", kSize, 11);
  SMBFile remote(url("/down.bin").c_str(), false);
  std::uint64_t downloaded = 0;
  // The comma expression stores the count and then returns true, so after the call the variable
  // holds the last progress reported, which must be the full size.
  remote.download(local("down.bin"), [&](std::uint64_t done, std::uint64_t) { return downloaded = done, true; });
  EXPECT_EQ(kSize, downloaded);
  EXPECT_TRUE(sameFiles(smbd_->sharePath() + "/down.bin", local("down.bin")));

  writeRandomFile(local("up.bin"), kSize, 12);
  SMBFile target(url("/up.bin").c_str(), false);
  std::uint64_t uploaded = 0;
  target.upload(local("up.bin"), false, [&](std::uint64_t done, std::uint64_t) { return uploaded = done, true; });
  EXPECT_EQ(kSize, uploaded);
  EXPECT_TRUE(sameFiles(local("up.bin"), smbd_->sharePath() + "/up.bin"));
}

TEST_F(TunnelSmb, TheConnectionsSocketIsAStackSocketOfTheSwitch) {
  LWIPAsioConnection connection(url());
  connection.connect();
  EXPECT_GE(connection.nativeHandle(), FDSHIM_OFFSET);
  // A tree id is given out when the share is connected, so this shows that connect went beyond the
  // TCP handshake and the login.
  EXPECT_NE(0, connection.tid());
  connection.disconnect();
  EXPECT_EQ(-1, connection.nativeHandle());
}

TEST_F(TunnelSmb, ASilentPeerMakesTheClientFailAtItsTimeOut) {
  // Nobody has this address: the handshake never completes.
  {
    LWIPAsioConnection connection("smb://u:p@5.1.2.99/data");
    connection.setIoTimeout(std::chrono::milliseconds(1000));
    // The clock covers connect alone. The limits below allow 100 ms less than the 1000 ms time-out
    // and leave ample room above it.
    const auto begin = Clock::now();
    try {
      connection.connect();
      ADD_FAILURE() << "connected";
    } catch (const boost::system::system_error& e) {
      // The message must begin with the step that failed: "connect" here, "read" for the peer
      // further down that completes the handshake but stays silent.
      EXPECT_EQ(0u, std::string(e.what()).rfind("connect", 0)) << e.what();
    }
    const auto took = Clock::now() - begin;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(10));
  }
  // A peer that accepts the connection and never answers: the negotiate
  // reply never comes.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  // A port of its own, since smbd already listens at this address on the standard one.
  at.sin_port = htons(4445);
  inet_pton(AF_INET, tap_->peerAddress().c_str(), &at.sin_addr);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at));
  // Nothing accepts, yet the client's connect succeeds: the kernel finishes handshakes for the
  // backlog by itself.
  ASSERT_EQ(0, ::listen(listener, 4));
  LWIPAsioConnection connection("smb://u:p@" + tap_->peerAddress() + ":4445/data");
  connection.setIoTimeout(std::chrono::milliseconds(1000));
  const auto begin = Clock::now();
  try {
    connection.connect();
    ADD_FAILURE() << "connected";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(0u, std::string(e.what()).rfind("read", 0)) << e.what();
  }
  const auto took = Clock::now() - begin;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(10));
  // No session was set up, so no user id was stored.
  EXPECT_EQ(0, connection.uid());
  EXPECT_EQ(-1, connection.nativeHandle());  // reset closed the socket
  ::close(listener);
}

TEST_F(TunnelSmb, SmbSessionsLeaveTheStacksSocketCount) {
  const int before = fdshim_stack_socket_count();
  for (int i = 0; i < 5; ++i) {
    LWIPAsioConnection connection(url());
    connection.connect();
    // Each session uses exactly one stack socket while it is open. The check after the loop would
    // show any that disconnect left behind.
    EXPECT_EQ(before + 1, fdshim_stack_socket_count());
    connection.disconnect();
  }
  EXPECT_EQ(before, fdshim_stack_socket_count());
}

TEST_F(TunnelSmb, AHostNameIsRefusedBeforeAnyConnect) {
  LWIPAsioConnection connection("smb://u:p@nas.local/data");
  // Taken after the connection object exists, so the comparison at the end measures connect alone.
  const int before = fdshim_stack_socket_count();
  try {
    connection.connect();
    ADD_FAILURE() << "connected";
  } catch (const boost::system::system_error& e) {
    // An invalid argument, not a time-out or a failed lookup: the name is turned down for its
    // form.
    EXPECT_EQ(boost::system::errc::invalid_argument, e.code().value()) << e.what();
  }
  EXPECT_EQ(before, fdshim_stack_socket_count());
}

}  // namespace
