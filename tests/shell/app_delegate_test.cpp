// The application delegate: start order and settings, automatic sign-in,
// the session kept while the window is minimised, transfer counting, files
// handed over by other programs.
#include "shell/shell_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QWidget>
#include <condition_variable>
#include <thread>

#include "app/kit/main_queue.h"
#include "app/screens/photos_view_controller.h"
#include "doubles/cloud/cloud_service_double.h"
#include "doubles/support/loopback_server.h"
#include "model/db/db_helper.h"
#include "model/device.h"
#include "model/file_cache.h"
#include "model/transfer_manager.h"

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
  EXPECT_EQ(FileCache::instance().limit.load(), 1000ull * 1000000) << "decimal megabytes, as the screen shows them";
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

// The settings file edited by hand (or by another program) while the
// application runs: at its next write the application reads the file again
// and keeps what changed there, taking the cache size and the sort order;
// what the application changed itself afterwards is written over the edit.
TEST_F(AppDelegateSettings, AHandEditOfTheSettingsWhileTheApplicationRunsIsKept) {
  settings.setValue("username_preference", "alice");
  settings.setValue("cachesize_preference", "64");
  launch();
  ASSERT_EQ(delegate->cacheSize(), 64);
  // Edited by hand meanwhile.
  settings.setValue("cachesize_preference", "5");
  settings.setValue("sort_files_by_date", "true");
  settings.setValue("username_preference", "carol");
  delegate->writeDefaults();  // as at quitting
  EXPECT_EQ(settings.value("cachesize_preference"), std::optional<std::string>("5"));
  EXPECT_EQ(settings.value("sort_files_by_date"), std::optional<std::string>("true"));
  EXPECT_EQ(settings.value("username_preference"), std::optional<std::string>("carol")) << "the next start's";
  EXPECT_EQ(delegate->cacheSize(), 5) << "the cache takes the edited size";
  EXPECT_EQ(FileCache::instance().limit.load(), 5ull * 1000000);
  EXPECT_TRUE(delegate->sortFilesByDate());
  EXPECT_EQ(delegate->userName(), "alice") << "this run's user stays signed in";
  // The user then chooses a size in the application: that is written, over
  // an edit of the same key made before it.
  settings.setValue("cachesize_preference", "7");
  delegate->chooseCacheSize(300);
  EXPECT_EQ(settings.value("cachesize_preference"), std::optional<std::string>("300"));
  // Nothing edited: the application's values are written as before.
  delegate->setSortFilesByDate(false);
  delegate->writeDefaults();
  EXPECT_EQ(settings.value("sort_files_by_date"), std::optional<std::string>("false"));
  EXPECT_EQ(settings.value("cachesize_preference"), std::optional<std::string>("300"));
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

// The handlers of the transfer signals run on the download threads: they
// only count there, and make no weak link on their own thread.
TEST_F(AppDelegateSettings, TransferHandlersMakeNoWeakLinkOnTheTransferThreads) {
  launch();
  appState.set(AppState::Background);
  const int before = halvio::kit::guardsMadeOffMainThread();
  TransferManager& transfers = TransferManager::instance();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&transfers, t] {
      const std::string url = "smb://halvio-nas/Public/file" + std::to_string(t);
      for (int i = 0; i < 50; ++i) {
        transfers.downloadStarted(url);
        transfers.downloadFinished(url, nullptr);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(delegate->activeTransfersCount(), 0);
  EXPECT_EQ(halvio::kit::guardsMadeOffMainThread(), before);
}

// The end lets work still running finish before the Model goes; work that
// outlasts the limit is reported, and the Model is never made again.
TEST_F(AppDelegateSettings, TheEndWaitsForRunningWorkBeforeTheModelGoes) {
  launch();
  std::atomic<bool> modelWasThere{false};
  // A thread that ends when asked to stop, as an upload does.
  halvio::kit::startWorkerThread([&] {
    while (!halvio::kit::backgroundStopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    modelWasThere = Model::existing() != nullptr;
  });
  EXPECT_EQ(halvio::kit::runningWorkerThreads(), 1);
  EXPECT_TRUE(delegate->applicationWillTerminate());
  EXPECT_TRUE(modelWasThere);
  EXPECT_EQ(halvio::kit::runningWorkerThreads(), 0);
  EXPECT_EQ(Model::existing(), nullptr);
  EXPECT_FALSE(halvio::kit::backgroundStopRequested()) << "withdrawn once all work has ended";
  // After the end nothing makes the Model again: the delegate's calls and a
  // screen made late find none.
  delegate->setUseCellularDataForBackup(true);
  delegate->applicationWillEnterForeground();
  delegate->autoLogin();
  {
    halvio::app::PhotosViewController photos(std::make_shared<FakePhotoLibrary>());
    photos.loadViewIfNeeded();
    photos.updateSections();
    photos.updateUIStateAndPhotos(true);
  }
  EXPECT_EQ(Model::existing(), nullptr);
}

TEST_F(AppDelegateSettings, WorkThatOutlastsTheLimitIsReported) {
  halvio::app::AppDelegate::Options options;
  options.exitWorkLimit = std::chrono::milliseconds(100);
  options.picturesFolder = picturesFolder();
  delegate = std::make_unique<halvio::app::AppDelegate>(
      halvio::app::AppServices{settings, secrets, reachability, appState}, options);
  delegate->didFinishLaunching(&recordingRoot);
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  halvio::kit::runInBackground([&] {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return release; });
  });
  EXPECT_FALSE(delegate->applicationWillTerminate());
  EXPECT_TRUE(halvio::kit::backgroundStopRequested()) << "still asking the work to stop";
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_TRUE(halvio::kit::finishBackgroundWork(std::chrono::seconds(10)));
  EXPECT_FALSE(halvio::kit::backgroundStopRequested());
}

class AppDelegateSignIn : public ShellFixture {};

// A keyring that answers when the test lets it (as a real one answers from
// the event loop, later).
class LaterSecretStore : public halvio::app::SecretStore {
 public:
  void read(const std::string&, ReadDone done) override { reads.push_back(std::move(done)); }
  void write(const std::string&, const std::string&, WriteDone done) override {
    if (done) done(true, QString());
  }
  void remove(const std::string&) override {}
  std::vector<ReadDone> reads;
};

TEST_F(AppDelegateSignIn, TheStoredPasswordSignsInWhenTheKeyringAnswersLater) {
  startBed();
  if (IsSkipped()) return;
  settings.setValue("username_preference", bed->options().user);
  LaterSecretStore later;
  halvio::app::AppDelegate::Options options;
  options.picturesFolder = picturesFolder();
  delegate = std::make_unique<halvio::app::AppDelegate>(
      halvio::app::AppServices{settings, later, reachability, appState}, options);
  delegate->didFinishLaunching(&recordingRoot);
  ASSERT_EQ(later.reads.size(), 1u);
  EXPECT_TRUE(delegate->password().empty());
  EXPECT_TRUE(delegate->checkCredentials()) << "no sign-in prompt while the keyring may still bring the password";
  processFor(50);
  EXPECT_EQ(Model::instance()->state(), Model::State::Initial);
  later.reads.front()(std::string(bed->options().password), QString());
  EXPECT_EQ(delegate->password(), bed->options().password);
  ASSERT_TRUE(stateBecomes(Model::State::Online)) << Model::instance()->lastError().what();
  EXPECT_EQ(recordingRoot.prompts, 0);
}

TEST_F(AppDelegateSignIn, NoStoredPasswordFromALateKeyringAsksForTheCredentials) {
  settings.setValue("username_preference", "alice");
  LaterSecretStore later;
  halvio::app::AppDelegate::Options options;
  options.picturesFolder = picturesFolder();
  delegate = std::make_unique<halvio::app::AppDelegate>(
      halvio::app::AppServices{settings, later, reachability, appState}, options);
  delegate->didFinishLaunching(&recordingRoot);
  EXPECT_TRUE(delegate->checkCredentials());
  later.reads.front()(std::nullopt, QString());
  EXPECT_FALSE(delegate->checkCredentials());
  EXPECT_EQ(recordingRoot.prompts, 1);
}

// No keyring: the password is not kept anywhere, and the user is told so
// once, with the reason.
TEST_F(AppDelegateSignIn, WithoutAKeyringTheUserIsToldOnceThatThePasswordIsNotRemembered) {
  startBed();
  if (IsSkipped()) return;
  secrets.setAvailable(false);
  settings.setValue("username_preference", bed->options().user);
  launch();
  EXPECT_FALSE(delegate->checkCredentials());
  delegate->setPassword(bed->options().password);  // typed on the sign-in screen
  delegate->autoLogin();
  ASSERT_TRUE(stateBecomes(Model::State::Online)) << Model::instance()->lastError().what();
  ASSERT_TRUE(processUntil([&] { return !recordingRoot.told.isEmpty(); }, 5000));
  ASSERT_EQ(recordingRoot.told.size(), 1);
  EXPECT_TRUE(recordingRoot.told.front().contains("cannot be remembered")) << recordingRoot.told.front().toStdString();
  EXPECT_TRUE(recordingRoot.told.front().contains(halvio::app::MemorySecretStore::kUnavailable))
      << recordingRoot.told.front().toStdString();
  const int writes = secrets.writes();
  delegate->writeDefaults();
  delegate->applicationDidEnterBackground();
  processFor(50);
  EXPECT_EQ(recordingRoot.told.size(), 1) << "told once";
  EXPECT_GE(secrets.writes(), writes);
  EXPECT_FALSE(settings.contains("password_preference")) << "no clear-text fallback";
}

TEST_F(AppDelegateSignIn, StoredCredentialsSignInAtLaunchAndEachFileKeptMeanwhileIsOpenedOnce) {
  startBed();
  if (IsSkipped()) return;
  storeCredentials();
  makeDelegate();
  writeFile(home.path() + "/photo.jpg", "jpeg");
  writeFile(home.path() + "/notes.txt", "notes");
  // Two files before the sign-in (as "halvio photo.jpg notes.txt" starts),
  // one of them twice: each waits for its own chooser, once.
  ASSERT_TRUE(delegate->openFile(QString::fromStdString(home.path() + "/photo.jpg")));
  ASSERT_TRUE(delegate->openFile(QString::fromStdString(home.path() + "/notes.txt")));
  ASSERT_TRUE(delegate->openFile(QString::fromStdString(home.path() + "/photo.jpg")));
  EXPECT_EQ(delegate->pendingFiles().size(), 2);
  launch();
  ASSERT_TRUE(stateBecomes(Model::State::Online)) << Model::instance()->lastError().what();
  ASSERT_TRUE(processUntil([&] { return recordingRoot.chosen.size() == 2; }));
  EXPECT_TRUE(recordingRoot.chosen[0].endsWith("/photo.jpg"));
  EXPECT_TRUE(recordingRoot.chosen[1].endsWith("/notes.txt"));
  EXPECT_TRUE(delegate->pendingFiles().isEmpty());
  EXPECT_EQ(settings.value("username_preference"), std::optional<std::string>(bed->options().user));
  // Online: a new file is opened at once.
  ASSERT_TRUE(delegate->openFile(QString::fromStdString(home.path() + "/photo.jpg")));
  ASSERT_TRUE(processUntil([&] { return recordingRoot.chosen.size() == 3; }));
}

// Files handed in that cannot be taken are named with their causes (each
// name one to one), all in one message in the window; the others are kept as
// ever.
TEST_F(AppDelegateSettings, FilesThatCannotBeTakenAreNamedInTheWindowWithTheirCauses) {
  launch();
  writeFile(home.path() + "/notes.txt", "notes");
  writeFile(home.path() + "/locked.txt", "secret");
  ASSERT_EQ(::chmod((home.path() + "/locked.txt").c_str(), 0), 0);
  const bool rootReadsAll = ::access((home.path() + "/locked.txt").c_str(), R_OK) == 0;
  const QString dir = QString::fromStdString(home.path());
  const QString red = dir + "/esc\x1b[31mred\nline.txt";
  const QStringList notTaken =
      delegate->openFiles({dir + "/missing.txt", dir + "/notes.txt", dir, dir + "/locked.txt", "/dev/null", red});
  QStringList expected{dir + "/missing.txt: No such file or directory", dir + ": it is a folder, not a file"};
  if (!rootReadsAll) expected << dir + "/locked.txt: Permission denied";
  expected << "/dev/null: it is not a regular file" << red + ": No such file or directory";
  EXPECT_EQ(notTaken, expected);
  ASSERT_EQ(recordingRoot.told.size(), 1) << "one message for them all";
  // Each name on one line, as every name is shown: the escape and the line
  // end written %XX.
  expected.back() = dir + "/esc%1B[31mred%0Aline.txt: No such file or directory";
  EXPECT_FALSE(recordingRoot.told[0].contains(QChar(0x1b)));
  for (const QString& line : expected) EXPECT_TRUE(recordingRoot.told[0].contains(line)) << line.toStdString();
  EXPECT_FALSE(recordingRoot.told[0].contains("notes.txt"));
  QStringList kept{dir + "/notes.txt"};
  if (rootReadsAll) kept << dir + "/locked.txt";
  EXPECT_EQ(delegate->pendingFiles(), kept) << "the files that can be taken wait for the sign-in";
  // Every file taken: nothing to tell.
  EXPECT_TRUE(delegate->openFiles({dir + "/notes.txt"}).isEmpty());
  EXPECT_EQ(recordingRoot.told.size(), 1);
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

// The stored user's sign-in that does not reach the service (silent here)
// gives the offline view, not the sign-in screen, and the sign-in comes by
// itself once the service answers again.
TEST_F(AppDelegateSignIn, AServiceOutOfReachGivesTheOfflineViewAndTheSignInComesBackByItself) {
  startBed();
  if (IsSkipped()) return;
  CloudSettings cloud = Model::cloudSettings();
  cloud.timeout = std::chrono::seconds(2);
  Model::setCloudSettings(cloud);
  storeCredentials();
  launch();
  ASSERT_TRUE(stateBecomes(Model::State::Online)) << Model::instance()->lastError().what();
  ASSERT_TRUE(processUntil([&] { return !Model::instance()->devices().empty(); }));
  const std::size_t devices = Model::instance()->devices().size();
  Model::instance()->logout(false);  // the user stays stored, as after a quit
  ASSERT_EQ(Model::instance()->state(), Model::State::Cached);

  bed->cloud().setDelay(std::chrono::hours(1));
  delegate->autoLogin();
  ASSERT_TRUE(processUntil([&] { return states->count(Model::State::Login) == 2; }));
  ASSERT_TRUE(stateBecomes(Model::State::Cached));
  EXPECT_TRUE(Model::instance()->serviceUnreached());
  EXPECT_NE(std::string(Model::instance()->lastError().what()).find("cannot be reached"), std::string::npos)
      << Model::instance()->lastError().what();
  EXPECT_EQ(Model::instance()->devices().size(), devices);
  EXPECT_EQ(recordingRoot.prompts, 0) << "no sign-in screen for the stored user";

  bed->cloud().setDelay(std::chrono::milliseconds(0));
  ASSERT_TRUE(stateBecomes(Model::State::Online, 40000)) << Model::instance()->lastError().what();
  EXPECT_FALSE(Model::instance()->serviceUnreached());
}

// One sign-in per start: the window coming to the front again and the
// keyring answering after the launch ask for none of their own. A refusal
// (401, 403) is not sent again by itself; a sign-in cut under its handshake
// is asked again by the timer only, first after 15 s. Before, the keyring's
// answer and the window's activation each sent one: two requests 15-18 ms
// apart, and the first retry at 30 s.
TEST_F(AppDelegateSignIn, OneSignInPerStartWhateverTheServiceSays) {
  startBed();
  if (IsSkipped()) return;
  // Takes the connection and closes it at once: the handshake is cut.
  LoopbackServer cutting("cutting service", [](int) {});
  struct Case {
    const char* what;
    const char* password;
    int status;  // of the sign-in; 0: by the credentials
    bool cut;
  };
  for (const Case& c : {Case{"wrong password", "wrong", 0, false}, Case{"status 403", nullptr, 403, false},
                        Case{"a handshake cut", nullptr, 0, true}}) {
    SCOPED_TRACE(c.what);
    // A user stored by an earlier run, its password in a keyring that
    // answers after the window is up.
    DbHelper(nullptr).setActiveUser(bed->options().user, bed->options().user + "-p2p");
    settings.setValue("username_preference", bed->options().user);
    bed->cloud().setSignInStatus(c.status);
    bed->cloud().clearLog();
    CloudSettings cloud = Model::cloudSettings();
    const CloudSettings before = cloud;
    if (c.cut) cloud.baseUrl = "https://127.0.0.1:" + std::to_string(cutting.port());
    Model::setCloudSettings(cloud);
    const int cutsBefore = cutting.accepted();
    LaterSecretStore later;
    halvio::app::AppDelegate::Options options;
    options.picturesFolder = picturesFolder();
    delegate = std::make_unique<halvio::app::AppDelegate>(
        halvio::app::AppServices{settings, later, reachability, appState}, options);
    auto log = states;
    stateConnection = Model::instance()->stateChanged.connect([log](Model::State::Value v) { log->add(v); });
    delegate->didFinishLaunching(&recordingRoot);
    processFor(50);
    ASSERT_EQ(later.reads.size(), 1u);
    later.reads.front()(std::string(c.password ? c.password : bed->options().password.c_str()), QString());
    const int ended = c.cut ? Model::State::Cached : Model::State::Initial;
    ASSERT_TRUE(processUntil([&] { return states->count(Model::State::Login) == 1 && !delegate->autoLoginInFlight(); }));
    ASSERT_TRUE(stateBecomes(ended)) << Model::instance()->lastError().what();
    // The window goes to the back and comes to the front again.
    appState.set(AppState::Inactive);
    appState.set(AppState::Active);
    processFor(300);
    EXPECT_EQ(states->count(Model::State::Login), 1);
    std::size_t signIns = 0;
    for (const HttpRequestRecord& request : bed->cloud().requests())
      signIns += request.target.find("j_spring_security_check") != std::string::npos;
    EXPECT_EQ(signIns + static_cast<std::size_t>(cutting.accepted() - cutsBefore), 1u);
    EXPECT_EQ(delegate->signInAgainIn(), c.cut ? std::chrono::milliseconds(15000) : std::chrono::milliseconds(0));
    stateConnection.disconnect();
    delegate.reset();
    Model::destroyInstance();
    states->values.clear();
    Model::setCloudSettings(before);
  }
  bed->cloud().setSignInStatus(0);
}

// The offline view shows what is stored: the stored user's backup folder
// turns the photo backup on (waiting while no device can be reached, or
// going on with the devices at home), never off. Before, the photos tab and
// Settings said it was off.
TEST_F(AppDelegateSignIn, TheOfflineViewShowsTheStoredBackupFolder) {
  startBed();
  if (IsSkipped()) return;
  storeCredentials();
  DbHelper(nullptr).setActiveUser(bed->options().user, bed->options().user + "-p2p");
  const std::string folder = "smb://" + bed->options().deviceId + "/" + bed->options().share + "/Camera";
  DbHelper(nullptr).setBackupUrl(folder.c_str(), bed->options().user.c_str());
  bed->cutCloud(LocalBed::CloudOutage::kPortDropped);
  CloudSettings cloud = Model::cloudSettings();
  cloud.timeout = std::chrono::seconds(2);
  Model::setCloudSettings(cloud);
  launch();
  ASSERT_TRUE(stateBecomes(Model::State::Cached)) << Model::instance()->lastError().what();
  const boost::shared_ptr<BackupManager> backup = BackupManager::of(*Model::instance());
  ASSERT_TRUE(processUntil([&] { return !backup->backupUrl().empty(); }));
  EXPECT_EQ(backup->backupUrl(), folder);
  EXPECT_EQ(delegate->backupUrl(), folder);
  processFor(100);
  EXPECT_NE(backup->state(), BackupManager::State::BackupDisabled);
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
