// A real Device with the process-wide Model (own database per test) and a fake
// connector standing in for the LAN/tunnel address search.
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include "fakes/fake_device_connector.h"
#include "fakes/test_home.h"
#include "model/device.h"
#include "model/device_impl.h"
#include "model/model.h"
#include "model/tasks_queue.h"

namespace {

using halvio::test::FakeDeviceConnector;
using halvio::test::TestHome;

// Records every announced state (on the worker) and waits for a given one.
class StateLog {
 public:
  explicit StateLog(Device& device)
      : m_connection(device.stateChanged.connect([this](Device& d) {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_states.push_back(d.state());
          m_types.push_back(d.connectionType());
          m_cond.notify_all();
        })) {}

  std::vector<int> states() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_states;
  }
  std::vector<int> typesSeen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_types;
  }
  // True when the n-th announcement arrived within a few seconds.
  bool waitForCount(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::seconds(10), [&] { return m_states.size() >= n; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<int> m_states;
  std::vector<int> m_types;
  boost::signals2::scoped_connection m_connection;
};

// Runs fn on the device's event worker and waits for it.
void runOnWorker(Device& device, std::function<void()> fn) {
  std::mutex m;
  std::condition_variable c;
  bool done = false;
  device.impl().addEventTask(
      [&] {
        fn();
        std::lock_guard<std::mutex> lock(m);
        done = true;
        c.notify_all();
      },
      "test");
  std::unique_lock<std::mutex> lock(m);
  c.wait(lock, [&] { return done; });
}

// Waits until everything queued on the device's event queue so far has run.
void drain(Device& device) {
  runOnWorker(device, [] {});
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connector = boost::make_shared<FakeDeviceConnector>();
    DeviceConnector::install(connector);
    model = Model::instance();
  }
  void TearDown() override { DeviceConnector::install(nullptr); }

  // A device in Disconnected (signed in to the peer network).
  boost::shared_ptr<Device> usableDevice(const std::string& id = "dev1") {
    boost::shared_ptr<Device> device = makeDevice(id, "");
    device->loginFinished(0);
    drain(*device);
    return device;
  }

  TestHome home;
  boost::shared_ptr<FakeDeviceConnector> connector;
  Model* model = nullptr;
};

TEST_F(DeviceTest, ANewDeviceIsSignedOutWithDefaults) {
  boost::shared_ptr<Device> device = makeDevice("dev1", "");
  EXPECT_EQ(device->state(), Device::SignedOut);
  EXPECT_EQ(device->connectionType(), 0);
  EXPECT_EQ(device->name(), "dev1");
  EXPECT_EQ(device->id(), "dev1");
  EXPECT_EQ(device->ip(), "");
  const DeviceInfo info = device->info();
  EXPECT_EQ(info.online, 3);
  EXPECT_EQ(info.lanAddress, "-1");
  EXPECT_EQ(info.userName, "dev1");
  EXPECT_TRUE(device->accessTime().is_neg_infinity());

  boost::shared_ptr<Device> named = boost::make_shared<Device>(
      "dev2", "Attic", "10.0.0.2", boost::posix_time::ptime(boost::posix_time::not_a_date_time));
  EXPECT_EQ(named->name(), "Attic");
  EXPECT_EQ(named->ip(), "10.0.0.2");
}

TEST_F(DeviceTest, SignInSuccessMakesTheDeviceUsableAndFailureChangesNothing) {
  boost::shared_ptr<Device> device = boost::make_shared<Device>(
      "dev1", "", "10.0.0.9", boost::posix_time::ptime(boost::posix_time::neg_infin));
  DeviceInfo info = device->info();
  info.lanAddress = "10.0.0.9";
  device->setInfo(info);
  StateLog log(*device);

  device->loginFinished(-2);
  drain(*device);
  EXPECT_EQ(device->state(), Device::SignedOut);
  EXPECT_TRUE(log.states().empty());

  device->loginFinished(0);
  drain(*device);
  EXPECT_EQ(device->state(), Device::Disconnected);
  EXPECT_EQ(device->ip(), "");
  EXPECT_EQ(device->info().lanAddress, "-1");
  EXPECT_EQ(log.states(), (std::vector<int>{Device::Disconnected}));
}

TEST_F(DeviceTest, ConnectIsRefusedOutsideDisconnectedAndDisconnecting) {
  boost::shared_ptr<Device> device = makeDevice("dev1", "");
  EXPECT_FALSE(device->connect(false));  // signed out
  EXPECT_FALSE(device->disconnect(false));
  drain(*device);
  EXPECT_EQ(connector->connects, 0);

  device->loginFinished(0);
  drain(*device);
  EXPECT_FALSE(device->disconnect(false));  // disconnected
  ASSERT_TRUE(device->connect(true));
  EXPECT_TRUE(device->isConnected());
  EXPECT_FALSE(device->connect(false));  // connected
  drain(*device);
  EXPECT_EQ(connector->connects, 1);
}

// Holds a device's event queue (as a running share request would) until
// opened.
class QueueBlock {
 public:
  explicit QueueBlock(Device& device) {
    device.impl().addEventTask(
        [this] {
          std::unique_lock<std::mutex> lock(m_mutex);
          m_cond.wait(lock, [this] { return m_open; });
        },
        "test");
  }
  ~QueueBlock() { open(); }
  void open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_cond.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_open = false;
};

// The peer-network sign-in result reaches a device as an event on its own
// queue. A connect asked for right after the sign-in has ended must not fail
// because that event still waits behind other work; a device whose sign-in
// failed still fails at once.
TEST_F(DeviceTest, AWaitingConnectWaitsForASignInResultStillQueued) {
  boost::shared_ptr<Device> device = makeDevice("dev1", "");
  {
    QueueBlock busy(*device);
    device->loginFinished(0);  // queued behind the running work
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      busy.open();
    });
    EXPECT_TRUE(device->connect(true));
    later.join();
  }
  EXPECT_TRUE(device->isConnected());
  EXPECT_EQ(connector->connects, 1);

  boost::shared_ptr<Device> refused = makeDevice("dev2", "");
  refused->loginFinished(-2);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(refused->connect(true));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(refused->state(), Device::SignedOut);
  EXPECT_EQ(connector->connects, 1);
}

// The wait is bounded: a queue that stays busy makes the connect fail as a
// signed-out device does, after a few seconds.
TEST_F(DeviceTest, AWaitingConnectGivesUpOnAQueueThatStaysBusy) {
  boost::shared_ptr<Device> device = makeDevice("dev1", "");
  QueueBlock busy(*device);
  device->loginFinished(0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(device->connect(true));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds(4));
  EXPECT_LT(waited, std::chrono::seconds(10));
  busy.open();
  drain(*device);
  EXPECT_EQ(device->state(), Device::Disconnected);
  EXPECT_EQ(connector->connects, 0);
}

TEST_F(DeviceTest, WaitingConnectReturnsAfterTheOutcome) {
  boost::shared_ptr<Device> device = usableDevice();
  StateLog log(*device);
  connector->type = Device::Lan;
  connector->address = "192.0.2.7";

  ASSERT_TRUE(device->connect(true));

  EXPECT_TRUE(device->isConnected());
  EXPECT_EQ(device->connectionType(), Device::Lan);
  EXPECT_EQ(device->ip(), "192.0.2.7");
  EXPECT_EQ(connector->stateDuringConnect, Device::Connecting);
  EXPECT_EQ(log.states(), (std::vector<int>{Device::Connecting, Device::Connected}));
  // A synchronous slot still reads the previous connection's type.
  EXPECT_EQ(log.typesSeen(), (std::vector<int>{0, 0}));
}

TEST_F(DeviceTest, AFailedConnectEndsByTheModelState) {
  connector->type = 0;
  for (bool online : {true, false}) {
    model->setState(online ? Model::State::Online : Model::State::Initial);
    boost::shared_ptr<Device> device = usableDevice(online ? "on" : "off");
    device->impl().setAddress("10.1.1.1");
    ASSERT_TRUE(device->connect(true));
    EXPECT_EQ(device->state(), online ? Device::Disconnected : Device::SignedOut);
    EXPECT_EQ(device->info().lanAddress, "-1");
    EXPECT_EQ(device->ip(), online ? "" : "10.1.1.1");
  }
}

// The error is kept for the caller to show, and cleared by the next connect.
TEST_F(DeviceTest, AThrowingConnectActionDoesNotLeaveTheDeviceConnecting) {
  model->setState(Model::State::Online);
  connector->throwOnConnect = true;
  boost::shared_ptr<Device> device = usableDevice();
  EXPECT_EQ(device->connectError(), "");
  ASSERT_TRUE(device->connect(true));
  EXPECT_EQ(device->state(), Device::Disconnected);
  EXPECT_EQ(device->connectError(), "connect exploded");
  connector->throwOnConnect = false;
  ASSERT_TRUE(device->connect(true));
  EXPECT_EQ(device->state(), Device::Connected);
  EXPECT_EQ(device->connectError(), "");
}

TEST_F(DeviceTest, WaitingConnectOnTheDevicesOwnWorkerRunsInline) {
  boost::shared_ptr<Device> device = usableDevice();
  bool returned = false;
  bool connectedAtReturn = false;
  runOnWorker(*device, [&] {
    returned = device->connect(true);
    connectedAtReturn = device->isConnected();
  });
  EXPECT_TRUE(returned);
  EXPECT_TRUE(connectedAtReturn);
}

TEST_F(DeviceTest, ConnectFromSeveralThreadsConnectsOnce) {
  boost::shared_ptr<Device> device = usableDevice();
  std::vector<std::thread> threads;
  std::atomic<int> connectedAfterReturn{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      device->connect(true);
      if (device->isConnected()) ++connectedAfterReturn;
    });
  }
  for (auto& t : threads) t.join();
  drain(*device);
  EXPECT_EQ(connector->connects, 1);
  EXPECT_TRUE(device->isConnected());
}

// A screen and its share list ask for a connect together, both before the
// first has run (the device still reads Disconnected): one connect is tried,
// not a second one after the first fails (two limits' wait for the user). A
// connect asked for after it ended is tried anew.
TEST_F(DeviceTest, ConnectsAskedForBeforeTheQueuedOneRunsAreThatConnect) {
  model->setState(Model::State::Online);
  connector->type = 0;  // the connect fails
  boost::shared_ptr<Device> device = usableDevice();
  std::mutex m;
  std::condition_variable c;
  bool open = false;
  // The device's queue waits until released, so that what is asked for
  // meanwhile is queued behind it.
  const auto holdQueue = [&] {
    {
      std::lock_guard<std::mutex> lock(m);
      open = false;
    }
    device->impl().addEventTask(
        [&] {
          std::unique_lock<std::mutex> lock(m);
          c.wait(lock, [&] { return open; });
        },
        "Hold the queue");
  };
  const auto releaseQueue = [&] {
    {
      std::lock_guard<std::mutex> lock(m);
      open = true;
    }
    c.notify_all();
  };
  holdQueue();
  ASSERT_TRUE(device->connect(false));
  ASSERT_TRUE(device->connect(false));
  releaseQueue();
  drain(*device);
  EXPECT_EQ(device->state(), Device::Disconnected);
  EXPECT_EQ(connector->connects, 1);

  ASSERT_TRUE(device->connect(true));
  EXPECT_EQ(connector->connects, 2);

  // The share list's connect runs inline on the worker ahead of the
  // screen's queued one: that one ended after the screen asked, so its
  // failure is the screen's result too, not a second try in a row.
  holdQueue();
  device->impl().addEventTask([&] { device->connect(true); }, "Share list");
  ASSERT_TRUE(device->connect(false));
  releaseQueue();
  drain(*device);
  EXPECT_EQ(device->state(), Device::Disconnected);
  EXPECT_EQ(connector->connects, 3);
}

TEST_F(DeviceTest, InterruptingAWaitingCallerIsSafe) {
  boost::shared_ptr<Device> device = usableDevice();
  connector->hold();
  std::atomic<bool> interrupted{false};
  boost::thread waiter([&] {
    try {
      device->connect(true);
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  connector->waitUntilEntered();
  waiter.interrupt();
  waiter.join();
  EXPECT_TRUE(interrupted);
  EXPECT_EQ(device->state(), Device::Connecting);

  // The task finishes after its waiter has gone, touching only what it shares.
  connector->release();
  drain(*device);
  EXPECT_TRUE(device->isConnected());
}

TEST_F(DeviceTest, AQueuedDispatchKeepsTheDeviceAlive) {
  boost::shared_ptr<Device> device = usableDevice();
  connector->hold();
  ASSERT_TRUE(device->connect(false));
  connector->waitUntilEntered();
  boost::weak_ptr<Device> watch = device;
  device->disconnect(false);  // queued behind the running connect
  device.reset();
  EXPECT_FALSE(watch.expired());
  connector->release();
  for (int i = 0; i < 1000 && !watch.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(connector->disconnects, 1);  // the queued dispatch still ran
}

TEST_F(DeviceTest, DisconnectRunsTheActionAndEndsByTheModelState) {
  for (bool online : {true, false}) {
    model->setState(online ? Model::State::Online : Model::State::Initial);
    boost::shared_ptr<Device> device = usableDevice(online ? "on" : "off");
    ASSERT_TRUE(device->connect(true));
    ASSERT_TRUE(device->disconnect(true));
    EXPECT_EQ(connector->stateDuringDisconnect, Device::Disconnecting);
    EXPECT_EQ(device->state(), online ? Device::Disconnected : Device::SignedOut);
    EXPECT_EQ(device->ip(), online ? "" : "192.0.2.10");
  }
}

TEST_F(DeviceTest, LogoutSignsOutADisconnectedDeviceAndDisconnectsAConnectedOne) {
  boost::shared_ptr<Device> idle = usableDevice("idle");
  std::vector<std::string> order;
  boost::signals2::scoped_connection infoSlot =
      idle->infoChanged.connect([&](Device& d) { order.push_back("info:" + std::to_string(d.info().online)); });
  boost::signals2::scoped_connection stateSlot =
      idle->stateChanged.connect([&](Device& d) { order.push_back("state:" + std::to_string(d.state())); });
  idle->onLogout();
  drain(*idle);
  EXPECT_EQ(idle->state(), Device::SignedOut);
  EXPECT_EQ(order, (std::vector<std::string>{"info:0", "state:4"}));

  boost::shared_ptr<Device> busy = usableDevice("busy");
  ASSERT_TRUE(busy->connect(true));
  busy->onLogout();
  drain(*busy);
  EXPECT_EQ(busy->info().online, 0);
  EXPECT_EQ(connector->disconnects, 1);
  EXPECT_EQ(busy->state(), Device::SignedOut);  // the Model is not online
}

TEST_F(DeviceTest, TheModelsOfflineViewSignsOutConnectedDevices) {
  model->setState(Model::State::Online);
  boost::shared_ptr<Device> connected = usableDevice("c");
  ASSERT_TRUE(connected->connect(true));
  boost::shared_ptr<Device> idle = usableDevice("i");

  model->setState(Model::State::Cached);
  drain(*connected);
  drain(*idle);
  EXPECT_EQ(connected->state(), Device::SignedOut);
  EXPECT_EQ(connected->ip(), "192.0.2.10");  // the address stays
  EXPECT_EQ(idle->state(), Device::Disconnected);
}

TEST_F(DeviceTest, AConnectResultReachesASignedOutDeviceOnlyWhenTheModelIsOnline) {
  boost::shared_ptr<Device> device = makeDevice("dev1", "");
  device->connectFinished(3);
  drain(*device);
  EXPECT_EQ(device->state(), Device::SignedOut);
  model->setState(Model::State::Online);
  device->connectFinished(3);
  drain(*device);
  EXPECT_EQ(device->state(), Device::Disconnected);
}

TEST_F(DeviceTest, SetInfoKeepsTheIdAndANameForAnEmptyAlias) {
  boost::shared_ptr<Device> device = makeDevice("dev1", "Attic");
  int infoSignals = 0;
  boost::signals2::scoped_connection slot = device->infoChanged.connect([&](Device&) { ++infoSignals; });
  DeviceInfo info;
  info.userName = "somebody-else";
  info.model = "NSA310";
  device->setInfo(info);
  EXPECT_EQ(device->name(), "Attic");
  EXPECT_EQ(device->id(), "dev1");
  EXPECT_EQ(device->info().userName, "dev1");
  EXPECT_EQ(device->info().model, "NSA310");
  info.alias = "Cellar";
  device->setInfo(info);
  EXPECT_EQ(device->name(), "Cellar");
  device->setOnlineState(1);
  EXPECT_EQ(device->info().online, 1);
  EXPECT_EQ(infoSignals, 3);
}

TEST_F(DeviceTest, FieldsReadWhileAnotherThreadWritesThemAreWhole) {
  boost::shared_ptr<Device> device = makeDevice("dev1", "");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    DeviceInfo a;
    a.alias = std::string(64, 'a');
    DeviceInfo b;
    b.alias = std::string(3, 'b');
    for (int i = 0; i < 2000; ++i) device->setInfo(i % 2 ? a : b);
    stop = true;
  });
  while (!stop) {
    const std::string name = device->name();
    ASSERT_TRUE(name == "dev1" || name == std::string(64, 'a') || name == "bbb") << name;
  }
  writer.join();
}

TEST_F(DeviceTest, LockShareHoldsTheDeviceMutexForItsHolder) {
  boost::shared_ptr<Device> device = makeDevice("dev1", "");
  {
    LockedShare none = device->lockShare("Docs");
    EXPECT_EQ(none.second, nullptr);
    std::atomic<bool> gotIt{false};
    std::thread other([&] {
      LockedShares all = device->shares(false);
      gotIt = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(gotIt);  // blocked by this holder
    {
      LockedShare moved = std::move(none);  // moving keeps one lock
    }
    other.join();
    EXPECT_TRUE(gotIt);
  }
}

}  // namespace
