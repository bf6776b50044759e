// The process-wide Model: creation and release, the stored device list, the
// error record and its texts, the five states and the state switch.
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "backup/backup_manager.h"
#include "cloud/cloud_settings.h"
#include "fakes/fake_device_connector.h"
#include "backup/fakes/fake_photo_library.h"
#include "fakes/fake_p2p_manager.h"
#include "fakes/test_home.h"
#include "model/db/db_helper.h"
#include "model/device.h"
#include "model/device_order.h"
#include "model/model.h"
#include "model/model_backup.h"
#include "platform/localized.h"

namespace {

using halvio::test::FakeP2PManager;
using halvio::test::TestHome;

std::vector<std::string> names(const std::vector<boost::shared_ptr<Device>>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d->name());
  return out;
}

// Collects every announced state value.
class StateRecorder {
 public:
  explicit StateRecorder(Model& model)
      : m_connection(model.stateChanged.connect([this](Model::State::Value v) {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_values.push_back(v);
        })) {}
  std::vector<int> values() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_values;
  }

 private:
  std::mutex m_mutex;
  std::vector<int> m_values;
  boost::signals2::scoped_connection m_connection;
};

class ModelCoreTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Model::setCloudSettings(CloudSettings());
    DeviceConnector::install(nullptr);
    Model::setP2PManagerFactory(nullptr);
    Model::setBackupManagerFactory(nullptr);
    Model::setPeerCredentials("", "");
  }
  TestHome home;
};

TEST_F(ModelCoreTest, StoredDevicesAreLoadedOnceInByteOrder) {
  {
    DbHelper db(nullptr);
    db.connection().execute(
        "INSERT INTO devices (device_id, alias) VALUES ('id-b', 'b'), ('id-a', 'a'), "
        "('id-ab', 'ab'), ('id-B', 'B')");
  }
  Model* model = Model::instance();
  EXPECT_EQ(names(model->devices()), (std::vector<std::string>{"B", "a", "ab", "b"}));

  // A device stored now is not seen: the second call does not read again.
  {
    DbHelper db(nullptr);
    db.connection().execute("INSERT INTO devices (device_id, alias) VALUES ('id-c', 'c')");
  }
  EXPECT_EQ(Model::instance(), model);
  EXPECT_EQ(model->devices().size(), 4u);

  // After release a new Model reads the database again.
  Model::destroyInstance();
  Model* again = Model::instance();
  EXPECT_EQ(again->devices().size(), 5u);
}

TEST_F(ModelCoreTest, DeviceOrderComparesUnsignedBytes) {
  Model::instance();
  std::vector<boost::shared_ptr<Device>> devices;
  for (const char* name : {"\xC3\x84rger", "b", "Z", "ab", "a", "B"}) devices.push_back(makeDevice(name, name));
  sortDevices(devices);
  EXPECT_EQ(names(devices), (std::vector<std::string>{"B", "Z", "a", "ab", "b", "\xC3\x84rger"}));
}

TEST_F(ModelCoreTest, ThreadsAskingAtOnceGetOneModel) {
  std::vector<Model*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&seen, i] { seen[i] = Model::instance(); });
  for (auto& t : threads) t.join();
  for (Model* m : seen) EXPECT_EQ(m, seen[0]);
  EXPECT_EQ(Model::existing().get(), seen[0]);
}

TEST_F(ModelCoreTest, ANewModelIsSignedOutWithoutError) {
  Model* model = Model::instance();
  EXPECT_EQ(model->state(), Model::State::Initial);
  EXPECT_EQ(Model::currentState(), Model::State::Initial);
  const Model::Error error = model->lastError();
  EXPECT_EQ(error.type(), 0);
  EXPECT_EQ(error.code(), 0);
  EXPECT_STREQ(error.what(), "");
  EXPECT_TRUE(model->devices().empty());
  EXPECT_EQ(model->p2p(), nullptr);
}

TEST_F(ModelCoreTest, WithoutAModelTheCurrentStateIsInitialAndNoneIsMade) {
  EXPECT_EQ(Model::currentState(), Model::State::Initial);
  EXPECT_FALSE(Model::existing());
}

TEST_F(ModelCoreTest, ErrorTextsFollowTheTable) {
  const std::string invalid = halvio::localizedString("INVALID_CREDENTIALS");
  const std::string cannot = halvio::localizedString("CANNOT_LOGIN_ERROR");
  // The two keys have texts of their own.
  EXPECT_NE(invalid, "INVALID_CREDENTIALS");
  EXPECT_NE(cannot, "CANNOT_LOGIN_ERROR");
  EXPECT_NE(invalid, cannot);
  // A key missing from the table shows as itself.
  EXPECT_EQ(halvio::localizedString("NO_SUCH_KEY_HERE"), "NO_SUCH_KEY_HERE");

  struct Row {
    int type;
    long long code;
    std::string text;
  };
  const Row rows[] = {
      {1, -2, invalid}, {1, -1, cannot},  {1, -6, cannot}, {1, 0, cannot},
      {2, -1, invalid}, {2, 7, invalid},  {3, 0, invalid}, {3, 5, ""},
      {0, 0, ""},       {4, -1, ""},      {9, -2, ""},     {-1, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.type) + "/" + std::to_string(row.code));
    EXPECT_EQ(loginErrorText(row.type, row.code), row.text);
    const Model::Error error(row.code, row.type);
    EXPECT_EQ(error.what(), row.text);
    EXPECT_EQ(error.type(), row.type);
    EXPECT_EQ(error.code(), row.code);
  }
}

TEST_F(ModelCoreTest, SetErrorReplacesTheWholeRecord) {
  Model* model = Model::instance();
  model->setError(-2, 1);
  Model::Error error = model->lastError();
  EXPECT_EQ(error.type(), 1);
  EXPECT_EQ(error.code(), -2);
  EXPECT_EQ(std::string(error.what()), halvio::localizedString("INVALID_CREDENTIALS"));
  model->setError(-1, 4);
  error = model->lastError();
  EXPECT_EQ(error.type(), 4);
  EXPECT_EQ(error.code(), -1);
  EXPECT_STREQ(error.what(), "");
}

TEST_F(ModelCoreTest, EverySwitchIsAnnouncedAlsoToTheSameValue) {
  Model* model = Model::instance();
  StateRecorder recorder(*model);
  model->setState(Model::State::Login);
  model->setState(Model::State::Login);
  model->setState(Model::State::Initial);
  EXPECT_EQ(recorder.values(), (std::vector<int>{2, 2, 0}));
  EXPECT_EQ(model->state(), Model::State::Initial);
}

TEST_F(ModelCoreTest, MakingTheLogoutStateEmptiesTheKeptCredentials) {
  Model* model = Model::instance();
  Model::setPeerCredentials("user", "secret");
  std::string userSeenBySlot = "unset";
  boost::signals2::scoped_connection slot =
      model->stateChanged.connect([&](Model::State::Value) { userSeenBySlot = Model::peerUserName(); });
  model->setState(Model::State::Logout);
  EXPECT_EQ(userSeenBySlot, "");
  EXPECT_EQ(Model::peerPassword(), "");
}

TEST_F(ModelCoreTest, OnlineStateKeepsThePeerCredentialsAndFollowsTheNetwork) {
  FakeP2PManager p2p;
  Model::setP2PManagerFactory([&p2p]() -> P2PManager* { return &p2p; });
  Model* model = Model::instance();
  model->start(Model::ConnectionWiFi);
  p2p.login("peer-user", "peer-pass");

  StateRecorder recorder(*model);
  model->setState(Model::State::Online);
  EXPECT_EQ(Model::peerUserName(), "peer-user");
  EXPECT_EQ(Model::peerPassword(), "peer-pass");

  model->setConnectionType(Model::ConnectionCellular);
  model->setConnectionType(Model::ConnectionWiFi);
  EXPECT_EQ(model->state(), Model::State::Online);
  EXPECT_EQ(model->connectionType(), Model::ConnectionWiFi);
  EXPECT_EQ(recorder.values(), (std::vector<int>{3}));

  model->setConnectionType(Model::ConnectionNone);
  EXPECT_EQ(model->state(), Model::State::Cached);
  EXPECT_EQ(recorder.values(), (std::vector<int>{3, 1}));
}

TEST_F(ModelCoreTest, CachedStateRestartsTheTunnelOnlyWithBothCredentials) {
  FakeP2PManager p2p;
  Model::setP2PManagerFactory([&p2p]() -> P2PManager* { return &p2p; });
  Model* model = Model::instance();
  model->start(Model::ConnectionNone);
  model->setState(Model::State::Cached);

  Model::setPeerCredentials("user", "");
  model->setConnectionType(Model::ConnectionWiFi);
  Model::setPeerCredentials("", "pass");
  model->setConnectionType(Model::ConnectionWiFi);
  EXPECT_TRUE(p2p.loginCalls().empty());

  Model::setPeerCredentials("user", "pass");
  model->setConnectionType(Model::ConnectionNone);
  EXPECT_TRUE(p2p.loginCalls().empty());
  model->setConnectionType(Model::ConnectionWiFi);
  // The sign-in runs on the Model's own queue, after anything queued before it.
  ASSERT_TRUE(p2p.waitForFinishedLogins(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(p2p.loginCalls().size(), 1u);
  EXPECT_EQ(p2p.loginCalls()[0], (std::pair<std::string, std::string>("user", "pass")));
}

TEST_F(ModelCoreTest, TheStatesWorkWithoutAPeerToPeerManager) {
  Model* model = Model::instance();
  Model::setPeerCredentials("user", "pass");
  model->setState(Model::State::Cached);
  model->setConnectionType(Model::ConnectionWiFi);  // no manager: nothing to restart
  model->setState(Model::State::Online);
  EXPECT_EQ(Model::peerUserName(), "user");
  model->start(Model::ConnectionWiFi);  // no factory installed
  EXPECT_EQ(model->p2p(), nullptr);
  EXPECT_EQ(model->state(), Model::State::Online);
}

TEST_F(ModelCoreTest, LoginStateMovesOnFromInsideItsOwnOperation) {
  Model* model = Model::instance();
  StateRecorder recorder(*model);

  model->setState(Model::State::Login);
  model->stateObject()->onLoginFinished(true);  // the LoginState replaces itself
  EXPECT_EQ(model->state(), Model::State::Online);

  model->setState(Model::State::Login);
  model->stateObject()->onLoginFinished(false);  // no active user
  EXPECT_EQ(model->state(), Model::State::Initial);

  {
    DbHelper db(nullptr);
    db.setActiveUser("someone", "account");
  }
  model->setConnectionType(Model::ConnectionWiFi);
  model->setState(Model::State::Login);
  model->stateObject()->onLoginFinished(false);  // a user, but a network
  EXPECT_EQ(model->state(), Model::State::Initial);

  model->setConnectionType(Model::ConnectionNone);
  model->setState(Model::State::Login);
  model->stateObject()->onLoginFinished(false);  // a user and no network
  EXPECT_EQ(model->state(), Model::State::Cached);
  EXPECT_EQ(recorder.values(), (std::vector<int>{2, 3, 2, 0, 2, 0, 2, 1}));
}

TEST_F(ModelCoreTest, PeerNetworkSignalsReachTheModel) {
  FakeP2PManager p2p;
  Model::setP2PManagerFactory([&p2p]() -> P2PManager* { return &p2p; });
  Model* model = Model::instance();
  model->start(Model::ConnectionWiFi);
  EXPECT_EQ(model->p2p(), &p2p);

  model->setState(Model::State::Online);
  p2p.sessionStopped();  // no active user: back to Initial
  EXPECT_EQ(model->state(), Model::State::Initial);

  // A lost peer that is no device of the Model is ignored.
  p2p.peerDisconnected("unknown-peer");
  p2p.peerDisconnected(nullptr);
}

// A refresh or a "Leave device" task that still runs when the application
// ends may make devices after the Model was released: they must not bring
// a Model back (with its database and cloud client).
TEST_F(ModelCoreTest, ADeviceMadeAfterTheModelIsReleasedDoesNotMakeANewOne) {
  Model::instance();
  Model::destroyInstance();
  boost::shared_ptr<Device> late = makeDevice("dev1", "");
  EXPECT_FALSE(Model::existing());
  EXPECT_EQ(Model::currentState(), Model::State::Initial);
  late.reset();
  EXPECT_FALSE(Model::existing());

  // A Model made on purpose afterwards still reaches its devices.
  Model* model = Model::instance();
  DeviceConnector::install(boost::make_shared<halvio::test::FakeDeviceConnector>());
  boost::shared_ptr<Device> device = makeDevice("dev2", "");
  device->loginFinished(0);
  for (int i = 0; i < 500 && device->state() != Device::Disconnected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(device->connect(true));
  ASSERT_EQ(device->state(), Device::Connected);
  model->setState(Model::State::Cached);  // the offline view signs the device out
  for (int i = 0; i < 500 && device->state() != Device::SignedOut; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(device->state(), Device::SignedOut);
}

TEST_F(ModelCoreTest, TheFolderQueueIsSharedByDevicesWithTheSameId) {
  Model::instance();
  boost::shared_ptr<Device> a = makeDevice("dev1", "");
  boost::shared_ptr<Device> b = makeDevice("dev1", "other");
  boost::shared_ptr<Device> c = makeDevice("dev2", "");
  EXPECT_EQ(Model::taskQueueForDevice(*a), Model::taskQueueForDevice(*b));
  EXPECT_NE(Model::taskQueueForDevice(*a), Model::taskQueueForDevice(*c));
  boost::shared_ptr<TasksQueue> before = Model::taskQueueForDevice(*a);
  Model::destroyInstance();
  EXPECT_NE(Model::taskQueueForDevice(*a), before);  // released with the Model
}

TEST_F(ModelCoreTest, TheBackupManagerIsMadeOnceAndResetWithTheModel) {
  auto library = std::make_shared<halvio::test::FakePhotoLibrary>();
  std::atomic<int> made{0};
  boost::shared_ptr<BackupManager> backup;  // written once, under the Model's backup lock
  Model::setBackupManagerFactory([&]() -> boost::shared_ptr<BackupManager> {
    ++made;
    backup = BackupManager::create(library);
    return backup;
  });
  Model* model = Model::instance();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([model] { BackupManager::of(*model); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(BackupManager::of(*model), backup);
  EXPECT_EQ(made, 1);
  // Asked to rescan once: one listing, which ends without a backup folder.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (backup->state() != BackupManager::State::BackupDisabled && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(BackupManager::State::BackupDisabled, backup->state());
  EXPECT_EQ(1, library->listings());
  EXPECT_TRUE(library->watched());

  Model::destroyInstance();
  EXPECT_EQ(BackupManager::State::Init, backup->state());
  EXPECT_FALSE(library->watched());  // shut down with the Model
  backup->rescan();                  // queues nothing any more
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(1, library->listings());
}

TEST_F(ModelCoreTest, WithoutAFactoryTheBackupLibraryMakesItsOwnManager) {
  Model* model = Model::instance();
  const boost::shared_ptr<BackupManager> backup = BackupManager::of(*model);
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup, BackupManager::of(*model));
}

// The Model's side of the photo backup (model/model_backup.h), with a stand-in
// that records what the Model asks of it.
class RecordingModelBackup : public ModelBackup {
 public:
  void rescan() override { calls.push_back("rescan"); }
  void reset() override { calls.push_back("reset"); }
  void shutdown() override { calls.push_back("shutdown"); }
  std::vector<std::string> calls;  // the Model calls under its backup lock, or in its destructor
};

TEST_F(ModelCoreTest, TheBackupComesFromTheInstalledFactoryElseFromTheFallback) {
  const auto installed = boost::make_shared<RecordingModelBackup>();
  const auto fallback = boost::make_shared<RecordingModelBackup>();
  const Model::BackupManagerFactory giveFallback = [fallback] { return fallback; };
  const std::vector<std::string> madeAndEnded{"rescan", "reset", "shutdown"};

  Model::setBackupManagerFactory([installed] { return installed; });
  EXPECT_EQ(Model::instance()->backup(giveFallback), installed);
  EXPECT_EQ(Model::instance()->backup(giveFallback), installed);  // made once
  Model::destroyInstance();
  EXPECT_EQ(installed->calls, madeAndEnded);

  // A factory that gives none, and none installed: the fallback's.
  Model::setBackupManagerFactory([] { return boost::shared_ptr<ModelBackup>(); });
  EXPECT_EQ(Model::instance()->backup(giveFallback), fallback);
  Model::destroyInstance();
  Model::setBackupManagerFactory(nullptr);
  EXPECT_EQ(Model::instance()->backup(giveFallback), fallback);
  Model::destroyInstance();
  EXPECT_EQ(installed->calls, madeAndEnded);  // not asked again

  // Nothing to make it with: an error, and the next call may try again.
  EXPECT_THROW(Model::instance()->backup(nullptr), std::logic_error);
  EXPECT_EQ(Model::instance()->backup(giveFallback), fallback);
}

TEST_F(ModelCoreTest, ASwitchOvertakenWhileEnteringIsNotAnnouncedLate) {
  FakeP2PManager p2p;
  Model::setP2PManagerFactory([&p2p]() -> P2PManager* { return &p2p; });
  Model* model = Model::instance();
  model->start(Model::ConnectionWiFi);
  std::mutex gate;
  std::condition_variable cond;
  bool entered = false;
  bool open = false;
  p2p.onUserName = [&] {
    std::unique_lock<std::mutex> lock(gate);
    entered = true;
    cond.notify_all();
    cond.wait(lock, [&] { return open; });
  };
  StateRecorder recorder(*model);
  std::thread signingIn([&] { model->setState(Model::State::Online); });
  {
    std::unique_lock<std::mutex> lock(gate);
    cond.wait(lock, [&] { return entered; });
  }
  model->setState(Model::State::Cached);  // the tunnel stopped meanwhile
  {
    std::lock_guard<std::mutex> lock(gate);
    open = true;
    cond.notify_all();
  }
  signingIn.join();
  EXPECT_EQ(model->state(), Model::State::Cached);
  EXPECT_EQ(recorder.values(), (std::vector<int>{1}));
}

// A TCP port on 127.0.0.1 that accepts connections and never answers, so a
// cloud request to it waits until the test lets it go.
class SilentPort {
 public:
  SilentPort() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_fd, 4) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    m_port = ntohs(address.sin_port);
  }
  ~SilentPort() {
    release();
    ::close(m_fd);
  }
  int port() const { return m_port; }
  // Waits up to limit for a connection and keeps it open, unanswered.
  bool accept(std::chrono::milliseconds limit) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    m_held = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    return m_held >= 0;
  }
  // Closes the held connection: the waiting request fails at once.
  void release() {
    if (m_held >= 0) ::close(m_held);
    m_held = -1;
  }

 private:
  int m_fd = -1;
  int m_held = -1;
  int m_port = 0;
};

// Two switches at once: the Online state's entry (its device-list refresh)
// is held on a cloud request while another thread switches to Cached and
// announces it; only then does the refresh end. The older switch's value
// must not be announced after the newer one, or subscribers would believe in
// a state that is gone. Then a short run of switches from three threads.
TEST_F(ModelCoreTest, ConcurrentSwitchesEndWithTheLastAnnouncedValue) {
  SilentPort cloud;
  CloudSettings settings = Model::cloudSettings();
  settings.baseUrl = "https://127.0.0.1:" + std::to_string(cloud.port());
  Model::setCloudSettings(settings);
  Model* model = Model::instance();
  Model::setCloudSettings(CloudSettings());
  StateRecorder recorder(*model);

  std::thread online([model] { model->setState(Model::State::Online); });
  ASSERT_TRUE(cloud.accept(std::chrono::seconds(20))) << "the Online state asked nothing";
  model->setState(Model::State::Cached);
  EXPECT_EQ(recorder.values(), (std::vector<int>{Model::State::Cached}));
  cloud.release();
  online.join();
  EXPECT_EQ(model->state(), Model::State::Cached);
  EXPECT_EQ(recorder.values(), (std::vector<int>{Model::State::Cached}));

  // Switches from several threads (no network): the last value announced is
  // the one installed.
  std::mutex mutex;
  int lastAnnounced = -1;
  boost::signals2::scoped_connection slot = model->stateChanged.connect([&](Model::State::Value v) {
    std::lock_guard<std::mutex> lock(mutex);
    lastAnnounced = v;
  });
  const Model::State::Value cycle[] = {Model::State::Initial, Model::State::Cached, Model::State::Login,
                                       Model::State::Logout};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        model->setState(cycle[(i + t) % 4]);
        (void)model->state();
        (void)model->stateObject()->value();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(lastAnnounced, model->state());
  EXPECT_EQ(model->stateObject()->value(), model->state());
}

}  // namespace
