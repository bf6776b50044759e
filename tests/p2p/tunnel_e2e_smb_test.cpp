// SMB over the whole tunnel, each cipher in turn over a direct TCP link and
// a relayed UDP link to the far-end node double: share list, folder listing,
// a download and an upload byte-identical (64 MiB with the running AES
// cipher on TCP and AES CFB on UDP, 4 MiB with the others: the two AES
// ciphers keep the long runs cheap, and the running one is the cipher a lost
// or reordered frame would break).
#include "p2p/tunnel_e2e_support.h"

#include <chrono>
#include <iostream>

#include "smb/smb_file.h"
#include "smb/smb_share.h"
#include "smb/srvsvc.h"

namespace halvio::test {
namespace {

using namespace com_tobrant;

struct E2eCipherCase {
  const char* name;
  E2eLink link;
  const char* offer;  // what the node offers ("enc_types")
  int cipher;         // the cipher the link must run with
  std::uint64_t mib;  // size of the download and the upload
};

class TunnelE2ESmb : public TunnelE2E, public ::testing::WithParamInterface<E2eCipherCase> {};

TEST_P(TunnelE2ESmb, SharesListingAndTransfersByteIdentical) {
  const E2eCipherCase& c = GetParam();
  startSmbd();
  node_->device().setEncTypes(c.offer);
  // A UDP try that wants encryption and agrees on no cipher is ended (no
  // user data in plain): a plain UDP link is one this end asks no cipher for.
  if (c.link == E2eLink::kRelayedUdp && c.cipher == 0) p2p_set_ctx_param_int(context_, "encryption", 0);
  p2p_conn_info info{};
  ASSERT_EQ(c.link == E2eLink::kDirectTcp ? 0 : 1, open(c.link, &info)) << linkName(c.link);
  EXPECT_EQ(c.link == E2eLink::kDirectTcp ? 0 : 1, info.conn_type);
  EXPECT_EQ(c.cipher, info.enc_type);
  EXPECT_STREQ("5.1.2.3", info.peer_ip);
  EXPECT_EQ(1, routes());
  ASSERT_EQ(1, node_->linksInService());
  const PeernetNodeLink link = node_->links().back();
  EXPECT_EQ(c.cipher, link.cipher);
  EXPECT_EQ(c.cipher != 0, link.encrypted);
  EXPECT_EQ(kUser, link.hello.username);
  EXPECT_EQ(c.cipher != 0, !link.hello.enc_key.empty());
  EXPECT_EQ(17u, link.hello.peer_mac.size());  // the phone's adapter MAC

  {  // the SMB objects end (and log off) while the link is up
    std::vector<SMBShare> shares;
    SrvSvc(smbd_->address(), smbd_->user().c_str(), smbd_->password().c_str()).enumerateShares(shares);
    std::vector<std::string> disk;
    for (const SMBShare& share : shares)
      if (share.type() == 0) disk.push_back(share.name());
    EXPECT_EQ((std::vector<std::string>{"Photos", "data"}), disk);

    boost::filesystem::create_directories(smbd_->sharePath() + "/folder");
    std::ofstream(smbd_->sharePath() + "/folder/a.txt") << "hello";
    SMBFile root(url().c_str(), true);
    std::vector<std::shared_ptr<SMBFile>> listing;
    root.listFiles(listing, "*");
    std::vector<std::string> names;
    for (const auto& f : listing) names.push_back(fileNameFromPath(f->path()));
    EXPECT_EQ(std::vector<std::string>{"folder"}, names);

    const std::uint64_t size = c.mib << 20;
    writeRandomFile(smbd_->sharePath() + "/down.bin", size, 21);
    SMBFile remote(url("/down.bin").c_str(), false);
    std::uint64_t downloaded = 0;
    remote.download(local("down.bin"), [&](std::uint64_t done, std::uint64_t) { return downloaded = done, true; });
    EXPECT_EQ(size, downloaded);
    EXPECT_TRUE(sameFiles(smbd_->sharePath() + "/down.bin", local("down.bin")));

    writeRandomFile(local("up.bin"), size, 22);
    SMBFile target(url("/up.bin").c_str(), false);
    std::uint64_t uploaded = 0;
    target.upload(local("up.bin"), false, [&](std::uint64_t done, std::uint64_t) { return uploaded = done, true; });
    EXPECT_EQ(size, uploaded);
    EXPECT_TRUE(sameFiles(local("up.bin"), smbd_->sharePath() + "/up.bin"));

    // Every frame went through the node, none was dropped as undecryptable.
    const PeernetNodeLink after = node_->links().back();
    EXPECT_GT(after.framesIn, size / 1500);
    EXPECT_GT(after.framesOut, size / 1500);
    EXPECT_EQ(0u, after.dropped);
  }
  EXPECT_EQ(0, p2p_close(context_, kNode));
  EXPECT_EQ(0, routes());
  EXPECT_TRUE(node_->waitForLinksInService(0, 3000));
}

INSTANTIATE_TEST_SUITE_P(
    Ciphers, TunnelE2ESmb,
    ::testing::Values(E2eCipherCase{"TcpPlain", E2eLink::kDirectTcp, "0-0", 0, 4},
                      E2eCipherCase{"TcpDesBlocks1", E2eLink::kDirectTcp, "1-1", 1, 4},
                      E2eCipherCase{"TcpAesRunning2_64MiB", E2eLink::kDirectTcp, "2-1", 2, 64},
                      E2eCipherCase{"TcpAesCfb3", E2eLink::kDirectTcp, "3-1", 3, 4},
                      E2eCipherCase{"TcpDesCfb4", E2eLink::kDirectTcp, "4-1", 4, 4},
                      E2eCipherCase{"UdpPlain", E2eLink::kRelayedUdp, "0-0", 0, 4},
                      E2eCipherCase{"UdpDesBlocks1", E2eLink::kRelayedUdp, "1-1", 1, 4},
                      E2eCipherCase{"UdpAesCfb3_64MiB", E2eLink::kRelayedUdp, "3-1", 3, 64},
                      E2eCipherCase{"UdpDesCfb4", E2eLink::kRelayedUdp, "4-1", 4, 4}),
    [](const ::testing::TestParamInfo<E2eCipherCase>& p) { return std::string(p.param.name); });

// The running cipher is never offered on UDP (a lost datagram would part
// the two ends for good). A node that wants only it agrees on no cipher for
// the UDP tries: those end at once, and the open goes on to the TCP try,
// where the running cipher is offered: the link is encrypted, and never plain.
TEST_F(TunnelE2E, OnlyTheRunningCipherOfferedEndsOnAnEncryptedTcpLink) {
  startSmbd();
  node_->device().setEncTypes("2-1");
  p2p_conn_info info{};
  ASSERT_EQ(1, open(E2eLink::kRelayedUdp, &info));  // tries 4 and 6 (UDP), then 7 (TCP), all relayed
  EXPECT_EQ(0, info.conn_type) << "TCP";
  EXPECT_EQ(2, info.enc_type);
  EXPECT_EQ(7, info.conn_try);
  ASSERT_EQ(1, node_->linksInService());
  for (const PeernetNodeLink& link : node_->links()) {
    if (!link.inService) continue;  // the ends of the UDP tries never carried data
    EXPECT_EQ(2, link.cipher);
    EXPECT_TRUE(link.encrypted);
  }
  // The UDP tries told the server why they ended, and left out the reverse.
  std::vector<std::string> errors;
  for (const PeernetRequest& request : server_.requests())
    if (request.command() == 18) errors.push_back(request.field("conn_try") + ":" + request.field("error_str"));
  EXPECT_EQ((std::vector<std::string>{"4:139", "6:139"}), errors);
  for (const auto& entry : server_.tries(kUser)) EXPECT_EQ(0, entry.conn_dir) << "try " << entry.conn_try;
  {
    std::vector<SMBShare> shares;
    SrvSvc(smbd_->address(), smbd_->user().c_str(), smbd_->password().c_str()).enumerateShares(shares);
    EXPECT_FALSE(shares.empty());
  }
  EXPECT_EQ(0, p2p_close(context_, kNode));
}

// A far end that does not support a try answers with its own connect
// request at the try it can take (direction 1, address and port "-1") and a
// connect error 51. The open leaves its try at once and goes on there: no
// wait for a connect command that never comes, no reverse run, no try in
// between.
TEST_F(TunnelE2E, AFarEndThatDoesNotSupportATryMovesTheOpenOnAtOnce) {
  PeernetDeviceRule unsupported;
  unsupported.match.conn_try = 4;
  unsupported.answer = PeernetAnswer::kUnsupportedTry;
  unsupported.text = "7";
  unsupported.times = 1;
  node_->device().script(unsupported);
  p2p_conn_info info{};
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(1, open(E2eLink::kRelayedUdp, &info));  // tries 4, 6 and 7 are open to it
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  EXPECT_EQ(7, info.conn_try);
  EXPECT_EQ(0, info.conn_type) << "TCP";
  std::vector<int> tries;
  for (const auto& entry : server_.tries(kUser)) tries.push_back(entry.conn_try * 10 + entry.conn_dir);
  EXPECT_EQ((std::vector<int>{40, 70}), tries) << "try, direction";
  std::vector<std::string> errors;
  for (const PeernetRequest& request : server_.requests())
    if (request.command() == 18) errors.push_back(request.field("conn_try") + ":" + request.field("error_str"));
  EXPECT_EQ((std::vector<std::string>{"4:151"}), errors) << "the try ended on the far end's request";
  std::cout << "  from the first request to the link on try 7: " << took.count() << " ms\n";
  EXPECT_EQ(0, p2p_close(context_, kNode));
}

}  // namespace
}  // namespace halvio::test
