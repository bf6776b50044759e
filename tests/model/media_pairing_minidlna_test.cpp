// Folder listings of a device that runs a media server: a real minidlna and a
// real smbd serve the same folder, and the listing pairs the children with
// the server's objects, or lists without them when the server is gone.
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "device_connect_bed.h"
#include "doubles/cloud/scripted_http_server.h"
#include "media/media_samples.h"
#include "media/upnp_object.h"
#include "model/device.h"
#include "model/device_impl.h"
#include "model/file.h"
#include "model/file_cache.h"
#include "model/media_server_client.h"
#include "model/model.h"
#include "model/share.h"
#include "peers/minidlna_server.h"
#include "peers/smbd_server.h"
#include "smb/smb_error.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

using Bed = OnlineDeviceBed;
using FilePtr = boost::shared_ptr<File>;

struct Answer {
  bool called = false;
  bool smbError = false;
  bool online = false;
  std::string error;
  std::vector<FilePtr> files;

  FilePtr named(const std::string& name) const {
    for (const auto& f : files) {
      if (f->name() == name) return f;
    }
    return FilePtr();
  }
};

// The folder's children, over SMB or (online false) as the database keeps them.
Answer listChildren(const FilePtr& folder, bool online) {
  std::mutex mutex;
  std::condition_variable done;
  Answer answer;
  folder->requestChildren(
      online,
      [&](bool answeredOnline, FileSet& children, std::exception* failure) {
        std::lock_guard<std::mutex> lock(mutex);
        answer.online = answeredOnline;
        answer.files.assign(children.begin(), children.end());
        if (failure) answer.error = failure->what();
        answer.called = true;
        done.notify_all();
      },
      [&](const com_tobrant::SMBError& e) {
        std::lock_guard<std::mutex> lock(mutex);
        answer.error = e.what();
        answer.smbError = answer.called = true;
        done.notify_all();
      });
  std::unique_lock<std::mutex> lock(mutex);
  done.wait_for(lock, std::chrono::seconds(20), [&] { return answer.called; });
  return answer;
}

Answer listOnline(const FilePtr& folder) { return listChildren(folder, true); }
Answer listStored(const FilePtr& folder) { return listChildren(folder, false); }

class MediaPairingMinidlnaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    const std::string data = m_media.mediaDir() + "/data";
    ASSERT_EQ(0, ::mkdir(data.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((data + "/Album").c_str(), 0755));
    writeFile(data + "/pic.jpg", m_jpeg);
    writeFile(data + "/notes.txt", "not media");
    writeFile(data + "/Album/tone.wav", m_wav);
    addFiles(data);
    m_media.start();

    SmbdOptions options = Bed::smbdOptions(SmbdShare{"data", data, false, {}});
    m_smbd.reset(new SmbdServer(options));
    m_smbd->start();
  }

  // More files of the share, written before the servers start.
  virtual void addFiles(const std::string& /*data*/) {}

  // The root of "data" on the signed-in device, connected by the share
  // request; beforeShares runs on the device right before it.
  FilePtr dataRoot(const std::function<void(Device&)>& beforeShares = {}) {
    m_device = m_bed.signIn()->findDevice(Bed::kDeviceId);
    if (!m_device) return FilePtr();
    if (beforeShares) beforeShares(*m_device);
    { LockedShares refresh = m_device->shares(true); }
    waitUntil([&] { return m_device->lockShare("data").second != nullptr && !m_device->isRefreshing(); });
    LockedShare share = m_device->lockShare("data");
    return share.second ? share->root() : FilePtr();
  }
  // The same, once the check of the device's media server has ended.
  FilePtr checkedDataRoot() {
    FilePtr root = dataRoot();
    if (m_device) m_device->awaitMediaServerCheck(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    return root;
  }

  const std::string m_jpeg = makeJpeg(64, 48);
  const std::string m_wav = makeWav(1600);
  MinidlnaServer m_media;
  std::unique_ptr<SmbdServer> m_smbd;
  Bed m_bed;
  boost::shared_ptr<Device> m_device;
};

TEST_F(MediaPairingMinidlnaTest, ChildrenGetTheServersObjects) {
  FilePtr root = checkedDataRoot();
  ASSERT_TRUE(root) << m_smbd->log();
  ASSERT_TRUE(m_device->hasMediaServer()) << m_media.log();
  EXPECT_FALSE(root->upnpItem());

  Answer top = listOnline(root);
  ASSERT_TRUE(top.called);
  EXPECT_FALSE(top.smbError);
  EXPECT_EQ("", top.error);
  ASSERT_EQ(3u, top.files.size());

  // The share root keeps the server's folder of the share.
  boost::shared_ptr<UPnP::Item> rootItem = root->upnpItem();
  ASSERT_TRUE(rootItem);
  EXPECT_EQ("data", rootItem->title);
  EXPECT_TRUE(rootItem->isContainer());

  boost::shared_ptr<UPnP::Item> album = top.named("Album")->upnpItem();
  ASSERT_TRUE(album);
  EXPECT_TRUE(album->isContainer());
  EXPECT_EQ("Album", album->title);

  boost::shared_ptr<UPnP::Item> pic = top.named("pic.jpg")->upnpItem();
  ASSERT_TRUE(pic);
  EXPECT_EQ("pic", pic->title);
  EXPECT_EQ(UPnP::Item::ImageType, pic->type);
  ASSERT_FALSE(pic->resources.empty());
  EXPECT_EQ(static_cast<std::int64_t>(m_jpeg.size()), pic->resources[0].size);

  EXPECT_FALSE(top.named("notes.txt")->upnpItem());

  // A paired folder lists its own children against its container.
  Answer inner = listOnline(top.named("Album"));
  ASSERT_EQ(1u, inner.files.size());
  boost::shared_ptr<UPnP::Item> tone = inner.files[0]->upnpItem();
  ASSERT_TRUE(tone);
  EXPECT_EQ("tone", tone->title);
  EXPECT_EQ(UPnP::Item::AudioType, tone->type);
}

TEST_F(MediaPairingMinidlnaTest, AServerThatIsGoneLeavesTheListingWithoutItems) {
  FilePtr root = checkedDataRoot();
  ASSERT_TRUE(root) << m_smbd->log();
  ASSERT_TRUE(m_device->hasMediaServer()) << m_media.log();
  m_media.stop();

  Answer top = listOnline(root);
  ASSERT_TRUE(top.called);
  EXPECT_FALSE(top.smbError);
  EXPECT_TRUE(top.online);
  EXPECT_EQ("", top.error);
  ASSERT_EQ(3u, top.files.size());
  for (const auto& f : top.files) {
    EXPECT_FALSE(f->upnpItem()) << f->name();
    EXPECT_NE(0, f->id()) << f->name();  // stored all the same
  }
  EXPECT_FALSE(root->accessTime().is_not_a_date_time());
  EXPECT_EQ("the media server at 127.0.0.2:8200: connect: Connection refused", root->pairingError());
}

// A media server that answers the Browse a byte a second, or never, holds the
// listing for the pairing's budget at most: the SMB listing arrives without
// items, stored, and the folder says which server failed and how. A server
// that used the whole budget is then left alone: the next listing sends it
// nothing and names it. Once it answers a pairing again (here: the next
// connect's check finds it back), a listing pairs and clears it.
TEST_F(MediaPairingMinidlnaTest, ASlowServerCostsThePairingNotTheListing) {
  MediaExchangeLimit limit(std::chrono::seconds(2));
  FilePtr root = checkedDataRoot();
  ASSERT_TRUE(root) << m_smbd->log();
  ASSERT_TRUE(m_device->hasMediaServer()) << m_media.log();
  m_media.stop();
  ScriptedReply trickled;
  trickled.bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n";
  trickled.trickled = std::string(600, ' ');
  ScriptedReply silent;
  silent.silent = true;
  for (const auto& c : {std::make_pair("a byte a second", trickled), std::make_pair("silent", silent)}) {
    SCOPED_TRACE(c.first);
    const ScriptedReply reply = c.second;
    ScriptedHttpServer::Options where;
    where.address = Bed::kDeviceAddress;
    where.port = 8200;
    ScriptedHttpServer slow(where, [reply](const HttpRequestRecord&) { return reply; });
    m_device->impl().mediaServerAnswered();  // as found: the last case's back-off ended
    Answer top = listOnline(root);
    ASSERT_TRUE(top.called);
    EXPECT_FALSE(top.smbError);
    EXPECT_EQ("", top.error);
    ASSERT_EQ(3u, top.files.size());
    for (const auto& f : top.files) {
      EXPECT_FALSE(f->upnpItem()) << f->name();
      EXPECT_NE(0, f->id()) << f->name();
    }
    EXPECT_EQ("the media server at 127.0.0.2:8200 did not answer within 2 s", root->pairingError());
    EXPECT_GE(slow.requests().size(), 1u);
    EXPECT_EQ(Device::MediaServer::NotAnswering, m_device->mediaServer());
    const std::size_t asked = slow.requests().size();
    Answer waiting = listOnline(root);
    ASSERT_EQ(3u, waiting.files.size());
    EXPECT_EQ(asked, slow.requests().size()) << "asked again within its back-off";
    EXPECT_EQ("the media server at 127.0.0.2:8200 did not answer within 2 s", root->pairingError());
  }
  m_media.start();
  ASSERT_TRUE(m_device->disconnect(true));
  ASSERT_TRUE(m_device->connect(true));
  ASSERT_EQ(Device::MediaServer::Found,
            m_device->awaitMediaServerCheck(std::chrono::steady_clock::now() + std::chrono::seconds(30)))
      << m_media.log();
  Answer again = listOnline(root);
  ASSERT_EQ(3u, again.files.size());
  EXPECT_TRUE(again.named("pic.jpg")->upnpItem());
  EXPECT_EQ("", root->pairingError());
}

// A media server that hangs (minidlna stopped with SIGSTOP) holds neither
// the device's connect nor a listing: the share list and the folder's
// listing come from SMB while its check still waits for an answer, the
// folder saying that the server was still being checked. Once the server
// answers the check, a listing pairs again.
TEST_F(MediaPairingMinidlnaTest, AFrozenServerHoldsNeitherTheConnectNorTheListing) {
  m_media.freeze();
  // The share list arrives while the check waits (its limit is 15 s).
  std::mutex mutex;
  std::condition_variable received;
  std::vector<Device::MediaServer> atShares;
  boost::signals2::scoped_connection onShares;
  FilePtr root = dataRoot([&](Device& device) {
    onShares = device.sharesReceived.connect([&](Device& d, const boost::ptr_vector<Share>&) {
      std::lock_guard<std::mutex> lock(mutex);
      atShares.push_back(d.mediaServer());
      received.notify_all();
    });
  });
  ASSERT_TRUE(root) << m_smbd->log();
  {
    std::unique_lock<std::mutex> lock(mutex);
    received.wait_for(lock, std::chrono::seconds(20), [&] { return !atShares.empty(); });
    EXPECT_EQ(atShares, std::vector<Device::MediaServer>{Device::MediaServer::Checking});
  }
  onShares.disconnect();
  EXPECT_EQ(Device::MediaServer::Checking, m_device->mediaServer());
  Answer top = listOnline(root);
  ASSERT_TRUE(top.called);
  EXPECT_EQ("", top.error);
  ASSERT_EQ(3u, top.files.size());
  for (const auto& f : top.files) EXPECT_FALSE(f->upnpItem()) << f->name();
  EXPECT_EQ("the media server of Home NAS was still being checked", root->pairingError());

  m_media.thaw();
  ASSERT_EQ(Device::MediaServer::Found,
            m_device->awaitMediaServerCheck(std::chrono::steady_clock::now() + std::chrono::seconds(30)))
      << m_media.log();
  Answer again = listOnline(root);
  ASSERT_EQ(3u, again.files.size());
  EXPECT_TRUE(again.named("pic.jpg")->upnpItem());
  EXPECT_EQ("", root->pairingError());
}

// A check that got no answer within the exchange's limit names the server,
// and every listing until the next connect says so.
TEST_F(MediaPairingMinidlnaTest, AServerThatDidNotAnswerItsCheckIsNamedByTheListing) {
  MediaExchangeLimit limit(std::chrono::seconds(2));
  m_media.freeze();
  FilePtr root = checkedDataRoot();
  ASSERT_TRUE(root) << m_smbd->log();
  ASSERT_EQ(Device::MediaServer::NotAnswering, m_device->mediaServer());
  Answer top = listOnline(root);
  ASSERT_EQ(3u, top.files.size());
  EXPECT_EQ("the media server at 127.0.0.2:8200 did not answer within 2 s", root->pairingError());
  m_media.thaw();
}

// A picture's thumbnail is found offline: the listing that paired it
// stores the cache key the thumbnail loader keeps it under, the stored
// listing hands it back, and a listing the server could not pair keeps it.
class StoredThumbnailKeys : public MediaPairingMinidlnaTest {
 protected:
  void addFiles(const std::string& data) override { writeFile(data + "/view.jpg", makeJpeg(200, 150)); }
};

TEST_F(StoredThumbnailKeys, APairedPicturesKeyIsStoredAndOutlivesAPairingThatFailed) {
  FilePtr root = checkedDataRoot();
  ASSERT_TRUE(root) << m_smbd->log();
  ASSERT_TRUE(m_device->hasMediaServer()) << m_media.log();
  Answer live = listOnline(root);
  ASSERT_EQ(4u, live.files.size());
  ASSERT_TRUE(live.named("view.jpg")->upnpItem());
  const std::string thumbnail = live.named("view.jpg")->upnpItem()->thumbnailUrl();
  ASSERT_NE("", thumbnail) << "minidlna gave the picture no thumbnail";
  const std::string key = FileCache::thumbnailUrl(m_device->id(), thumbnail);
  EXPECT_EQ(key, live.named("view.jpg")->thumbnailKey());
  for (const char* none : {"Album", "notes.txt"}) EXPECT_EQ("", live.named(none)->thumbnailKey()) << none;

  for (const bool serverGone : {false, true}) {
    SCOPED_TRACE(serverGone ? "after a listing the server failed" : "after the paired listing");
    Answer stored = listStored(root);
    ASSERT_EQ(4u, stored.files.size());
    EXPECT_FALSE(stored.named("view.jpg")->upnpItem());
    EXPECT_EQ(key, stored.named("view.jpg")->thumbnailKey());
    EXPECT_EQ("", stored.named("notes.txt")->thumbnailKey());
    if (serverGone) break;
    m_media.stop();
    Answer unpaired = listOnline(root);
    ASSERT_EQ(4u, unpaired.files.size());
    EXPECT_NE("", root->pairingError());
    EXPECT_FALSE(unpaired.named("view.jpg")->upnpItem());
    EXPECT_EQ(key, unpaired.named("view.jpg")->thumbnailKey());
  }
}

}  // namespace
}  // namespace halvio::test
