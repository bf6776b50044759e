#pragma once

// The Model in this process with the tunnel's real manager, against the local
// test bed with its device away from home: the cloud double lists "Home NAS"
// on the local network and "Away NAS", which only the peer network reaches
// (its smbd and minidlna sit behind the far-end node, in a network of their
// own that this process has no route to). What the tests of the Model through
// the tunnel share: the fixture and small waits on the Model's asynchronous
// answers.
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/weak_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/folder_listing.h"
#include "cloud/cloud_settings.h"
#include "e2e/away_device.h"
#include "e2e/local_bed.h"
#include "model/device.h"
#include "model/file.h"
#include "model/file_cache.h"
#include "model/model.h"
#include "model/share.h"
#include "model/transfer_manager.h"
#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_params.h"
#include "p2p/manager/p2p_manager_impl.h"
#include "peers/temp_dir.h"
#include "platform/paths.h"
#include "support/netns.h"
#include "support/waited_flag.h"

namespace halvio::test {

// True when cond holds within limit (checked every 20 ms).
inline bool tunnelEventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A flag set on a worker thread and waited for with a limit.
using TunnelFlag = WaitedFlag;

// The end of one share-list request: the names, or the error the device
// recorded when no list came.
struct TunnelShareList {
  bool received = false;
  std::vector<std::string> names;
  std::string error;
};

// The end of one download: its error text (empty when it worked).
struct TunnelDownload {
  bool finished = false;
  std::string error;
};

class ModelTunnelFixture : public ::testing::Test {
 protected:
  // How long one answer of the Model may take here (a loaded machine, the
  // sanitizers); every case stays well below its whole time limit.
  static constexpr std::chrono::milliseconds kAnswerLimit{10000};

  void SetUp() override {
    static int cases = 0;
    ASSERT_EQ(++cases, 1) << "each case needs a process of its own (the file cache and the transfer manager "
                             "live until the process ends), as CTest runs them";
  }

  void TearDown() override {
    boost::weak_ptr<Model> last = Model::existing();
    Model::destroyInstance();
    // A task still running on the Model's queue holds the Model; the manager
    // it uses ends only after it.
    tunnelEventually([&] { return last.expired(); }, std::chrono::seconds(10));
    EXPECT_TRUE(last.expired()) << "the Model outlived its test";
    m_manager.reset();  // signs out of the peer network
    Model::setP2PManagerFactory(nullptr);
    Model::setCloudSettings(CloudSettings());
    Model::setPeerCredentials("", "");
    if (m_idleUnitMs) p2p_timing().idle_unit_ms = m_idleUnitMs;
    p2p_params_defaults();
    if (HasFailure() && m_bed) std::cout << m_bed->logs() << "\n";
    m_bed.reset();
    ::unsetenv("HALVIO_HOME");
  }

  // Starts the bed with its device away from home (through the relay when
  // relayed) and makes the Model use the tunnel's manager on its doubles.
  void startBed(bool relayed = false) {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    // The file cache and the transfer manager live until the process ends:
    // so does their folder.
    static TempDir home("halvio-model-tunnel");
    ::setenv("HALVIO_HOME", home.path().c_str(), 1);
    LocalBed::Options options;
    options.largeFileMegabytes = 2;
    options.awayDevice = true;
    options.awayRelayed = relayed;
    m_bed = std::make_unique<LocalBed>(options);
    m_bed->start();
    CloudSettings cloud = Model::cloudSettings();
    cloud.baseUrl = m_bed->cloudUrl();
    cloud.caFile = m_bed->caFile();
    Model::setCloudSettings(cloud);
    FileCache::instance(halvio::fileCacheDirectory().c_str(), 1024);
    const P2PManagerSettings settings = away().managerSettings();
    Model::setP2PManagerFactory([this, settings]() -> P2PManager* {
      m_manager = std::make_unique<P2PManagerImpl>(settings);
      shortenTunnelWaits();
      return m_manager.get();
    });
  }

  // After the manager is made (it sets the tunnel's timings to their
  // defaults); TearDown puts them back.
  void shortenTunnelWaits() {
    p2p_timings& timing = p2p_timing();
    // A try the device's side never takes (the relayed device refuses
    // direct links) is given up after this long instead of 8.4 s, so the
    // relay is reached within seconds.
    timing.connect_ready_ms = 3000;
    // A connect the device's side answers with an error is not followed by
    // a wait of 11 s for the device to connect the other way round.
    timing.reverse_wait_ms = 200;
  }

  // Once the device's node is dead: a link that hears nothing for three of
  // these units is taken as gone, so the loss shows within seconds instead
  // of the product's 45. (Not before: a live node sends its keep-alives only
  // after 15 s of silence.)
  void noticeSilentLinksSoon() {
    p2p_timings& timing = p2p_timing();
    if (!m_idleUnitMs) m_idleUnitMs = timing.idle_unit_ms;
    timing.idle_unit_ms = 1000;
    // The idle-link closer sleeps until a link falls silent by the limit it
    // last read: it looks again with the new one.
    if (m_manager) p2p_wake(m_manager->context());
  }

  AwayDevice& away() { return m_bed->away(); }
  LocalBed& bed() { return *m_bed; }

  // The Model signed in with the bed's account (cloud and peer network).
  Model& signIn() {
    Model* model = Model::instance();
    model->start(Model::ConnectionWiFi);
    model->login(m_bed->options().user, m_bed->options().password);
    return *model;
  }

  // The Model's device of that display name, or null.
  static boost::shared_ptr<Device> deviceNamed(Model& model, const std::string& name) {
    for (const auto& device : model.devices())
      if (device->name() == name) return device;
    return {};
  }

  // Asks the device for its shares and waits for the request's end.
  static TunnelShareList listShares(Device& device) {
    auto received = std::make_shared<TunnelFlag>();
    auto requested = std::make_shared<TunnelFlag>();
    boost::signals2::scoped_connection onRequested =
        device.sharesRequested.connect([requested](Device&) { requested->set(); });
    boost::signals2::scoped_connection onReceived = device.sharesReceived.connect(
        [received](Device&, const boost::ptr_vector<Share>&) { received->set(); });
    { LockedShares ignored = device.shares(true); }
    TunnelShareList result;
    if (!requested->waitFor(kAnswerLimit)) {
      result.error = "(the share request did not start)";
      return result;
    }
    // A failed request emits nothing: its end shows in the refreshing flag.
    tunnelEventually([&] { return received->isSet() || !device.isRefreshing(); }, kAnswerLimit);
    result.received = received->waitFor(std::chrono::milliseconds(200));
    if (!result.received) {
      result.error = device.isRefreshing() ? "(no end within the limit)" : device.sharesError();
      return result;
    }
    LockedShares shares = device.shares(false);
    for (const Share& share : *shares) result.names.push_back(share.name());
    return result;
  }

  // The listing of path ("Share/a/b") on the device, online; throws the
  // listing's error (StepFailed).
  static FolderListing listPath(Device& device, const std::vector<std::string>& path) {
    boost::shared_ptr<File> folder;
    {
      LockedShare share = device.lockShare(path.front());
      if (!share.second) throw std::runtime_error("no share " + path.front());
      folder = share->root();
    }
    for (std::size_t level = 1;; ++level) {
      FolderListing listing = listFolder(folder, true, kAnswerLimit);
      if (level == path.size()) return listing;
      folder = findChild(listing, path[level]);
      if (!folder) throw std::runtime_error("no folder " + path[level]);
    }
  }

  // The file at "Share/a/file", its folders listed on the way.
  static boost::shared_ptr<File> fileAt(Device& device, const std::string& pathText) {
    std::vector<std::string> path = splitPath(pathText);
    const std::string name = path.back();
    path.pop_back();
    boost::shared_ptr<File> file = findChild(listPath(device, path), name);
    if (!file) throw std::runtime_error("no file " + pathText);
    return file;
  }

  // Downloads url into the cache and waits for the end (at most limit);
  // beforeEnd, when set, runs on this thread once the first bytes came, while
  // the download waits for it.
  static TunnelDownload download(const std::string& url, std::chrono::milliseconds limit,
                                 const std::function<void()>& beforeEnd = nullptr) {
    TransferManager& transfers = TransferManager::instance();
    auto finished = std::make_shared<TunnelFlag>();
    auto firstBytes = std::make_shared<TunnelFlag>();
    auto goOn = std::make_shared<TunnelFlag>();
    auto error = std::make_shared<std::string>();
    if (!beforeEnd) goOn->set();
    boost::signals2::scoped_connection onProgress = transfers.downloadProgress.connect(
        [url, firstBytes, goOn](const std::string& doneUrl, std::uint64_t done, std::uint64_t) {
          if (doneUrl == url && done > 0) {
            firstBytes->set();
            goOn->waitFor(std::chrono::seconds(30));
          }
          return true;
        });
    boost::signals2::scoped_connection onFinished = transfers.downloadFinished.connect(
        [url, finished, error](const std::string& doneUrl, std::exception* e) {
          if (doneUrl != url) return;
          *error = e ? (*e->what() ? e->what() : "(an error without text)") : "";
          finished->set();
        });
    TunnelDownload result;
    if (!transfers.download(url)) {
      result.error = "(a download of this file is already running)";
      return result;
    }
    if (beforeEnd) {
      if (firstBytes->waitFor(limit)) beforeEnd();
      goOn->set();
    }
    result.finished = finished->waitFor(limit);
    if (!result.finished) {
      transfers.cancelDownload(url);
      finished->waitFor(kAnswerLimit);
      result.error = "(not finished within the limit)";
      return result;
    }
    result.error = *error;
    return result;
  }

 private:
  std::unique_ptr<LocalBed> m_bed;
  std::unique_ptr<P2PManagerImpl> m_manager;
  int m_idleUnitMs = 0;  // the value noticeSilentLinksSoon replaced (0: none)
};

}  // namespace halvio::test
