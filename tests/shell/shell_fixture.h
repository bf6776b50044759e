#pragma once

// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <QThreadPool>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/kit/background_pool.h"
#include "app/services/app_state.h"
#include "app/services/secret_store.h"
#include "app/services/settings_store.h"
#include "app/shell/app_delegate.h"
#include "backup/backup_manager.h"
#include "backup/fakes/fake_photo_library.h"
#include "backup/fakes/fake_reachability.h"
#include "cloud/cloud_settings.h"
#include "e2e/local_bed.h"
#include "kit/qt_test_app.h"
#include "model/device_connector.h"
#include "model/file_cache.h"
#include "model/model.h"
#include "model/tasks_queue.h"
#include "doubles/peernet/instant_p2p_manager_install.h"
#include "peers/temp_dir.h"
#include "support/netns.h"

namespace halvio::test {

// While it lives, every device's connect fails with cause (what the core
// records for a device that stopped answering); the connector installed
// before comes back afterwards.
class ConnectFailure {
 public:
  explicit ConnectFailure(std::string cause) : m_previous(DeviceConnector::installed()) {
    DeviceConnector::install(boost::shared_ptr<DeviceConnector>(new Failing(std::move(cause))));
  }
  ~ConnectFailure() { DeviceConnector::install(m_previous); }

 private:
  class Failing : public DeviceConnector {
   public:
    explicit Failing(std::string cause) : m_cause(std::move(cause)) {}
    std::int32_t connect(Device&, std::string&) override { throw std::runtime_error(m_cause); }
    void disconnect(Device&) override {}

   private:
    std::string m_cause;
  };
  boost::shared_ptr<DeviceConnector> m_previous;
};

// While it lives, every device's connect waits until release() (or the
// gate's end) and then fails: work on a device's queue (a share list, a
// connect) that is still running when a test wants it to be. With
// thenConnect, a released connect goes on as the connector before the gate
// would make it (a connect the test sees waiting, then working).
class ConnectGate {
 public:
  explicit ConnectGate(bool thenConnect = false)
      : m_state(std::make_shared<State>()), m_previous(DeviceConnector::installed()) {
    DeviceConnector::install(
        boost::shared_ptr<DeviceConnector>(new Gated(m_state, thenConnect ? m_previous : nullptr)));
  }
  ~ConnectGate() {
    release();
    DeviceConnector::install(m_previous);
  }
  // Waits until a connect is held at the gate, limitMs at most.
  bool waitForConnect(int limitMs) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->changed.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return m_state->held > 0; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(m_state->mutex);
      m_state->open = true;
    }
    m_state->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int held = 0;
    bool open = false;
  };
  class Gated : public DeviceConnector {
   public:
    Gated(std::shared_ptr<State> state, boost::shared_ptr<DeviceConnector> then)
        : m_state(std::move(state)), m_then(std::move(then)) {}
    std::int32_t connect(Device& device, std::string& cause) override {
      {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        ++m_state->held;
        m_state->changed.notify_all();
        m_state->changed.wait(lock, [&] { return m_state->open; });
      }
      if (m_then) return m_then->connect(device, cause);
      throw std::runtime_error("the device did not answer (held by the test)");
    }
    void disconnect(Device& device) override {
      if (m_then) m_then->disconnect(device);
    }

   private:
    std::shared_ptr<State> m_state;
    boost::shared_ptr<DeviceConnector> m_then;
  };
  std::shared_ptr<State> m_state;
  boost::shared_ptr<DeviceConnector> m_previous;
};

// A root that records what the delegate asks of it.
class RecordingRoot : public halvio::app::AppRoot {
 public:
  void preloadTabs() override { ++preloads; }
  void performChooseFolder(const QString& path) override { chosen << path; }
  void promptSignIn() override { ++prompts; }
  void tellUser(const QString&, const QString& message) override { told << message; }
  int preloads = 0;
  int prompts = 0;
  QStringList chosen;
  QStringList told;
};

// The file cache is process-wide and lives until the process ends, as in the
// program, so the first case of a process would fix its folder inside that
// case's HALVIO_HOME, which goes when the case ends. The cases of one process
// therefore share one cache in a folder that lasts as long as the process
// (removed at exit), and each case leaves it empty with its first limit.
inline FileCache& processFileCache() {
  static TempDir folder("halvio-shell-cache");
  static FileCache& cache = FileCache::instance((folder.path() + "/cache").c_str(), 1000);
  return cache;
}

// The application delegate over fakes of the platform services, with its
// data in a folder of its own (HALVIO_HOME) and, when asked, the local test
// bed (cloud double, real smbd) to sign in to.
class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    qtApp();
    cacheLimit = processFileCache().limit.load();
    // Through a link of the user's own, as many users' data folders are.
    dataHome = folderBehindLink(home.path());
    ::setenv("HALVIO_HOME", dataHome.c_str(), 1);
    Model::setBackupManagerFactory(
        [] { return BackupManager::create(std::make_shared<halvio::test::FakePhotoLibrary>()); });
    halvio::test::installInstantP2PManager();
    // The Model's state value as it changes, from any thread.
    states = std::make_shared<StateLog>();
  }

  void TearDown() override {
    if (delegate) delegate.reset();
    // The pool's work and the worker threads (uploads, thumbnails, the
    // gallery's decoding) end before the next case.
    halvio::kit::finishBackgroundWork(std::chrono::seconds(30));
    Model::destroyInstance();
    // So do the core's queues (a device's share list or connect, the Model's
    // last save): none may run on into the next case or the process's end.
    EXPECT_TRUE(TasksQueue::waitForWorkers(std::chrono::seconds(30)))
        << TasksQueue::runningWorkers() << " task queue workers still run";
    ::unsetenv("HALVIO_HOME");
    processFileCache().clear();
    processFileCache().limit = cacheLimit;
  }

  // Starts the test bed (its options as adjust leaves them) and points the
  // cloud client at it.
  void startBed(const std::function<void(LocalBed::Options&)>& adjust = {}) {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    LocalBed::Options options;
    options.largeFileMegabytes = 2;
    if (adjust) adjust(options);
    bed = std::make_unique<LocalBed>(options);
    bed->start();
    CloudSettings cloud = Model::cloudSettings();
    cloud.baseUrl = bed->cloudUrl();
    cloud.caFile = bed->caFile();
    Model::setCloudSettings(cloud);
  }

  void storeCredentials() {
    settings.setValue("username_preference", bed ? bed->options().user : "alice");
    secrets.write("password_preference", bed ? bed->options().password : "halvio-pw");
  }

  // Makes the delegate (its init) and watches the Model's states. The photo
  // folder it watches is the case's own (empty unless a case puts photos
  // there and a library on it).
  void makeDelegate(halvio::app::AppStateSource* state = nullptr,
                    halvio::app::AppDelegate::Options options = halvio::app::AppDelegate::Options()) {
    options.picturesFolder = picturesFolder();
    delegate = std::make_unique<halvio::app::AppDelegate>(
        halvio::app::AppServices{settings, secrets, reachability, state ? *state : appState}, options);
    auto log = states;
    stateConnection = Model::instance()->stateChanged.connect([log](Model::State::Value v) { log->add(v); });
  }

  void launch(halvio::app::AppRoot* root = nullptr) {
    if (!delegate) makeDelegate();
    delegate->didFinishLaunching(root ? root : &recordingRoot);
  }

  std::string picturesFolder() const { return home.path() + "/Pictures"; }

  bool stateBecomes(int state, int limitMs = 20000) {
    return processUntil([&] { return Model::instance()->state() == state; }, limitMs);
  }

  struct StateLog {
    void add(int v) {
      std::lock_guard<std::mutex> lock(mutex);
      values.push_back(v);
    }
    int count(int v) {
      std::lock_guard<std::mutex> lock(mutex);
      int n = 0;
      for (int x : values) n += x == v;
      return n;
    }
    std::mutex mutex;
    std::vector<int> values;
  };

  TempDir home{"halvio-shell"};
  std::string dataHome;  // HALVIO_HOME: a link below home
  std::uint64_t cacheLimit = 0;
  std::unique_ptr<LocalBed> bed;
  halvio::app::MemorySettingsStore settings;
  halvio::app::MemorySecretStore secrets;
  FakeReachability reachability{NetworkWiFi};
  halvio::app::ManualAppStateSource appState;
  RecordingRoot recordingRoot;
  std::unique_ptr<halvio::app::AppDelegate> delegate;
  std::shared_ptr<StateLog> states;
  boost::signals2::scoped_connection stateConnection;
};

}  // namespace halvio::test
