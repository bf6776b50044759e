// A device's share list: asked of the device's real smbd (NT1) through the
// device connection (DCE/RPC, the RAP fallback, one guest pass), stored, and
// read back from the database offline; the queueing of share requests and
// the share holders.
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/ptr_container/ptr_vector.hpp>

#include "device_connect_bed.h"
#include "fakes/fake_device_connector.h"
#include "model/db/db_helper.h"
#include "model/device.h"
#include "model/device_impl.h"
#include "model/model.h"
#include "model/share.h"
#include "peers/smbd_server.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

using Bed = OnlineDeviceBed;

std::vector<std::string> namesOf(const boost::ptr_vector<Share>& shares) {
  std::vector<std::string> names;
  for (const Share& share : shares) names.push_back(share.name());
  return names;
}

// Counts the share-request signals of one device.
struct ShareSignals {
  explicit ShareSignals(Device& device)
      : requested(device.sharesRequested.connect([this](Device&) { ++requestedCount; })),
        received(device.sharesReceived.connect([this](Device&, const boost::ptr_vector<Share>& list) {
          receivedNames = namesOf(list);  // readable: announced under the device mutex
          ++receivedCount;
        })) {}
  std::atomic<int> requestedCount{0};
  std::atomic<int> receivedCount{0};
  std::vector<std::string> receivedNames;  // written before receivedCount
  boost::signals2::scoped_connection requested;
  boost::signals2::scoped_connection received;
};

// One way the device's smbd answers a share-list request.
struct Scenario {
  const char* name;
  bool rpcHelpers;          // false: srvsvc fails, RAP answers
  const char* smbPassword;  // not the account's: the device's own user is refused
  bool guestMapped;         // false: "map to guest = Never" refuses the guest pass too
  bool listed;
};

class DeviceSharesTest : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    const Scenario& s = GetParam();
    SmbdOptions options;
    options.address = Bed::kDeviceAddress;
    options.user = Bed::kSmbUser;
    options.password = s.smbPassword;
    options.rpcHelpersOnDemand = s.rpcHelpers;
    options.share = SmbdShare{"photos", {}, false, {"comment = Family photos"}};
    options.extraShares = {SmbdShare{"data", {}, false, {}}, SmbdShare{"backup$", {}, false, {}}};
    if (!s.guestMapped) options.globalLines = {"map to guest = Never"};
    m_smbd.reset(new SmbdServer(options));
    m_smbd->start();
  }

  std::unique_ptr<SmbdServer> m_smbd;
  Bed m_bed;
};

TEST_P(DeviceSharesTest, ListsStoresAndReadsBackTheShares) {
  const Scenario& s = GetParam();
  Model* model = m_bed.signIn();
  ASSERT_EQ(Model::State::Online, model->state());
  boost::shared_ptr<Device> device = model->findDevice(Bed::kDeviceId);
  ASSERT_TRUE(device);
  ShareSignals signals(*device);

  // The request ends with the list announced (or, refused, with nothing):
  // wait for what the checks below read, not only for the end of the task,
  // which clears its flag before it announces the list.
  const int announcements = s.listed ? 1 : 0;
  { LockedShares refresh = device->shares(true); }
  ASSERT_TRUE(waitUntil([&] {
    return signals.requestedCount == 1 && !device->isRefreshing() && signals.receivedCount == announcements;
  })) << "requested " << signals.requestedCount << ", announced " << signals.receivedCount << "\n"
      << m_smbd->log();
  EXPECT_FALSE(device->isRefreshing());

  // The request connected the device on the way, over the LAN.
  EXPECT_EQ(Device::Connected, device->state());
  EXPECT_EQ(Device::Lan, device->connectionType());

  if (!s.listed) {
    EXPECT_EQ(0, signals.receivedCount.load());
    EXPECT_TRUE(device->shares(false)->empty());
    // The refusal is kept for the caller to show.
    EXPECT_EQ("Logon failure", device->sharesError());
    return;
  }
  EXPECT_EQ("", device->sharesError());
  const std::vector<std::string> expected{"data", "photos"};  // sorted, "backup$" and IPC$ hidden
  ASSERT_EQ(1, signals.receivedCount.load()) << m_smbd->log();
  EXPECT_EQ(expected, signals.receivedNames);
  {
    LockedShares shares = device->shares(false);
    EXPECT_EQ(expected, namesOf(*shares));
    EXPECT_EQ("Family photos", (*shares)[1].comment());
    EXPECT_EQ("smb://dev-a/photos", (*shares)[1].url());
  }
  {
    DbHelper db;
    boost::ptr_vector<Share> stored;
    db.getShares(device.get(), stored);
    EXPECT_EQ(expected, namesOf(stored));
  }

  // Listed again: a stored share keeps its row and the credentials stored
  // for it (share settings), and the list is announced again.
  int photosId = 0;
  {
    LockedShare photos = device->lockShare("photos");
    ASSERT_NE(nullptr, photos.second);
    photosId = photos->id();
    EXPECT_NE(0, photosId);
    photos->setCredentials("viewer", "viewer-pw");
    DbHelper db;
    db.updateShare(*photos);
  }
  { LockedShares refresh = device->shares(true); }
  ASSERT_TRUE(waitUntil([&] {
    return signals.requestedCount == 2 && !device->isRefreshing() && signals.receivedCount == 2;
  })) << "requested " << signals.requestedCount << ", announced " << signals.receivedCount;
  {
    LockedShare photos = device->lockShare("photos");
    ASSERT_NE(nullptr, photos.second);
    EXPECT_EQ(photosId, photos->id());
    EXPECT_EQ("viewer", photos->user());
    EXPECT_EQ("viewer-pw", photos->password());
  }

  // Offline: a new Model reads the device and its shares from the database.
  device.reset();
  Model::destroyInstance();
  boost::shared_ptr<Device> offline = Model::instance()->findDevice(Bed::kDeviceId);
  ASSERT_TRUE(offline);
  ASSERT_TRUE(waitUntil([&] { return offline->lockShare("photos").second != nullptr; }));
  LockedShares shares = offline->shares(false);
  EXPECT_EQ(expected, namesOf(*shares));
  EXPECT_EQ("Family photos", (*shares)[1].comment());
  EXPECT_NE(0, (*shares)[0].id());
  EXPECT_EQ(Device::SignedOut, offline->state());
}

INSTANTIATE_TEST_SUITE_P(
    Smbd, DeviceSharesTest,
    ::testing::Values(Scenario{"srvsvc", true, Bed::kPassword, true, true},
                      Scenario{"rap", false, Bed::kPassword, true, true},
                      Scenario{"guest_pass", false, "not-the-account-password", true, true},
                      Scenario{"guest_refused", false, "not-the-account-password", false, false}),
    [](const ::testing::TestParamInfo<Scenario>& param) { return std::string(param.param.name); });

// A slot of sharesReceived may hand work to another thread and wait for it,
// also when that thread reads the device's shares: the list is announced
// without the device mutex, as a copy that stays valid during the slot.
using SharesReceivedTest = DeviceSharesTest;

TEST_P(SharesReceivedTest, ASlotMayWaitForAThreadThatReadsTheShares) {
  Model* model = m_bed.signIn();
  boost::shared_ptr<Device> device = model->findDevice(Bed::kDeviceId);
  ASSERT_TRUE(device);
  std::mutex mutex;
  std::condition_variable cond;
  bool received = false;
  bool readerFinished = false;
  std::vector<std::string> handed;
  std::vector<std::string> readByOther;
  std::thread reader;
  boost::signals2::scoped_connection slot =
      device->sharesReceived.connect([&](Device& d, const boost::ptr_vector<Share>& list) {
        handed = namesOf(list);
        auto done = std::make_shared<std::promise<std::vector<std::string>>>();
        std::future<std::vector<std::string>> names = done->get_future();
        reader = std::thread([&d, done] {
          LockedShares shares = d.shares(false);
          done->set_value(namesOf(*shares));
        });
        // A screen's slot waiting for its main thread, which reads the list.
        const bool finished = names.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        std::lock_guard<std::mutex> lock(mutex);
        readerFinished = finished;
        if (finished) readByOther = names.get();
        received = true;
        cond.notify_all();
      });
  { LockedShares refresh = device->shares(true); }
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(60), [&] { return received; })) << m_smbd->log();
  }
  reader.join();
  const std::vector<std::string> expected{"data", "photos"};
  EXPECT_TRUE(readerFinished) << "the slot's helper could not read the shares while the slot ran";
  EXPECT_EQ(expected, handed);
  EXPECT_EQ(expected, readByOther);
}

INSTANTIATE_TEST_SUITE_P(Smbd, SharesReceivedTest,
                         ::testing::Values(Scenario{"srvsvc", true, Bed::kPassword, true, true}),
                         [](const ::testing::TestParamInfo<Scenario>& param) { return std::string(param.param.name); });

// A device that cannot be reached gives no share list after one connect: the
// RAP fallback is for a server that answers without DCE/RPC, never a second
// wait for the same connect (its connect failed, or its address refused the
// connection, which disconnects it).
TEST(DeviceShareList, ADeviceThatCannotBeReachedIsConnectedOnce) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  struct Case {
    const char* what;
    bool connectFails;
    std::string cause;  // what the share list says
  };
  const Case cases[] = {
      {"its connect fails", true, "Cannot connect to device"},
      {"its address refuses", false, "connect: Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto connector = boost::make_shared<FakeDeviceConnector>();
    connector->throwOnConnect = c.connectFails;
    connector->address = "127.0.0.9";  // nothing listens there
    DeviceConnector::install(connector);
    {
      Bed bed;
      boost::shared_ptr<Device> device = bed.signIn()->findDevice(Bed::kDeviceId);
      ASSERT_TRUE(device);
      std::mutex mutex;
      std::condition_variable ended;
      bool failed = false;
      boost::signals2::scoped_connection onFailed = device->sharesFailed.connect([&](Device&) {
        std::lock_guard<std::mutex> lock(mutex);
        failed = true;
        ended.notify_all();
      });
      { LockedShares refresh = device->shares(true); }
      {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(ended.wait_for(lock, std::chrono::seconds(30), [&] { return failed; }));
      }
      EXPECT_EQ(1, connector->connects);
      EXPECT_NE(std::string::npos, device->sharesError().find(c.cause)) << device->sharesError();
      EXPECT_FALSE(device->isConnected());
    }
    DeviceConnector::install(nullptr);
  }
}

// Share requests and holders on a device connected by a fake connector and
// with no SMB server behind it: every request fails at once.
class ShareQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connector = boost::make_shared<FakeDeviceConnector>();
    connector->address = "127.0.0.9";
    DeviceConnector::install(connector);
    device = makeDevice("dev-q", "");
    device->loginFinished(0);
    ASSERT_TRUE(waitUntil([&] { return device->state() == Device::Disconnected; }));
  }
  void TearDown() override { DeviceConnector::install(nullptr); }

  TestHome home;
  boost::shared_ptr<FakeDeviceConnector> connector;
  boost::shared_ptr<Device> device;
};

TEST_F(ShareQueueTest, RefreshesQueueOnceWhileWaitingAndAgainWhileRunning) {
  ShareSignals signals(*device);
  // Keep the event queue busy with a connect, so requests wait behind it.
  connector->hold();
  ASSERT_TRUE(device->connect(false));
  connector->waitUntilEntered();
  { LockedShares a = device->shares(true); }
  { LockedShares b = device->shares(true); }
  connector->release();
  ASSERT_TRUE(waitUntil([&] { return signals.requestedCount >= 1 && !device->isRefreshing(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(1, signals.requestedCount.load());
  EXPECT_EQ(0, signals.receivedCount.load());  // nothing answered: the list stays

  // A request asked for while one runs is queued behind it.
  std::mutex gate;
  std::condition_variable cond;
  bool inside = false;
  bool open = false;
  boost::signals2::scoped_connection holdFirst = device->sharesRequested.connect([&](Device&) {
    std::unique_lock<std::mutex> lock(gate);
    inside = true;
    cond.notify_all();
    cond.wait(lock, [&] { return open; });
  });
  { LockedShares c = device->shares(true); }
  {
    std::unique_lock<std::mutex> lock(gate);
    cond.wait(lock, [&] { return inside; });
  }
  EXPECT_TRUE(device->isRefreshing());
  { LockedShares d = device->shares(true); }
  {
    std::lock_guard<std::mutex> lock(gate);
    open = true;
    cond.notify_all();
  }
  ASSERT_TRUE(waitUntil([&] { return signals.requestedCount == 3 && !device->isRefreshing(); }));
}

TEST_F(ShareQueueTest, HoldersKeepTheDeviceMutexAlsoForAMissingShare) {
  LockedShare none = device->lockShare("nothing");
  EXPECT_EQ(nullptr, none.second);
  std::atomic<bool> locked{true};
  std::thread other([&] {
    locked = device->impl().m_deviceMutex.try_lock();
    if (locked) device->impl().m_deviceMutex.unlock();
  });
  other.join();
  EXPECT_FALSE(locked.load());
  none = LockedShare(nullptr, nullptr);  // released
  std::thread again([&] {
    locked = device->impl().m_deviceMutex.try_lock();
    if (locked) device->impl().m_deviceMutex.unlock();
  });
  again.join();
  EXPECT_TRUE(locked.load());
}

}  // namespace
}  // namespace halvio::test
