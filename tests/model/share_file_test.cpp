// Shares and files: URLs of roots and children, credentials, the order of
// FileSet, media-server items and the guarded fields.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include "fakes/test_home.h"
#include "media/upnp_object.h"
#include "model/db/db_helper.h"
#include "model/device.h"
#include "model/file.h"
#include "model/file_set.h"
#include "model/model.h"
#include "model/share.h"

namespace {

using halvio::test::TestHome;

class ShareFileTest : public ::testing::Test {
 protected:
  void SetUp() override { device = makeDevice("dev1", "Attic"); }

  boost::shared_ptr<File> file(const char* name, bool folder) {
    return boost::make_shared<File>(device.get(), 7, 0, name, folder);
  }

  TestHome home;
  boost::shared_ptr<Device> device;
};

TEST_F(ShareFileTest, AStoredShareHasARootWithTheSharesUrl) {
  Share share(device.get(), 7, "Docs");
  const boost::shared_ptr<File>& root = share.root();
  ASSERT_TRUE(root);
  EXPECT_EQ(share.deviceId(), "dev1");
  EXPECT_EQ(share.id(), 7);
  EXPECT_EQ(root->shareId(), 7);
  EXPECT_EQ(root->parentId(), 0);
  EXPECT_EQ(root->id(), 0);
  EXPECT_EQ(root->name(), "");
  EXPECT_EQ(root->shareName(), "Docs");
  EXPECT_EQ(root->url(), "smb://dev1/Docs");
  EXPECT_EQ(share.url(), "smb://dev1/Docs");
  EXPECT_TRUE(root->isFolder());
  EXPECT_TRUE(share.accessTime().is_not_a_date_time());
}

TEST_F(ShareFileTest, AnEnumeratedShareGetsItsNameLater) {
  Share share(device.get());
  EXPECT_EQ(share.id(), 0);
  EXPECT_EQ(share.root()->shareId(), 0);
  EXPECT_EQ(share.root()->shareName(), "");
  EXPECT_EQ(share.root()->url(), "smb://dev1");
  share.setName("Docs");
  EXPECT_EQ(share.root()->url(), "smb://dev1/Docs");
  EXPECT_EQ(share.root()->shareName(), "Docs");
  share.setId(12);
  EXPECT_EQ(share.root()->shareId(), 12);
}

TEST_F(ShareFileTest, CredentialsAndNamesAreEncodedInTheUrl) {
  struct Row {
    const char* name;
    const char* user;
    const char* password;
    std::string url;
  };
  const Row rows[] = {
      {"Docs", "user1", nullptr, "smb://user1@dev1/Docs"},
      {"Docs", "user1", "p@ss:w/rd", "smb://user1:p%40ss%3Aw%2Frd@dev1/Docs"},
      {"Docs", nullptr, nullptr, "smb://dev1/Docs"},
      {"My Files", nullptr, nullptr, "smb://dev1/My%20Files"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    Share share(device.get(), 1, row.name);
    share.setCredentials(row.user, row.password);
    EXPECT_EQ(share.root()->url(), row.url);
    EXPECT_EQ(share.root()->shareName(), row.name);  // the name stays unencoded
    EXPECT_EQ(share.user(), row.user ? row.user : "");
    EXPECT_EQ(share.password(), row.password ? row.password : "");
  }
}

TEST_F(ShareFileTest, ChildUrlsFollowTheParent) {
  Share share(device.get(), 7, "Docs");
  boost::shared_ptr<File> child = file("a b", false);
  child->setParentUrl(share.root()->url());
  EXPECT_EQ(child->url(), "smb://dev1/Docs/a%20b");

  boost::shared_ptr<File> nested = file("x/y", true);
  nested->setParentUrl("smb://dev1/Docs/");
  EXPECT_EQ(nested->url(), "smb://dev1/Docs/x%2Fy");

  // A root copies its parent URL unchanged.
  share.root()->setParentUrl("smb://user@dev1/Docs");
  EXPECT_EQ(share.root()->url(), "smb://user@dev1/Docs");

  // Files made before new credentials keep their URL.
  share.setCredentials("u", "p");
  EXPECT_EQ(child->url(), "smb://dev1/Docs/a%20b");
}

TEST_F(ShareFileTest, ANewFileHasItsDefaults) {
  const boost::posix_time::ptime earliest(boost::gregorian::date(1400, 1, 1));
  boost::shared_ptr<File> folder = file("f", true);
  EXPECT_EQ(folder->attributes(), 0x10);
  EXPECT_TRUE(folder->isFolder());
  EXPECT_EQ(folder->size(), 0);
  EXPECT_EQ(folder->created(), earliest);
  EXPECT_EQ(folder->accessed(), earliest);
  EXPECT_EQ(folder->written(), earliest);
  EXPECT_EQ(folder->url(), "");
  EXPECT_FALSE(folder->upnpItem());
  EXPECT_EQ(folder->device(), device);
  EXPECT_EQ(folder->queue(), Model::taskQueueForDevice(*device));

  boost::shared_ptr<File> plain = file("p", false);
  EXPECT_EQ(plain->attributes(), 0);
  EXPECT_FALSE(plain->isFolder());
}

TEST_F(ShareFileTest, CompareByNamePutsFoldersFirstThenUnsignedBytes) {
  File::CompareByName less;
  struct Row {
    const char* a;
    bool aFolder;
    const char* b;
    bool bFolder;
  };
  // Each row: a goes strictly before b.
  const Row rows[] = {
      {"zeta", true, "alpha", false},
      {"Beta", false, "alpha", false},
      {"ab", false, "abc", false},
      {"Z", false, "\xC3\x84", false},  // "Ä" after "Z"
      {"a", false, "a\xC3\xA9", false},
      {"", true, "a", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " < " + row.b);
    EXPECT_TRUE(less(file(row.a, row.aFolder), file(row.b, row.bFolder)));
    EXPECT_FALSE(less(file(row.b, row.bFolder), file(row.a, row.aFolder)));
  }
  EXPECT_FALSE(less(file("same", false), file("same", false)));
}

TEST_F(ShareFileTest, AFileSetKeepsTheFirstOfEqualEntries) {
  FileSet set;
  boost::shared_ptr<File> first = file("name", false);
  EXPECT_TRUE(set.insert(first).second);
  EXPECT_FALSE(set.insert(file("name", false)).second);
  EXPECT_TRUE(set.insert(file("name", true)).second);
  EXPECT_TRUE(set.insert(file("\xC3\x84", false)).second);
  EXPECT_TRUE(set.insert(file("Z", false)).second);
  ASSERT_EQ(set.size(), 4u);
  std::vector<std::string> order;
  for (const auto& f : set) order.push_back((f->isFolder() ? "d:" : "f:") + f->name());
  EXPECT_EQ(order, (std::vector<std::string>{"d:name", "f:Z", "f:name", "f:\xC3\x84"}));
  EXPECT_EQ(*set.find(file("name", false)), first);
}

TEST_F(ShareFileTest, UpnpItemsAreDeepCopiesAndContainersBecomeItems) {
  boost::shared_ptr<File> f = file("clip.mp4", false);
  UPnP::Item item("64$1");
  item.title = "clip.mp4";
  item.type = UPnP::Item::VideoType;
  UPnP::Resource res;
  res.url = "http://192.0.2.1:8200/MediaItems/1.mp4";
  res.size = 1234;
  item.resources.push_back(res);
  f->setUpnpItem(item);
  item.resources[0].url = "changed";
  item.title = "changed";
  boost::shared_ptr<UPnP::Item> kept = f->upnpItem();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->title, "clip.mp4");
  EXPECT_EQ(kept->type, UPnP::Item::VideoType);
  ASSERT_EQ(kept->resources.size(), 1u);
  EXPECT_EQ(kept->resources[0].url, "http://192.0.2.1:8200/MediaItems/1.mp4");
  EXPECT_EQ(kept->resources[0].size, 1234);

  UPnP::Container folder("64");
  folder.title = "Videos";
  folder.childCount = 9;
  f->setUpnpItem(folder);
  boost::shared_ptr<UPnP::Item> replaced = f->upnpItem();
  EXPECT_EQ(replaced->type, UPnP::Item::ContainerType);
  EXPECT_EQ(dynamic_cast<UPnP::Container*>(replaced.get()), nullptr);
  EXPECT_EQ(kept->title, "clip.mp4");  // a reader's copy stays valid
}

TEST_F(ShareFileTest, GuardedFieldsCanBeReadWhileAWorkerWritesThem) {
  Share share(device.get(), 7, "Docs");
  boost::shared_ptr<File> root = share.root();
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    UPnP::Item item("1");
    for (int i = 0; i < 2000; ++i) {
      share.setCredentials(i % 2 ? "user" : nullptr, "pw");
      root->setUpnpItem(item);
      root->setAccessTime(boost::posix_time::ptime(boost::gregorian::date(2020, 1, 1 + i % 28)));
    }
    stop = true;
  });
  while (!stop) {
    const std::string url = root->url();
    ASSERT_TRUE(url == "smb://dev1/Docs" || url == "smb://user:pw@dev1/Docs") << url;
    (void)root->upnpItem();
    (void)root->accessTime();
  }
  worker.join();
}

// A listing waiting on the device's queue while a refresh drops the device
// (the screen still holds the folder): the task must still find the device
// it was asked for, not freed memory, and the device goes once the task is
// done.
TEST_F(ShareFileTest, AQueuedListingKeepsItsDeviceAlive) {
  int shareId = 0;
  {
    DbHelper db;
    db.saveDevices({device});
    boost::ptr_vector<Share> shares;
    shares.push_back(new Share(device.get(), 0, "Docs"));
    db.saveShares(device.get(), shares);
    shareId = shares[0].id();
    FileSet stored;
    boost::shared_ptr<File> child = file("a.txt", false);
    child->setShareId(shareId);
    child->setParentUrl("smb://dev1/Docs");
    stored.insert(child);
    db.saveFiles(device.get(), shareId, 0, "smb://dev1/Docs", stored);
  }
  boost::shared_ptr<File> root;
  {
    Share share(device.get(), shareId, "Docs");
    root = share.root();
  }

  // The first listing holds the queue until the device is gone.
  std::mutex mutex;
  std::condition_variable cond;
  bool open = false;
  bool secondDone = false;
  std::vector<std::string> listed;
  auto ignoreError = [](const com_tobrant::SMBError&) {};
  root->requestChildren(
      false,
      [&](bool, FileSet&, std::exception*) {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return open; });
      },
      ignoreError);
  root->requestChildren(
      false,
      [&](bool, FileSet& files, std::exception*) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& f : files) listed.push_back(f->name());
        secondDone = true;
        cond.notify_all();
      },
      ignoreError);

  boost::weak_ptr<Device> watch = device;
  device.reset();  // dropped by a refresh
  {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cond.notify_all();
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(20), [&] { return secondDone; }));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"a.txt"}));
  for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(watch.expired()) << "the listing kept its device for ever";
  root.reset();
}

}  // namespace
