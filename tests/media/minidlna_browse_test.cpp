// The media-server client against a real minidlna in the test's private
// network namespace, over a folder of two JPEGs, a subfolder and a WAV file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "media/content_directory_client.h"
#include "media/media_samples.h"
#include "peers/minidlna_server.h"
#include "support/netns.h"

namespace {

using halvio::test::makeJpeg;
using halvio::test::makeWav;

// Runs the client's control check, browse and download against a live server whose media folder
// the fixture fills before starting it. The folder tests reach their entries in two steps, from
// the root object "0" to its first container and on to that container's children, then pick
// entries by title with this helper, which returns null when nothing matches. The helpers return
// pointers into the list or item they are given, so that owner must outlive them. Expected sizes
// come from the generated file bytes the fixture keeps.
const UPnP::Item* findTitle(const UPnP::ItemList& list, const std::string& title) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& item) { return item->title == title; });
  return it == list.end() ? nullptr : it->get();
}

// Recognises a thumbnail by the JPEG_TN profile in protocolInfo, because an image lists several
// resources and the thumbnail has no fixed position. Returns the first match, which points into
// the item, or null.
const UPnP::Resource* thumbnailOf(const UPnP::Item& item) {
  for (const auto& res : item.resources) {
    if (res.protocolInfo.find("DLNA.ORG_PN=JPEG_TN") != std::string::npos) return &res;
  }
  return nullptr;
}

// Each test gets its own fixture object, and with it its own server and freshly written files, so
// a test may stop the server without affecting the next one.
class MinidlnaBrowse : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    halvio::test::writeFile(m_server.mediaDir() + "/a.jpg", m_bigJpeg);
    halvio::test::writeFile(m_server.mediaDir() + "/b.jpg", m_smallJpeg);
    // The subfolder must exist before tone.wav is written into it, and all files are in place
    // before start(), so the server finds them when it indexes. A failed ASSERT here ends SetUp
    // and keeps the test body from running.
    ASSERT_EQ(0, ::mkdir((m_server.mediaDir() + "/Sub").c_str(), 0755));
    halvio::test::writeFile(m_server.mediaDir() + "/Sub/tone.wav", m_wav);
    m_server.start();
  }

  // The children of the "Browse Folders" container: the media folder's entries.
  UPnP::ItemList folderEntries(UPnP::ContentDirectoryClient& client) {
    UPnP::Container root("0");
    UPnP::ItemList top;
    client.browse(m_server.controlUrl(), root, &top, 0, 0);
    // ASSERT macros return without a value and cannot be used in a function that returns a list,
    // hence this check followed by an explicit early return. Without it top[0] would be read from
    // an empty list.
    EXPECT_FALSE(top.empty());
    UPnP::ItemList entries;
    if (top.empty()) return entries;
    client.browse(m_server.controlUrl(), *top[0], &entries, 0, 0);
    return entries;
  }

  // At 200x150 this is 25 x 19 = 475 blocks of two bits, 119 bytes of scan data, and 259 bytes for
  // the whole file.
  const std::string m_bigJpeg = makeJpeg(200, 150);
  const std::string m_smallJpeg = makeJpeg(64, 48);
  // 1600 samples at 8000 Hz last 0.2 seconds and take 3200 bytes, 3244 with the 44-byte header.
  const std::string m_wav = makeWav(1600);
  halvio::test::MinidlnaServer m_server;
};

TEST_F(MinidlnaBrowse, ControlCheckFindsTheServerAndNotAClosedPort) {
  UPnP::ContentDirectoryClient client("127.0.0.1");
  EXPECT_TRUE(client.checkControlUrl(m_server.controlUrl()));
  // The same control address, this time already split into the full text, host with port, and
  // path; both forms must be accepted.
  EXPECT_TRUE(client.checkControlUrl(UPnP::ControlUrl{m_server.controlUrl(), "127.0.0.1:8200", "/ctl/ContentDir"}));
  EXPECT_FALSE(client.checkControlUrl("127.0.0.1:8201/ctl/ContentDir"));  // closed port
}

TEST_F(MinidlnaBrowse, RootHoldsFourContainersBrowseFoldersFirst) {
  UPnP::ContentDirectoryClient client("127.0.0.1");
  UPnP::Container root("0");
  UPnP::ItemList top;
  client.browse(m_server.controlUrl(), root, &top, 0, 0);
  EXPECT_FALSE(root.incomplete);  // its metadata came first
  EXPECT_EQ("0", root.id);
  ASSERT_EQ(4u, top.size()) << m_server.log();
  EXPECT_EQ("Browse Folders", top[0]->title);
  for (const auto& child : top) {
    EXPECT_EQ(UPnP::Item::ContainerType, child->type) << child->title;
    EXPECT_EQ("0", child->parentID) << child->title;
    auto* container = dynamic_cast<const UPnP::Container*>(child.get());
    ASSERT_NE(nullptr, container) << child->title;
    // A missing childCount attribute would read as -1, so this checks that the server sent a count
    // for each container.
    EXPECT_GE(container->childCount, 0) << child->title;
  }
  // The count covers direct children only: tone.wav lies inside Sub and does not add to it. The
  // reference cast would throw on a mismatch, but the loop has already checked the type.
  EXPECT_EQ(3, dynamic_cast<const UPnP::Container&>(*top[0]).childCount);  // Sub, a, b
}

TEST_F(MinidlnaBrowse, FolderItemsCarryTypesSizesAndThumbnails) {
  UPnP::ContentDirectoryClient client("127.0.0.1");
  const UPnP::ItemList entries = folderEntries(client);
  ASSERT_EQ(3u, entries.size()) << m_server.log();

  const UPnP::Item* sub = findTitle(entries, "Sub");
  ASSERT_NE(nullptr, sub);
  EXPECT_EQ(UPnP::Item::ContainerType, sub->type);
  EXPECT_EQ(1, dynamic_cast<const UPnP::Container&>(*sub).childCount);

  // Titles are the file names without their extension. Pairing them with pointers keeps the file
  // bytes from being copied.
  for (const auto& [title, bytes] : {std::make_pair("a", &m_bigJpeg), std::make_pair("b", &m_smallJpeg)}) {
    const UPnP::Item* image = findTitle(entries, title);
    ASSERT_NE(nullptr, image) << title;
    EXPECT_EQ(UPnP::Item::ImageType, image->type) << title;
    ASSERT_FALSE(image->resources.empty()) << title;
    // The first resource is the stored file itself, so its size must equal the bytes written, for
    // example 259 for a.jpg; the thumbnail is a further resource.
    EXPECT_EQ(std::int64_t(bytes->size()), image->resources[0].size) << title;
    EXPECT_NE(nullptr, thumbnailOf(*image)) << title;
  }
  EXPECT_EQ("200x150", findTitle(entries, "a")->resources[0].resolution);

  // Browsing fills in the object it is given, and the entries are const, so a separate copy is
  // passed. Copying into an Item drops the Container part; the id is enough to list the children.
  UPnP::Item subFolder(*sub);
  UPnP::ItemList tracks;
  client.browse(m_server.controlUrl(), subFolder, &tracks, 0, 0);
  ASSERT_EQ(1u, tracks.size());
  EXPECT_EQ("tone", tracks[0]->title);
  EXPECT_EQ(UPnP::Item::AudioType, tracks[0]->type);
  ASSERT_FALSE(tracks[0]->resources.empty());
  EXPECT_EQ(std::int64_t(m_wav.size()), tracks[0]->resources[0].size);
  EXPECT_FALSE(tracks[0]->resources[0].duration.empty());

  // Metadata of one object by its id alone.
  UPnP::Item track(tracks[0]->id);
  // A null list asks for the metadata alone. The object starts with just an id, so the title, type
  // and parent checked below must come from the reply.
  client.browse(m_server.controlUrl(), track, nullptr, 0, 0);
  EXPECT_FALSE(track.incomplete);
  EXPECT_EQ("tone", track.title);
  EXPECT_EQ(UPnP::Item::AudioType, track.type);
  EXPECT_EQ(sub->id, track.parentID);
}

TEST_F(MinidlnaBrowse, DownloadGoesToTheStoredAddressWhateverTheReplySaid) {
  UPnP::ContentDirectoryClient lister("127.0.0.1");
  const UPnP::ItemList entries = folderEntries(lister);
  const UPnP::Item* image = findTitle(entries, "a");
  ASSERT_NE(nullptr, image) << m_server.log();
  const UPnP::Resource* thumbnail = thumbnailOf(*image);
  ASSERT_NE(nullptr, thumbnail);

  // The same server through a second loopback address; the reply's host is
  // made one that nothing answers, so only a rewritten request can succeed.
  UPnP::ContentDirectoryClient client("127.0.0.2");
  // Takes the url by value because replace() edits it in place. If the host is absent the check
  // fails and the url is returned as it is, since replace() would throw at npos.
  auto elsewhere = [](std::string url) {
    const std::string host = "127.0.0.1";
    const std::size_t at = url.find(host);
    EXPECT_NE(std::string::npos, at) << url;
    return at == std::string::npos ? url : url.replace(at, host.size(), "192.0.2.1");
  };
  std::vector<char> bytes;
  client.download(elsewhere(thumbnail->url), bytes);
  // More than four bytes keeps the start and end markers from overlapping and makes the index
  // size() - 2 valid.
  ASSERT_GT(bytes.size(), 4u);
  EXPECT_EQ('\xFF', bytes[0]);
  EXPECT_EQ('\xD8', bytes[1]);
  EXPECT_EQ('\xFF', bytes[bytes.size() - 2]);
  EXPECT_EQ('\xD9', bytes.back());

  std::vector<char> original;
  client.download(elsewhere(image->resources[0].url), original);
  // The server makes the thumbnail, so only its JPEG markers can be checked above; the original is
  // known and is compared byte for byte.
  EXPECT_EQ(m_bigJpeg, std::string(original.begin(), original.end()));
}

TEST_F(MinidlnaBrowse, AnUnknownIdRaises) {
  UPnP::ContentDirectoryClient client("127.0.0.1");
  UPnP::Item missing("64$77");
  UPnP::ItemList children;
  // An id the server does not know raises an error instead of giving an empty list, so callers can
  // tell a missing folder from an empty one.
  EXPECT_THROW(client.browse(m_server.controlUrl(), missing, &children, 0, 0), http::http_error);
  EXPECT_TRUE(children.empty());
  EXPECT_THROW(client.browse(m_server.controlUrl(), missing, nullptr, 0, 0), http::http_error);
  EXPECT_TRUE(missing.incomplete);
}

}  // namespace

namespace {

TEST_F(MinidlnaBrowse, StopEndsTheServerByItsId) {
  // The id is saved before stop() because it is needed afterwards to ask the system about the
  // process.
  const int pid = m_server.pid();
  // kill() treats 0 and negative ids as process groups, so the probe below means something only
  // for a positive id.
  ASSERT_GT(pid, 0);
  m_server.stop();
  EXPECT_FALSE(m_server.running());
  // Signal 0 delivers nothing and only tests whether the process exists. One that had ended but
  // was not yet waited for would still count as existing.
  EXPECT_NE(0, ::kill(pid, 0));  // reaped: no such process any more
  UPnP::ContentDirectoryClient client("127.0.0.1");
  EXPECT_FALSE(client.checkControlUrl(m_server.controlUrl()));
  m_server.stop();  // idempotent
}

}  // namespace
