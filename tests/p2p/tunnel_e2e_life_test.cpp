// The life of a link over the whole tunnel: the media server and the
// device's HTTP side reached through it, the far-end node killed (the route
// goes, the owner hears the close, a later open works; a transfer through
// it ends with the close), an idle link closed by the alive handler, and a
// session stop during a transfer.
#include "p2p/tunnel_e2e_support.h"

#include <atomic>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "cloud/lwip_http_client.h"
#include "doubles/device_http/device_http_double.h"
#include "media/lwip_content_directory_client.h"
#include "media/media_samples.h"
#include "peers/minidlna_server.h"
#include "smb/lwip_asio_connection.h"
#include "smb/smb_file.h"

namespace halvio::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace com_tobrant;

// The owner's calls that begin with prefix and end with suffix.
int callsLike(const SessionOwner& owner, const std::string& prefix, const std::string& suffix) {
  int n = 0;
  for (const std::string& call : owner.calls())
    n += call.compare(0, prefix.size(), prefix) == 0 && call.size() >= suffix.size() &&
                 call.compare(call.size() - suffix.size(), suffix.size(), suffix) == 0
             ? 1
             : 0;
  return n;
}

// A transfer's own time-out, far longer than any wait of these tests: what
// ends a transfer here is the close or the stop, never a slow machine that
// met the time-out before the first MiB (a short one did, under load). A
// transfer that ended by its time-out instead would take this long.
constexpr std::chrono::seconds kTransferTimeout{120};
// How long the tests wait for the transfer's end after the close or the stop.
constexpr std::chrono::seconds kEndWait{30};

// Whether a transfer's failure is its own time-out's (the reader met no
// reply within its limit) rather than the lost link's.
bool isTimeOut(const std::string& error) { return error.find("within") != std::string::npos; }

// Stack connections that give up after ms of silence.
void useLwipIoTimeout(std::chrono::milliseconds ms) {
  setConnectionCreator([ms](const std::string& u) {
    auto connection = std::make_unique<LWIPAsioConnection>(u);
    connection->setIoTimeout(ms);
    return connection;
  });
}

// A download of a remote file into a local one on a thread of its own,
// through the tunnel; joined at the latest by the destructor.
class BackgroundDownload {
 public:
  BackgroundDownload(const std::string& remoteUrl, const std::string& localPath)
      : m_thread([this, remoteUrl, localPath] {
          auto remote = std::make_unique<SMBFile>(remoteUrl.c_str(), false);
          try {
            remote->download(localPath, [this](std::uint64_t done, std::uint64_t) { return progress = done, true; });
          } catch (const std::exception& e) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_error = e.what();
            failed = true;
          }
          ended = true;
          remote.reset();  // its log-off meets the lost link
        }) {}
  ~BackgroundDownload() { join(); }
  void join() {
    if (m_thread.joinable()) m_thread.join();
  }

  // Whether done bytes arrived; false as soon as the transfer ended short.
  bool reached(std::uint64_t done) const { return progress >= done; }
  bool waitFor(std::uint64_t done, int ms) {
    return waitUntil([&] { return reached(done) || ended; }, ms) && reached(done);
  }
  std::string error() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
  }

  std::atomic<std::uint64_t> progress{0};
  std::atomic<bool> ended{false};
  std::atomic<bool> failed{false};

 private:
  mutable std::mutex m_mutex;
  std::string m_error;
  std::thread m_thread;  // last: starts once the flags exist
};

TEST_F(TunnelE2E, MediaServerAndDeviceHttpThroughTheTunnel) {
  MinidlnaServer media;
  writeFile(media.mediaDir() + "/a.jpg", makeJpeg(200, 150));
  ASSERT_EQ(0, ::mkdir((media.mediaDir() + "/Sub").c_str(), 0755));
  media.start();
  DeviceHttpDouble::Options options;
  options.address = node_->tunnelAddress();
  options.serial = "SN-E2E";
  DeviceHttpDouble device(options);
  ASSERT_EQ(0, open(E2eLink::kDirectTcp));

  lwip_http::client client(1);
  client.request("http://" + node_->tunnelAddress() + ":10000/nasService.xml");
  ASSERT_EQ(200, client.response.readStatusCode());
  const std::vector<char>& body = client.response.readBody();
  EXPECT_NE(std::string::npos, std::string(body.begin(), body.end()).find("<serialNumber>SN-E2E</serialNumber>"));
  EXPECT_EQ(1u, device.descriptionRequests().size());

  UPnP::LWIPContentDirectoryClient browser(node_->tunnelAddress());
  const std::string control = media.controlUrl(node_->tunnelAddress());
  ASSERT_TRUE(browser.checkControlUrl(control)) << media.log();
  UPnP::Container root("0");
  UPnP::ItemList top;
  browser.browse(control, root, &top, 0, 0);
  ASSERT_FALSE(top.empty());
  EXPECT_EQ("Browse Folders", top[0]->title);
  UPnP::ItemList entries;
  browser.browse(control, *top[0], &entries, 0, 0);
  EXPECT_NE(entries.end(),
            std::find_if(entries.begin(), entries.end(), [](const auto& item) { return item->title == "a"; }));
  EXPECT_GT(node_->links().back().framesIn, 10u);
}

// A node that keeps the link alive faster than the phone's idle limit.
class TunnelE2EShortIdle : public TunnelE2E {
 protected:
  TunnelE2EShortIdle() { node_options_.keepAliveMs = 100; }
  void SetUp() override {
    TunnelE2E::SetUp();
    p2p_timings& t = p2p_timing();
    t.idle_unit_ms = 300;  // keep-alives after 300 ms of silence, closed after 900 ms
    t.idle_units = 3;
  }
};

// Killed, the node tells nobody: the phone's alive handler finds the link
// silent and closes it (origin 1), which removes the route.
TEST_F(TunnelE2EShortIdle, KilledNodeLosesItsRouteAndALaterOpenWorks) {
  startSmbd();
  for (E2eLink link : {E2eLink::kDirectTcp, E2eLink::kRelayedUdp}) {
    SCOPED_TRACE(linkName(link));
    owner_.clear();
    ASSERT_LE(0, open(link));
    ASSERT_EQ(1, routes());
    // Alive well past the idle limit while the node answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(1, routes());
    EXPECT_EQ(0, callsLike(owner_, "peer_closing", ""));
    {  // SMB works before; its objects log off while the link is up
      SMBFile before(url().c_str(), true);
      std::vector<std::shared_ptr<SMBFile>> listing;
      before.listFiles(listing, "*");
    }

    node_->stop();
    ASSERT_TRUE(waitUntil([&] { return callsLike(owner_, "peer_closed X ", " 1") == 1; }, 5000));
    EXPECT_EQ(1, callsLike(owner_, "peer_closing X ", " 1"));
    const std::vector<std::string> calls = owner_.calls();
    const auto closing = std::find_if(calls.begin(), calls.end(), [](const std::string& s) { return s.rfind("peer_closing", 0) == 0; });
    const auto closed = std::find_if(calls.begin(), calls.end(), [](const std::string& s) { return s.rfind("peer_closed", 0) == 0; });
    EXPECT_LT(closing - calls.begin(), closed - calls.begin());
    EXPECT_EQ(0, routes());
    char ip[16];
    EXPECT_EQ(-1, p2p_get_peer_ip(context_, kNode, ip, sizeof ip));
  }
  // The node answers again: a new link carries SMB.
  ASSERT_EQ(0, open(E2eLink::kDirectTcp));
  EXPECT_EQ(1, routes());
  std::ofstream(smbd_->sharePath() + "/after.txt") << "again";
  {
    SMBFile root(url().c_str(), true);
    std::vector<std::shared_ptr<SMBFile>> listing;
    root.listFiles(listing, "*");
    ASSERT_EQ(1u, listing.size());
    EXPECT_EQ("after.txt", fileNameFromPath(listing[0]->path()));
  }
  EXPECT_EQ(0, p2p_close(context_, kNode));
}

// The killed node's link is closed by the alive handler: a transfer that
// reads through it ends with the close, not at its own time-out, on either
// kind of link.
TEST_F(TunnelE2EShortIdle, AKilledNodeEndsATransferWhenItsLinkIsClosed) {
  startSmbd();
  writeRandomFile(smbd_->sharePath() + "/big.bin", std::uint64_t{64} << 20, 37);
  useLwipIoTimeout(kTransferTimeout);
  for (E2eLink link : {E2eLink::kDirectTcp, E2eLink::kRelayedUdp}) {
    SCOPED_TRACE(linkName(link));
    owner_.clear();
    ASSERT_LE(0, open(link));
    BackgroundDownload transfer(url("/big.bin"), local("big.bin"));
    const bool started = transfer.waitFor(std::uint64_t{1} << 20, 60000);
    node_->stop();
    const bool closed = waitUntil([&] { return callsLike(owner_, "peer_closed X ", " 1") == 1; }, 20000);
    const bool done = waitUntil([&] { return transfer.ended.load(); }, static_cast<int>(kEndWait.count() * 1000));
    transfer.join();
    ASSERT_TRUE(started) << transfer.progress << " bytes, ended " << transfer.ended << ": " << transfer.error();
    ASSERT_TRUE(closed);
    EXPECT_TRUE(done) << "not within " << kEndWait.count() << " s of the close";
    EXPECT_TRUE(transfer.failed);
    EXPECT_FALSE(isTimeOut(transfer.error())) << transfer.error();
    EXPECT_EQ(0, routes());
  }
}

// Idle links: the alive handler closes a link on which nothing arrives for
// the idle limit, and leaves one alone whose far end sends keep-alives.
TEST_F(TunnelE2EShortIdle, TheAliveHandlerClosesOnlyASilentLink) {
  struct Case {
    const char* name;
    int node_keepalive_ms;
    bool closed;
  };
  const Case cases[] = {{"keeps alive", 100, false}, {"silent", 60000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p2p_close(context_, kNode);  // the previous case's link
    node_->setKeepAliveMs(c.node_keepalive_ms);
    owner_.clear();
    ASSERT_EQ(0, open(E2eLink::kDirectTcp));
    const auto begin = Clock::now();
    const bool closed = waitUntil([&] { return callsLike(owner_, "peer_closed X ", " 1") > 0; }, 2500);
    EXPECT_EQ(c.closed, closed);
    if (c.closed) {
      // Not before the limit (3 x 300 ms), not much after it.
      EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(800));
      EXPECT_EQ(0, routes());
      EXPECT_TRUE(node_->waitForLinksInService(0, 3000));
      EXPECT_GE(node_->links().back().keepAlivesIn, 1u);  // the phone kept sending its own
    } else {
      EXPECT_EQ(1, routes());
      EXPECT_GE(node_->links().back().keepAlivesOut, 10u);
    }
  }
}

// A stop ends a transfer through the tunnel with the stop, not at the
// transfer's own time-out.
TEST_F(TunnelE2E, StopDuringATransferEndsIt) {
  startSmbd();
  writeRandomFile(smbd_->sharePath() + "/big.bin", std::uint64_t{256} << 20, 31);
  ASSERT_EQ(0, open(E2eLink::kDirectTcp));
  useLwipIoTimeout(kTransferTimeout);
  BackgroundDownload transfer(url("/big.bin"), local("big.bin"));
  ASSERT_TRUE(transfer.waitFor(std::uint64_t{2} << 20, 60000))
      << transfer.progress << " bytes, ended " << transfer.ended << ": " << transfer.error();
  p2p_stop(context_);
  const bool done = waitUntil([&] { return transfer.ended.load(); }, static_cast<int>(kEndWait.count() * 1000));
  transfer.join();
  EXPECT_TRUE(done) << "not within " << kEndWait.count() << " s of the stop";
  EXPECT_FALSE(isTimeOut(transfer.error())) << transfer.error();
  EXPECT_TRUE(transfer.failed);
  EXPECT_LT(transfer.progress.load(), std::uint64_t{256} << 20);
  EXPECT_EQ(0, routes());
}

}  // namespace
}  // namespace halvio::test
