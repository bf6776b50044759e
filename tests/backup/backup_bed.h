#pragma once

// What the backup manager's tests share: a recorder of the manager's signals,
// a scripted upload step (the seam where the SMB upload of one photo runs),
// and a signed-out Model that knows one device, "dev-a", connected through a
// fake connector, with a fake photo library and a fake reachability.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "backup/asset_helper.h"
#include "backup/backup_manager.h"
#include "backup/reachability_feed.h"
#include "backup_test_support.h"
#include "fakes/fake_photo_library.h"
#include "fakes/fake_reachability.h"
#include "model/db/db_helper.h"
#include "model/device.h"
#include "model/device_connector.h"
#include "model/fakes/fake_device_connector.h"
#include "model/fakes/test_home.h"
#include "model/model.h"
#include "cloud/cloud_settings.h"

namespace halvio::test {

// Polls until done() or the limit; true when done() held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Everything the manager announces, in order, as short texts: "state 5",
// "started IMG_1.JPG", "finished IMG_1.JPG ok", "assets 2/1", and the states
// alone as numbers.
class BackupRecorder {
 public:
  explicit BackupRecorder(BackupManager& manager) {
    m_connections.emplace_back(manager.stateChanged.connect([this](BackupManager&, BackupManager::State::Value v) {
      add("state " + std::to_string(v), static_cast<int>(v));
    }));
    m_connections.emplace_back(manager.uploadStarted.connect(
        [this](BackupManager&, AssetPtr photo) { add("started " + photo->name()); }));
    m_connections.emplace_back(manager.uploadFinished.connect([this](BackupManager&, AssetPtr photo, bool ok) {
      add("finished " + photo->name() + (ok ? " ok" : " failed"));
    }));
    m_connections.emplace_back(
        manager.assetsChanged.connect([this](BackupManager&, const AssetsMap& uploaded, unsigned long toUpload) {
          add("assets " + std::to_string(uploaded.size()) + "/" + std::to_string(toUpload));
        }));
    m_connections.emplace_back(manager.uploadProgress.connect([this](BackupManager&, AssetPtr, float fraction) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_progress.push_back(fraction);
    }));
  }

  std::vector<int> states() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_states;
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  std::vector<float> progress() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_progress;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_states.clear();
    m_events.clear();
    m_progress.clear();
  }
  // True once the last announced state is `state` and nothing else was
  // announced for a short while (the manager has settled there).
  bool settlesIn(int state, std::chrono::milliseconds quiet = std::chrono::milliseconds(150)) {
    std::size_t seen = 0;
    auto since = std::chrono::steady_clock::now();
    const bool settled = eventually([&] {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_events.size() != seen) {
        seen = m_events.size();
        since = std::chrono::steady_clock::now();
      }
      return !m_states.empty() && m_states.back() == state && std::chrono::steady_clock::now() - since >= quiet;
    });
    if (!settled) {
      // What the manager did instead, for the failure's report.
      std::string said;
      for (const std::string& event : events()) said += " [" + event + "]";
      std::fprintf(stderr, "not settled in state %d; announced since the last clear:%s\n", state, said.c_str());
    }
    return settled;
  }
  // Clears, runs start() and waits as settlesIn(state); log: what the
  // program wrote to standard error meanwhile.
  bool settlesIn(int state, const std::function<void()>& start, std::string& log) {
    clear();
    testing::internal::CaptureStderr();
    start();
    const bool settled = settlesIn(state);
    log = testing::internal::GetCapturedStderr();
    return settled;
  }

 private:
  void add(const std::string& event, int state = -1) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(event);
    if (state >= 0) m_states.push_back(state);
  }

  std::mutex m_mutex;
  std::vector<std::string> m_events;
  std::vector<int> m_states;
  std::vector<float> m_progress;
  std::vector<boost::signals2::scoped_connection> m_connections;
};

// The upload step of the tests: reads the photo through its helper, reports
// progress, and ends as scripted (default: success). It can hold an upload
// until release(), reporting progress every few milliseconds meanwhile, and
// stops with operation_canceled as soon as the reporter answers false, as
// the SMB write does.
class ScriptedUpload {
 public:
  typedef std::function<Error(const AssetPtr&)> Outcome;

  BackupManager::UploadStep step() {
    return [this](BackupManager&, const AssetPtr& photo, const std::string& url,
                  const BackupManager::ProgressReporter& progress) { return run(photo, url, progress); };
  }
  // The outcome of every following upload.
  void script(Outcome outcome) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outcome = std::move(outcome);
  }
  void hold() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held = false;
    m_cond.notify_all();
  }
  bool waitUntilHeld() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::seconds(15), [this] { return m_holding; });
  }
  std::vector<std::string> uploaded() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uploaded;
  }
  std::vector<std::string> bytes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
  }
  std::vector<std::string> urls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_urls;
  }
  bool running() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running;
  }

 private:
  Error run(const AssetPtr& photo, const std::string& url, const BackupManager::ProgressReporter& progress) {
    Outcome outcome;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_running = true;
      outcome = m_outcome;
    }
    struct Done {
      ScriptedUpload& self;
      ~Done() {
        std::lock_guard<std::mutex> lock(self.m_mutex);
        self.m_running = false;
      }
    } done{*this};
    std::istream& in = photo->helper().open();
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::uint64_t size = photo->helper().size();
    if (!progress(0, size)) throw boost::system::system_error(boost::system::errc::make_error_code(boost::system::errc::operation_canceled));
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_holding = m_held;
      m_cond.notify_all();
      while (m_held) {
        lock.unlock();
        const bool goOn = progress(size / 2, size);
        lock.lock();
        if (!goOn) {
          m_holding = false;
          throw boost::system::system_error(
              boost::system::errc::make_error_code(boost::system::errc::operation_canceled));
        }
        m_cond.wait_for(lock, std::chrono::milliseconds(5));
      }
      m_holding = false;
    }
    if (outcome) {
      const Error error = outcome(photo);
      if (error.type != 0) return error;
    }
    if (!progress(size, size)) throw boost::system::system_error(boost::system::errc::make_error_code(boost::system::errc::operation_canceled));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_uploaded.push_back(photo->name());
    m_bytes.push_back(content);
    m_urls.push_back(url);
    return Error();
  }

  std::mutex m_mutex;
  std::condition_variable m_cond;
  Outcome m_outcome;
  bool m_held = false;
  bool m_holding = false;
  bool m_running = false;
  std::vector<std::string> m_uploaded;
  std::vector<std::string> m_bytes;
  std::vector<std::string> m_urls;
};

// A Model (online, active user "alice") that knows the device "dev-a",
// which leaves its signed-out state at once and connects through a fake
// connector; the network comes from a fake reachability.
class BackupBed {
 public:
  static constexpr const char* kBackupUrl = "smb://dev-a/photos/Backup";

  BackupBed() {
    connector = boost::make_shared<FakeDeviceConnector>();
    connector->address = "127.0.0.2";
    DeviceConnector::install(connector);
    {
      // Stored as by an earlier run; a device object needs a Model, so the
      // Model is made again afterwards and loads the device from the database.
      DbHelper db(nullptr);
      db.setActiveUser("alice", "alice");
      std::vector<boost::shared_ptr<Device>> devices{makeDevice("dev-a", "Home NAS")};
      db.saveDevices(devices);
    }
    Model::destroyInstance();
    // The cloud service is never reached: a refused connection on loopback.
    CloudSettings cloud;
    cloud.baseUrl = "https://127.0.0.1:9";
    cloud.timeout = std::chrono::milliseconds(1000);
    Model::setCloudSettings(cloud);
    model = Model::instance();
    model->setConnectionType(static_cast<Model::ConnectionType_t>(reachability.current()));
    feed.reset(new ReachabilityFeed(reachability, *model));
    device = model->findDevice("dev-a");
    if (device) {
      device->loginFinished(0);
      eventually([this] { return device->state() == Device::Disconnected; });
    }
    // Signed in (its device-list refresh fails and keeps the stored list), so
    // that a device whose connect failed is usable again.
    model->setState(ModelState::Online);
  }
  ~BackupBed() {
    if (manager) {
      // As the Model's destructor does for the manager it owns.
      manager->reset();
      manager->shutdown();
    }
    manager.reset();
    feed.reset();
    DeviceConnector::install(nullptr);
  }

  // The manager over the fake library, with the scripted upload step.
  BackupManager& make(std::chrono::milliseconds connectLimit = std::chrono::seconds(20)) {
    BackupManager::Settings settings;
    settings.deviceConnectLimit = connectLimit;
    settings.uploadStep = upload.step();
    settings.settleAgain = settleAgain;
    manager = BackupManager::create(library, settings);
    recorder.reset(new BackupRecorder(*manager));
    return *manager;
  }

  // Three photos, added out of order.
  void addThreePhotos() {
    library->add("IMG_0003.JPG", 1600000300, "third photo");
    library->add("IMG_0001.JPG", 1600000100, "first photo");
    library->add("IMG_0002.JPG", 1600000200, "second photo");
  }

  // The names of the active user's uploaded photos in the database.
  static std::vector<std::string> recordedUploads() {
    DbHelper db(nullptr);
    PhotoRecords map;
    db.getUploadedPhotos(map, true);
    std::vector<std::string> names;
    for (const auto& entry : map) names.push_back(entry.first);
    return names;
  }

  TestHome home;  // first made, last gone: the Model goes before the folder
  boost::shared_ptr<FakeDeviceConnector> connector;
  FakeReachability reachability{NetworkWiFi};
  Model* model = nullptr;
  std::unique_ptr<ReachabilityFeed> feed;
  boost::shared_ptr<Device> device;
  std::shared_ptr<FakePhotoLibrary> library = std::make_shared<FakePhotoLibrary>();
  ScriptedUpload upload;
  halvio::backup::SettleAgainTiming settleAgain;  // for the managers make() makes
  boost::shared_ptr<BackupManager> manager;
  std::unique_ptr<BackupRecorder> recorder;
};

}  // namespace halvio::test
