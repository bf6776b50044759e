// When the backup manager works: the network (through the reachability feed),
// the backup settings, the Model's states, the backup device, the photo
// library's failures and its periodic refresh. States are checked by number:
// 0 Init, 1 Scanning, 2 WaitingForConnection, 3 WaitingForWiFiConnection,
// 5 ConnectingToDevice, 6 Uploading, 7 BackupCompleted, 8 Error,
// 9 BackupDisabled.
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "backup_bed.h"
#include "smb/connection_factory.h"
#include "smb/device_connection.h"

namespace halvio::test {
namespace {

using S = BackupManager::State;

bool contains(const std::vector<int>& states, int value) {
  return std::find(states.begin(), states.end(), value) != states.end();
}

class BackupDecisions : public ::testing::Test {
 protected:
  BackupBed bed;
};

TEST_F(BackupDecisions, AnEmptyLibraryEndsCompletedWithAFolderAndDisabledWithoutOne) {
  BackupManager& manager = bed.make();
  EXPECT_EQ(S::Init, manager.state());
  manager.rescan();
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupDisabled));
  EXPECT_EQ((std::vector<int>{S::Scanning, S::BackupDisabled}), bed.recorder->states());

  bed.recorder->clear();
  manager.setBackupUrl(BackupBed::kBackupUrl, false);  // both maps empty: a rescan
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupCompleted));
  EXPECT_EQ((std::vector<int>{S::Scanning, S::BackupCompleted}), bed.recorder->states());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(2, bed.library->listings());  // no loop
}

// Turned on, or another folder chosen: the library is listed then, so a
// photo added since the last listing (with no change reported) goes up at
// once; the same folder stored again decides from this run's listing.
TEST_F(BackupDecisions, TurningTheBackupOnOrChangingItsFolderListsTheLibrary) {
  BackupManager& manager = bed.make();
  manager.rescan();
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupDisabled));
  struct Step {
    const char* what;
    const char* folder;
    const char* added;
    int listings;
  };
  const Step steps[] = {
      {"turned on", BackupBed::kBackupUrl, "IMG_0001.JPG", 1},
      {"another folder", "smb://dev-a/photos/Elsewhere", "IMG_0002.JPG", 1},
      {"the same folder again", "smb://dev-a/photos/Elsewhere", nullptr, 0},
  };
  std::vector<std::string> uploaded;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.added) bed.library->add(step.added, 1600000100, step.what);
    const int before = bed.library->listings();
    bed.recorder->clear();
    manager.setBackupUrl(step.folder, false);
    ASSERT_TRUE(bed.recorder->settlesIn(S::BackupCompleted));
    EXPECT_EQ(before + step.listings, bed.library->listings());
    if (step.listings) {
      EXPECT_EQ(S::Scanning, bed.recorder->states().front());
    }
    if (step.added) uploaded.push_back(step.added);
    EXPECT_EQ(uploaded, bed.upload.uploaded());
    EXPECT_EQ(0u, manager.toUploadCount());
  }
}

TEST_F(BackupDecisions, TheNetworkTheCellularSettingAndTheModelDecide) {
  bed.addThreePhotos();
  BackupManager& manager = bed.make();
  manager.rescan();
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupDisabled));
  const std::string elsewhere = "smb://no-such-device/photos/Backup";  // the connect ends in 9 at once
  struct Case {
    const char* what;
    NetworkKind network;
    bool useCellular;
    ModelState::Value model;
    int settlesIn;
    bool connects;
  };
  const Case cases[] = {
      {"no network", NetworkNone, false, ModelState::Initial, S::WaitingForConnection, false},
      {"cellular, not allowed", NetworkCellular, false, ModelState::Initial, S::WaitingForWiFiConnection, false},
      {"cellular, allowed", NetworkCellular, true, ModelState::Initial, S::BackupDisabled, true},
      {"Wi-Fi", NetworkWiFi, false, ModelState::Initial, S::BackupDisabled, true},
      {"Wi-Fi, signed in offline", NetworkWiFi, false, ModelState::Cached, S::WaitingForConnection, false},
      {"no network, cellular allowed", NetworkNone, true, ModelState::Initial, S::WaitingForConnection, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bed.reachability.set(c.network);
    EXPECT_EQ(static_cast<int>(c.network), bed.model->connectionType());  // through the feed
    if (bed.model->state() != c.model) bed.model->setState(c.model);
    ASSERT_TRUE(bed.recorder->settlesIn(bed.manager->state()));
    bed.recorder->clear();
    manager.setBackupUrl(elsewhere, c.useCellular);
    // A try announces the state it found again before it connects: where
    // that is the state it ends in, the connect is waited for first.
    if (c.connects) {
      ASSERT_TRUE(eventually([&] { return contains(bed.recorder->states(), S::ConnectingToDevice); }));
    }
    ASSERT_TRUE(bed.recorder->settlesIn(c.settlesIn));
    EXPECT_EQ(c.connects, contains(bed.recorder->states(), S::ConnectingToDevice));
    EXPECT_EQ(c.useCellular, manager.useCellularData());
    EXPECT_EQ(elsewhere, manager.backupUrl());
  }
}

TEST_F(BackupDecisions, AfterAScanTheModelsOfflineViewIsNotLookedAt) {
  bed.addThreePhotos();
  BackupManager& manager = bed.make();
  bed.model->setState(ModelState::Cached);
  manager.setBackupUrl("smb://no-such-device/photos/Backup", false);  // both maps empty: rescans
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupDisabled));
  EXPECT_TRUE(contains(bed.recorder->states(), S::ConnectingToDevice));

  bed.recorder->clear();
  manager.updateState();  // now the maps are known: the offline view waits
  ASSERT_TRUE(bed.recorder->settlesIn(S::WaitingForConnection));
  EXPECT_EQ((std::vector<int>{S::WaitingForConnection}), bed.recorder->states());
}

TEST_F(BackupDecisions, TheModelsStatesMoveTheManager) {
  bed.addThreePhotos();
  BackupManager& manager = bed.make();
  bed.reachability.set(NetworkNone);  // the Model goes offline (1): the manager re-evaluates, so scans
  ASSERT_EQ(ModelState::Cached, bed.model->state());
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupDisabled));
  bed.recorder->clear();

  bed.model->setState(ModelState::Login);  // a rescan
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupDisabled));
  EXPECT_EQ((std::vector<int>{S::Scanning, S::BackupDisabled}), bed.recorder->states());

  bed.recorder->clear();
  bed.model->setState(ModelState::Logout);  // back to Init (no uploader installed)
  ASSERT_TRUE(bed.recorder->settlesIn(S::Init));

  manager.setBackupUrl(BackupBed::kBackupUrl, false);
  ASSERT_TRUE(bed.recorder->settlesIn(S::WaitingForConnection));
  bed.recorder->clear();
  bed.model->setState(ModelState::Initial);  // WaitingForConnection ignores it
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(bed.recorder->states().empty());

  // Online re-evaluates in 2 (and 0 and 3); the network is back now.
  bed.reachability.set(NetworkWiFi);
  bed.upload.hold();
  bed.model->setState(ModelState::Online);
  ASSERT_TRUE(bed.upload.waitUntilHeld());
  EXPECT_EQ(S::Uploading, manager.state());
  bed.recorder->clear();
  bed.model->setState(ModelState::Online);  // Uploading ignores it
  bed.model->setState(ModelState::Initial);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(bed.recorder->states().empty());
  bed.upload.release();
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupCompleted));

  bed.recorder->clear();
  bed.model->setState(ModelState::Cached);  // 7 re-evaluates on 1
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupCompleted));
  EXPECT_EQ((std::vector<int>{S::BackupCompleted}), bed.recorder->states());
}

TEST_F(BackupDecisions, ABackupFolderOnADeviceTheModelDoesNotKnowDisablesTheBackup) {
  bed.addThreePhotos();
  BackupManager& manager = bed.make();
  manager.rescan();
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupDisabled));
  bed.recorder->clear();
  manager.setBackupUrl("smb://no-such-device/photos/Backup", false);
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupDisabled));
  // Turned on: the library is listed (1); connectBackupDevice announces the
  // state it found (1) again first.
  EXPECT_EQ((std::vector<int>{S::Scanning, S::Scanning, S::ConnectingToDevice, S::BackupDisabled}),
            bed.recorder->states());
  EXPECT_EQ(0, bed.connector->connects);
}

TEST_F(BackupDecisions, ADeviceThatCannotBeConnectedIsAnErrorAndRetryConnectsAgain) {
  bed.addThreePhotos();
  BackupManager& manager = bed.make();
  bed.connector->type = 0;  // no address found: the connect fails
  manager.setBackupUrl(BackupBed::kBackupUrl, false);
  ASSERT_TRUE(bed.recorder->settlesIn(S::Error));
  const Error error = manager.lastError();
  EXPECT_EQ(2, error.type);
  EXPECT_EQ(3, error.code);
  // The device's own words for why.
  EXPECT_EQ(bed.device->name() + " cannot be reached: no address was found for it", error.message);

  bed.connector->type = 3;
  manager.retry();
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupCompleted)) << ::testing::PrintToString(bed.recorder->states()) << " device " << bed.device->state();
  EXPECT_EQ(3u, bed.upload.uploaded().size());
  const Error none = manager.lastError();
  EXPECT_EQ(0, none.type);
  EXPECT_EQ(0, none.code);
  EXPECT_EQ("", none.message);
}

TEST_F(BackupDecisions, ADeviceThatCannotBeConnectedCarriesItsCauseInTheError) {
  bed.addThreePhotos();
  BackupManager& manager = bed.make();
  bed.connector->throwOnConnect = true;
  manager.setBackupUrl(BackupBed::kBackupUrl, false);
  ASSERT_TRUE(bed.recorder->settlesIn(S::Error));
  const Error error = manager.lastError();
  EXPECT_EQ(2, error.type);
  EXPECT_EQ(3, error.code);
  EXPECT_FALSE(bed.device->connectError().empty());
  EXPECT_EQ(bed.device->connectError(), error.message);
}

TEST_F(BackupDecisions, ADeviceStillConnectingIsWaitedForUpToTheLimit) {
  bed.addThreePhotos();
  {
    BackupManager& manager = bed.make(std::chrono::seconds(20));
    bed.connector->hold();
    ASSERT_TRUE(bed.device->connect(false));
    bed.connector->waitUntilEntered();
    ASSERT_EQ(Device::Connecting, bed.device->state());
    manager.setBackupUrl(BackupBed::kBackupUrl, false);
    ASSERT_TRUE(eventually([&] { return manager.state() == S::ConnectingToDevice; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(S::ConnectingToDevice, manager.state());  // still waiting
    bed.connector->release();
    ASSERT_TRUE(bed.recorder->settlesIn(S::BackupCompleted));
    EXPECT_EQ(3u, bed.upload.uploaded().size());
    EXPECT_EQ(1, bed.connector->connects);
  }

  // A device that stays connecting past the limit: Error(2, 3).
  ASSERT_TRUE(bed.device->disconnect(true));
  ASSERT_EQ(Device::Disconnected, bed.device->state());
  bed.library->add("IMG_0004.JPG", 1600000400, "fourth");
  bed.manager->reset();
  bed.manager->shutdown();
  BackupManager& manager = bed.make(std::chrono::milliseconds(300));
  bed.connector->hold();
  ASSERT_TRUE(bed.device->connect(false));
  bed.connector->waitUntilEntered();
  const auto start = std::chrono::steady_clock::now();
  manager.setBackupUrl(BackupBed::kBackupUrl, false);
  ASSERT_TRUE(bed.recorder->settlesIn(S::Error));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(3, manager.lastError().code);
  bed.connector->release();
}

// The connect the backup asks for itself ends the try at the limit too,
// however long the device takes over it (a silent cloud, a tunnel that does
// not answer): the error names the device and the limit, and once the
// device has connected by itself a retry goes on.
TEST_F(BackupDecisions, ATryEndsAtTheLimitWhenTheConnectItAskedForHangs) {
  bed.addThreePhotos();
  BackupManager& manager = bed.make(std::chrono::milliseconds(300));
  ASSERT_EQ(Device::Disconnected, bed.device->state());
  // An earlier try failed: the device keeps its cause beside the next wait.
  bed.connector->type = 0;
  ASSERT_TRUE(bed.device->connect(true));
  ASSERT_FALSE(bed.device->connectError().empty());
  bed.connector->type = 3;
  const int before = bed.connector->connects;
  bed.connector->hold();
  struct Release {
    FakeDeviceConnector& connector;
    ~Release() { connector.release(); }  // whatever fails, the device's connect ends
  } release{*bed.connector};
  const auto start = std::chrono::steady_clock::now();
  manager.setBackupUrl(BackupBed::kBackupUrl, false);
  ASSERT_TRUE(bed.recorder->settlesIn(S::Error));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  bed.connector->waitUntilEntered();  // under the fake's lock: its count is read after the connect wrote it
  EXPECT_EQ(before + 1, bed.connector->connects) << "the backup asked for the connect";
  EXPECT_EQ(Device::Connecting, bed.device->state()) << "the device's connect goes on";
  const Error error = manager.lastError();
  EXPECT_EQ(2, error.type);
  EXPECT_EQ(3, error.code);
  EXPECT_EQ("Home NAS did not connect within 0.3 s", error.message);

  bed.connector->release();
  ASSERT_TRUE(eventually([&] { return bed.device->isConnected(); }));
  bed.recorder->clear();
  manager.retry();
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupCompleted));
  EXPECT_EQ(3u, bed.upload.uploaded().size());
  EXPECT_EQ(before + 1, bed.connector->connects);
}

// A try that finds the device disconnecting connects it once it is
// disconnected: the Disconnected that the disconnect ends in is not the
// failure of a connect the try asked for. The slot that holds the device's
// worker in that state lets the try look at it then.
TEST_F(BackupDecisions, ATryThatFindsTheDeviceDisconnectingConnectsItAfterwards) {
  bed.addThreePhotos();
  BackupManager& manager = bed.make(std::chrono::seconds(20));
  ASSERT_TRUE(bed.device->connect(true));
  std::promise<void> entered, gate;
  const std::shared_future<void> open = gate.get_future().share();
  bed.connector->duringDisconnect = [open, &entered](Device&) {
    entered.set_value();
    open.wait();
  };
  struct Open {
    std::promise<void>& gate;
    bool opened = false;
    void operator()() {
      if (!opened) gate.set_value();
      opened = true;
    }
    ~Open() { (*this)(); }  // whatever fails, the device's disconnect ends
  } release{gate};
  ASSERT_TRUE(bed.device->disconnect(false));
  entered.get_future().wait();
  ASSERT_EQ(Device::Disconnecting, bed.device->state());
  manager.setBackupUrl(BackupBed::kBackupUrl, false);
  ASSERT_TRUE(eventually([&] { return manager.state() == S::ConnectingToDevice; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the try looks at the disconnecting device
  EXPECT_EQ(S::ConnectingToDevice, manager.state());
  const boost::signals2::scoped_connection holding = bed.device->stateChanged.connect([](Device& device) {
    if (device.state() == Device::Disconnected) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  release();
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupCompleted)) << manager.lastError().message;
  EXPECT_EQ(3u, bed.upload.uploaded().size());
  EXPECT_EQ(2, bed.connector->connects) << "the first connect, then the try's";
}

// A library that cannot be listed: a backup that is off stays off (nothing
// to fail, nothing to retry); one that is on fails with the folder and the
// cause, and a retry lists the library again.
TEST_F(BackupDecisions, ALibraryThatCannotBeReadLeavesTheBackupOffOrIsAnErrorAndRetryScansAgain) {
  bed.addThreePhotos();
  BackupManager& manager = bed.make();
  bed.library->denyAccess(true, "~/Pictures: No such file or directory");
  manager.rescan();
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupDisabled));
  EXPECT_EQ((std::vector<int>{S::Scanning, S::BackupDisabled}), bed.recorder->states());
  EXPECT_EQ(0, manager.lastError().type);
  EXPECT_EQ("~/Pictures: No such file or directory", manager.libraryProblem());

  bed.recorder->clear();
  manager.setBackupUrl(BackupBed::kBackupUrl, false);
  ASSERT_TRUE(bed.recorder->settlesIn(S::Error));
  const Error error = manager.lastError();
  EXPECT_EQ(1, error.type);
  EXPECT_EQ(-1, error.code);
  EXPECT_EQ("~/Pictures: No such file or directory", error.message);
  EXPECT_EQ("~/Pictures: No such file or directory", manager.libraryProblem());
  EXPECT_TRUE(manager.uploadedAssets().empty());

  // Still refused: the same error again, no hang, and not logged again.
  const auto failureLines = [](const std::string& log) {
    return occurrences(log, "Backup: failed") + occurrences(log, "Photo library not accessible");
  };
  std::string log;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(bed.recorder->settlesIn(S::Error, [&] { manager.retry(); }, log));
    EXPECT_EQ((std::vector<int>{S::Scanning, S::Error}), bed.recorder->states());
    EXPECT_EQ(failureLines(log), 0) << log;
  }

  bed.library->denyAccess(false);
  manager.retry();
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupCompleted));
  EXPECT_EQ(3u, manager.uploadedAssets().size());
  EXPECT_EQ("", manager.libraryProblem());

  // Once the library was listed and its photos went up, the same failure is
  // news again.
  bed.library->denyAccess(true, "~/Pictures: No such file or directory");
  ASSERT_TRUE(bed.recorder->settlesIn(S::Error, [&] { manager.rescan(); }, log));
  EXPECT_EQ(failureLines(log), 2) << log;
}

TEST_F(BackupDecisions, ThePeriodicRescanWaitsForASignedInManagerThatIsNotBusy) {
  bed.addThreePhotos();
  BackupManager& manager = bed.make();
  ASSERT_TRUE(bed.library->watched());
  manager.rescan();
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupDisabled));
  ASSERT_EQ(1, bed.library->listings());

  bed.model->setState(ModelState::Initial);
  bed.library->fireChanged();  // signed out: nothing
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(1, bed.library->listings());

  bed.upload.hold();
  bed.model->setState(ModelState::Online);
  manager.setBackupUrl(BackupBed::kBackupUrl, false);
  ASSERT_TRUE(bed.upload.waitUntilHeld());
  bed.library->fireChanged();  // uploading: nothing
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(2, bed.library->listings()) << "the one listing is the backup's turning on";
  bed.upload.release();
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupCompleted));

  bed.library->add("IMG_0009.JPG", 1600000900, "new");
  bed.library->fireChanged();  // idle and signed in: the new photo is found and uploaded
  ASSERT_TRUE(eventually([&] { return bed.library->listings() == 3; }));
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupCompleted));
  EXPECT_EQ(4u, bed.upload.uploaded().size());
}

// A failure of the device or the folder waits for the photos tab's growing
// retries (and Retry, the device's answer, a change the folder's watcher
// sees): the library's periodic listing does not try it again each time, or
// the wait would never grow past its interval. A library that could not be
// listed is seen back by that listing.
TEST_F(BackupDecisions, ThePeriodicListingLeavesAFailureToItsRetries) {
  bed.addThreePhotos();
  bed.upload.script([](const AssetPtr&) { return Error(2, 2, "The folder Backup is not on Home NAS"); });
  BackupManager& manager = bed.make();
  manager.setBackupUrl(BackupBed::kBackupUrl, false);
  ASSERT_TRUE(bed.recorder->settlesIn(S::Error));
  const int listed = bed.library->listings();
  bed.library->fireChanged();  // the periodic listing: nothing
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(listed, bed.library->listings());
  EXPECT_EQ(S::Error, manager.state());

  bed.library->denyAccess(true, "~/Pictures: No such file or directory");
  manager.rescan();
  ASSERT_TRUE(bed.recorder->settlesIn(S::Error));
  ASSERT_EQ("~/Pictures: No such file or directory", manager.libraryProblem());
  bed.library->denyAccess(false);
  bed.upload.script([](const AssetPtr&) { return Error(); });
  bed.library->fireChanged();  // the library is back: the listing finds it
  // (Completed is also the state the try passes through before its uploads.)
  ASSERT_TRUE(eventually([&] { return bed.upload.uploaded().size() == 3u; }));
  ASSERT_TRUE(eventually([&] { return manager.state() == S::BackupCompleted; }));
  EXPECT_EQ(3u, bed.upload.uploaded().size());
}

// A failure of the device waits for its retries through the steps of a
// sign-in that comes and goes (the cloud or the peer network out of reach):
// Login, the offline view and Online again start no try of their own; the
// retry does.
TEST_F(BackupDecisions, TheModelsSignInStepsLeaveAFailureToItsRetries) {
  bed.addThreePhotos();
  BackupManager& manager = bed.make();
  bed.connector->type = 0;  // no address found: the connect fails
  manager.setBackupUrl(BackupBed::kBackupUrl, false);
  ASSERT_TRUE(bed.recorder->settlesIn(S::Error));
  const int connects = bed.connector->connects;
  bed.recorder->clear();
  for (ModelState::Value step : {ModelState::Login, ModelState::Cached, ModelState::Login, ModelState::Online})
    bed.model->setState(step);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(bed.recorder->states().empty()) << ::testing::PrintToString(bed.recorder->states());
  EXPECT_EQ(connects, bed.connector->connects);
  EXPECT_EQ(S::Error, manager.state());

  bed.connector->type = 3;
  manager.retry();
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupCompleted));
  EXPECT_EQ(3u, bed.upload.uploaded().size());
}

// A backup turned off while its try connects ends off, not failed: its
// empty folder is never handed to an upload ("Invalid URL specified") nor
// logged as a failure.
TEST_F(BackupDecisions, ABackupTurnedOffWhileItConnectsEndsOffNotFailed) {
  bed.addThreePhotos();
  for (const bool connects : {true, false}) {
    SCOPED_TRACE(connects ? "the connect works" : "the connect fails");
    BackupManager& manager = bed.make();
    bed.connector->type = connects ? 3 : 0;
    bed.connector->hold();
    manager.setBackupUrl(BackupBed::kBackupUrl, false);
    bed.connector->waitUntilEntered();
    manager.setBackupUrl("", false);
    bed.recorder->clear();
    bed.connector->release();
    ASSERT_TRUE(bed.recorder->settlesIn(S::BackupDisabled)) << ::testing::PrintToString(bed.recorder->states());
    EXPECT_FALSE(contains(bed.recorder->states(), S::Error)) << ::testing::PrintToString(bed.recorder->states());
    EXPECT_FALSE(contains(bed.recorder->states(), S::Uploading));
    EXPECT_TRUE(bed.upload.uploaded().empty());
    EXPECT_EQ(0, manager.lastFailure().type);
    if (bed.device->isConnected()) {
      ASSERT_TRUE(bed.device->disconnect(true));
    }
    bed.manager->reset();
    bed.manager->shutdown();
  }
}

// A rescan asked for while the worker is busy is not dropped by a connect
// asked for after it (the backup folder set, the device back): the photo
// added since the last listing goes up in the same run.
TEST_F(BackupDecisions, ARescanWaitingWhenAConnectIsAskedForStillListsTheLibrary) {
  bed.addThreePhotos();
  BackupManager& manager = bed.make(std::chrono::seconds(20));
  manager.rescan();
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupDisabled));
  const int listings = bed.library->listings();
  bed.connector->hold();
  struct Release {
    FakeDeviceConnector& connector;
    ~Release() { connector.release(); }  // whatever fails, the device's connect ends
  } release{*bed.connector};
  manager.setBackupUrl(BackupBed::kBackupUrl, false);  // the worker waits in the connect
  bed.connector->waitUntilEntered();
  bed.library->add("IMG_0004.JPG", 1600000400, "fourth");
  manager.rescan();
  manager.setBackupUrl(BackupBed::kBackupUrl, false);
  bed.connector->release();
  ASSERT_TRUE(eventually([&] { return bed.upload.uploaded().size() == 4; }))
      << bed.upload.uploaded().size() << " photos went up";
  ASSERT_TRUE(bed.recorder->settlesIn(S::BackupCompleted));
  // The backup turned on, then the rescan asked for while it connected.
  EXPECT_EQ(listings + 2, bed.library->listings());
}

// A settle of the list of work under way that its timer asked for while
// an upload ran is not dropped by a rescan that empties the queue, though
// the rescan connects nothing (no Wi-Fi): the device is asked again after
// it. Each settle makes a connection to the device (here one that never
// reaches it), so the temporary file is never settled and its timer goes on.
TEST_F(BackupDecisions, ASettleWaitingWhenARescanIsAskedForStillAsksTheDevice) {
  std::atomic<int> asked{0};
  com_tobrant::setConnectionCreator([&asked](const std::string& url) -> std::unique_ptr<com_tobrant::SMBConnection> {
    ++asked;
    return std::make_unique<DeviceConnection>(url);
  });
  struct Restore {
    ~Restore() { installDeviceConnections(); }
  } restore;

  bed.addThreePhotos();
  bed.settleAgain.first = std::chrono::milliseconds(200);
  bed.settleAgain.most = std::chrono::milliseconds(200);
  BackupManager& manager = bed.make();
  halvio::backup::LeftoverEntry entry;
  entry.temporaryUrl = std::string(BackupBed::kBackupUrl) + "/.IMG_0009.JPG.tmp";
  entry.photo = "IMG_0009.JPG";
  entry.date = boost::posix_time::from_time_t(1600000900);
  entry.size = 10;
  entry.created = boost::posix_time::from_time_t(1700000000);
  ASSERT_EQ("", manager.listLeftover(entry));
  bed.upload.hold();
  manager.setBackupUrl(BackupBed::kBackupUrl, false);
  ASSERT_TRUE(bed.upload.waitUntilHeld());
  ASSERT_GE(asked.load(), 1) << "the try's connect settles first";
  // The timer's settle waits behind the upload.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const int before = asked.load();
  bed.reachability.set(NetworkCellular);
  manager.rescan();
  bed.upload.release();
  ASSERT_TRUE(bed.recorder->settlesIn(S::WaitingForWiFiConnection));
  EXPECT_TRUE(eventually([&] { return asked.load() >= before + 2; }, std::chrono::seconds(10)))
      << asked.load() - before << " settles after the rescan";
  EXPECT_EQ(1u, manager.leftoverCount());
}

}  // namespace
}  // namespace halvio::test
