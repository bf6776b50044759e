// The application delegate: start order and settings, automatic sign-in,
// the session kept while the window is minimised, transfer counting, files
// handed over by other programs.
#include "shell/shell_fixture.h"

#include <QWidget>

#include "model/db/db_helper.h"
#include "model/device.h"
#include "model/file_cache.h"

namespace halvio::test {
namespace {

using halvio::app::AppDelegate;
using halvio::app::AppState;

class AppDelegateSettings : public ShellFixture {};

TEST_F(AppDelegateSettings, LaunchReadsTheSettingsMovesTheLegacyKeysIntoTheDatabaseAndStartsTheModel) {
  {
    DbHelper db;  // alice signed in on an earlier run
    db.setActiveUser("alice", "alice");
  }
  settings.setValue("username_preference", "alice");
  settings.setValue("cachesize_preference", "0");
  settings.setValue("sort_files_by_date", "true");
  settings.setValue("backup_url_preference", "smb://halvio-nas/Public/Photos");
  settings.setValue("backup_use_cellular", "true");
  secrets.write("password_preference", "halvio-pw");
  makeDelegate();
  EXPECT_EQ(AppDelegate::sharedInstance(), delegate.get());
  EXPECT_EQ(Model::instance()->p2p(), nullptr) << "networking starts at launch, not in init";
  launch();
  EXPECT_EQ(recordingRoot.preloads, 1);
  EXPECT_NE(Model::instance()->p2p(), nullptr);
  EXPECT_EQ(Model::instance()->connectionType(), Model::ConnectionWiFi);
  ASSERT_NE(delegate->picturesWatcher(), nullptr) << "the photo folder is watched from the launch";
  EXPECT_EQ(delegate->picturesWatcher()->folder().toStdString(), picturesFolder());
  EXPECT_EQ(delegate->userName(), "alice");
  EXPECT_EQ(delegate->password(), "halvio-pw");
  EXPECT_TRUE(delegate->checkCredentials());
  EXPECT_TRUE(delegate->sortFilesByDate());
  EXPECT_EQ(delegate->cacheSize(), 1000) << "0 stands for the default";
  EXPECT_EQ(FileCache::instance().limit.load(), 1000ull << 20);
  EXPECT_FALSE(settings.contains("backup_url_preference"));
  EXPECT_FALSE(settings.contains("backup_use_cellular"));
  EXPECT_EQ(delegate->backupUrl(), "smb://halvio-nas/Public/Photos");
  EXPECT_TRUE(delegate->useCellularDataForBackup());
  EXPECT_EQ(delegate->backupPhotosDevice(), "halvio-nas");
  EXPECT_EQ(delegate->backupPhotosPath(), "/Public/Photos");
  DbHelper db;
  EXPECT_EQ(db.getBackupUrl("alice"), "smb://halvio-nas/Public/Photos");
}

TEST_F(AppDelegateSettings, WithoutAStoredUserTheLegacyKeysAreRemovedAndNothingReachesTheDatabase) {
  settings.setValue("backup_url_preference", "smb://halvio-nas/Public/Photos");
  settings.setValue("backup_use_cellular", "false");
  settings.setValue("cachesize_preference", "64");
  launch();
  EXPECT_FALSE(settings.contains("backup_url_preference"));
  EXPECT_FALSE(settings.contains("backup_use_cellular"));
  EXPECT_EQ(delegate->backupUrl(), "");
  EXPECT_FALSE(delegate->checkCredentials());
  EXPECT_EQ(delegate->cacheSize(), 64);
}

TEST_F(AppDelegateSettings, WrittenSettingsRoundTripAndThePasswordStaysOutOfTheSettings) {
  launch();
  delegate->setUserName("bob");
  delegate->setPassword("secret-pw");
  delegate->setSortFilesByDate(true);
  delegate->setCacheSize(250);
  delegate->writeDefaults();
  EXPECT_EQ(settings.value("username_preference"), std::optional<std::string>("bob"));
  EXPECT_EQ(settings.intValue("cachesize_preference"), 250);
  EXPECT_TRUE(settings.boolValue("sort_files_by_date"));
  EXPECT_FALSE(settings.contains("password_preference"));
  EXPECT_EQ(secrets.read("password_preference"), std::optional<std::string>("secret-pw"));
  EXPECT_GT(settings.syncs(), 0);
  // Signing out clears the password: it leaves the keyring too.
  delegate->setPassword("");
  delegate->writeDefaults();
  EXPECT_EQ(secrets.read("password_preference"), std::nullopt);
  delegate->readDefaults();
  EXPECT_EQ(delegate->userName(), "bob");
  EXPECT_FALSE(delegate->checkCredentials());
}

TEST_F(AppDelegateSettings, TheTransferCounterNeverGoesBelowZeroAndCountsFromManyThreads) {
  launch();
  delegate->decreaseActiveTransfersCount();
  EXPECT_EQ(delegate->activeTransfersCount(), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) delegate->increaseActiveTransfersCount();
      for (int i = 0; i < 250; ++i) delegate->decreaseActiveTransfersCount();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(delegate->activeTransfersCount(), 1000);
  processFor(50);
}

TEST_F(AppDelegateSettings, OnlyExistingRegularFilesAreTakenFromOtherProgramsAndTheLastOneWins) {
  launch();
  writeFile(home.path() + "/a.txt", "a");
  writeFile(home.path() + "/b.txt", "b");
  EXPECT_FALSE(delegate->openFile(QString::fromStdString(home.path())));
  EXPECT_FALSE(delegate->openFile(QString::fromStdString(home.path() + "/missing.txt")));
  EXPECT_TRUE(delegate->pendingFile().isEmpty());
  EXPECT_TRUE(delegate->openFile(QString::fromStdString(home.path() + "/a.txt")));
  EXPECT_TRUE(delegate->openFile(QString::fromStdString(home.path() + "/b.txt")));
  EXPECT_TRUE(delegate->pendingFile().endsWith("/b.txt"));
  processFor(50);
  EXPECT_TRUE(recordingRoot.chosen.isEmpty()) << "signed out: nothing is opened yet";
}

class AppDelegateSignIn : public ShellFixture {};

TEST_F(AppDelegateSignIn, StoredCredentialsSignInAtLaunchAndAFileKeptMeanwhileIsOpenedOnce) {
  startBed();
  if (IsSkipped()) return;
  storeCredentials();
  makeDelegate();
  writeFile(home.path() + "/photo.jpg", "jpeg");
  ASSERT_TRUE(delegate->openFile(QString::fromStdString(home.path() + "/photo.jpg")));
  launch();
  ASSERT_TRUE(stateBecomes(Model::State::Online)) << Model::instance()->lastError().what();
  ASSERT_TRUE(processUntil([&] { return recordingRoot.chosen.size() == 1; }));
  EXPECT_TRUE(recordingRoot.chosen.first().endsWith("/photo.jpg"));
  EXPECT_TRUE(delegate->pendingFile().isEmpty());
  EXPECT_EQ(settings.value("username_preference"), std::optional<std::string>(bed->options().user));
  // Online: a new file is opened at once.
  ASSERT_TRUE(delegate->openFile(QString::fromStdString(home.path() + "/photo.jpg")));
  ASSERT_TRUE(processUntil([&] { return recordingRoot.chosen.size() == 2; }));
}

TEST_F(AppDelegateSignIn, NoStoredPasswordNoSignIn) {
  startBed();
  if (IsSkipped()) return;
  settings.setValue("username_preference", bed->options().user);
  launch();
  processFor(800);
  EXPECT_EQ(Model::instance()->state(), Model::State::Initial);
  EXPECT_EQ(states->count(Model::State::Login), 0);
}

TEST_F(AppDelegateSignIn, BackToTheFrontTheTwoAutomaticSignInsRunOnce) {
  startBed();
  if (IsSkipped()) return;
  storeCredentials();
  appState.set(AppState::Background);
  launch();
  processFor(200);
  EXPECT_EQ(states->count(Model::State::Login), 0) << "no sign-in while in the background";
  // Will-enter-foreground and did-become-active each ask for a sign-in.
  appState.set(AppState::Active);
  ASSERT_TRUE(stateBecomes(Model::State::Online));
  processFor(300);
  EXPECT_EQ(states->count(Model::State::Login), 1);
}

TEST_F(AppDelegateSignIn, TheNetworkComingBackInStateZeroSignsInAgain) {
  startBed();
  if (IsSkipped()) return;
  storeCredentials();
  reachability.set(NetworkNone);
  appState.set(AppState::Background);  // no sign-in on the way to the front
  launch();
  EXPECT_EQ(Model::instance()->state(), Model::State::Initial);
  reachability.set(NetworkWiFi);
  ASSERT_TRUE(stateBecomes(Model::State::Online));
  EXPECT_EQ(Model::instance()->connectionType(), Model::ConnectionWiFi);
}

class DesktopSession : public ShellFixture {};

// The phone signed out 540 s after entering the background; a desktop window
// that is minimised stays signed in. The wait below is well past that period
// shortened to 400 ms (what the earlier build's test used), so a sign-out on
// minimising would be seen.
TEST_F(DesktopSession, AMinimisedWindowKeepsTheSessionAndItsDevices) {
  constexpr int kShortenedQuietPeriodMs = 400;
  startBed();
  if (IsSkipped()) return;
  storeCredentials();
  QWidget window;
  window.resize(300, 200);
  halvio::app::WindowAppStateSource windowState;
  windowState.setWindow(&window);
  makeDelegate(&windowState);
  window.show();
  launch();
  delegate->applicationDidBecomeActive();  // the offscreen window is never activated
  ASSERT_TRUE(stateBecomes(Model::State::Online)) << Model::instance()->lastError().what();
  ASSERT_TRUE(processUntil([] { return !Model::instance()->devices().empty(); }, 10000));
  boost::shared_ptr<Device> device = Model::instance()->devices().front();
  ASSERT_TRUE(device->connect(true) || device->isConnected());
  ASSERT_TRUE(device->isConnected()) << device->connectError();

  window.showMinimized();
  ASSERT_TRUE(processUntil([&] { return windowState.state() == AppState::Background; }, 2000));
  processFor(3 * kShortenedQuietPeriodMs);
  EXPECT_EQ(Model::instance()->state(), Model::State::Online);
  EXPECT_EQ(states->count(Model::State::Logout), 0) << "no sign-out while minimised";
  EXPECT_EQ(states->count(Model::State::Cached), 0);
  EXPECT_TRUE(device->isConnected()) << "the device stays connected";

  window.showNormal();
  ASSERT_TRUE(processUntil([&] { return windowState.state() != AppState::Background; }, 2000));
  processFor(200);
  EXPECT_EQ(Model::instance()->state(), Model::State::Online);
  EXPECT_EQ(states->count(Model::State::Login), 1) << "back in front: no second sign-in";
}

TEST_F(DesktopSession, SignedOutMinimisingDoesNothingButWriteTheSettings) {
  launch();
  appState.set(AppState::Background);
  processFor(100);
  EXPECT_EQ(Model::instance()->state(), Model::State::Initial);
  EXPECT_EQ(states->count(Model::State::Logout), 0);
  EXPECT_GT(settings.syncs(), 0);
}

}  // namespace
}  // namespace halvio::test
