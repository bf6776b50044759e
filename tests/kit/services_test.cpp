// The platform services of the application: settings file, keyring, the
// application state from the window, the photo folder's watcher.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QWidget>
#include <chrono>

#include "app/services/app_state.h"
#include "app/services/file_settings_store.h"
#include "app/kit/main_queue.h"
#include "app/kit/strings.h"
#include "app/services/keychain_secret_store.h"
#include "app/services/metered_network.h"
#include "app/services/pictures_watcher.h"
#include "kit/qt_test_app.h"
#include "peers/temp_dir.h"
#include "platform/settings_file.h"

namespace {

using halvio::app::AppState;

TEST(Settings, ValuesSurviveANewStoreAndTheFileIsTheUsersAlone) {
  halvio::test::qtApp();
  halvio::test::TempDir dir;
  const std::string path = dir.path() + "/config/halvio.conf";
  {
    halvio::app::FileSettingsStore store(path);
    store.setValue("username_preference", "alice");
    store.setInt("cachesize_preference", 250);
    store.setBool("sort_files_by_date", true);
    store.setValue("backup_url_preference", "smb://nas/Public/Photos");
    store.remove("backup_url_preference");
    store.sync();
  }
  halvio::app::FileSettingsStore again(path);
  EXPECT_EQ(again.value("username_preference"), std::optional<std::string>("alice"));
  EXPECT_EQ(again.intValue("cachesize_preference"), 250);
  EXPECT_TRUE(again.boolValue("sort_files_by_date"));
  EXPECT_FALSE(again.contains("backup_url_preference"));
  EXPECT_FALSE(again.boolValue("absent"));
  EXPECT_EQ(again.intValue("username_preference"), 0) << "not a number";
  // halvio-core reads the cache size from the same file, without Qt.
  EXPECT_EQ(halvio::readSettingsValue(path, "username_preference"), std::optional<std::string>("alice"));
  EXPECT_EQ(halvio::cacheSizeSetting(path).megabytes, 250);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The file edited by hand while a store holds it: a reload shows the edit
// (the application reads the file again before it writes it), and writing
// another key keeps it. The file is made 0600 whatever the umask, before
// its first contents, and keeps that mode.
TEST(Settings, AHandEditIsSeenOnReloadAndKeptByTheNextWrite) {
  halvio::test::qtApp();
  halvio::test::TempDir dir;
  const std::string path = dir.path() + "/halvio.conf";
  halvio::app::FileSettingsStore store(path);
  store.setInt("cachesize_preference", 250);
  const mode_t umask = ::umask(0);
  store.sync();
  ::umask(umask);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  halvio::test::writeFile(path, "[General]\ncachesize_preference=8\nsort_files_by_date=true\n", 0600);
  store.reload();
  EXPECT_EQ(store.intValue("cachesize_preference"), 8);
  EXPECT_TRUE(store.boolValue("sort_files_by_date"));
  store.setValue("username_preference", "alice");
  store.sync();
  EXPECT_EQ(halvio::readSettingsValue(path, "cachesize_preference"), std::optional<std::string>("8"));
  EXPECT_EQ(halvio::readSettingsValue(path, "username_preference"), std::optional<std::string>("alice"));
}

TEST(Settings, TheDefaultFileFollowsHalvioHome) {
  ::setenv("HALVIO_HOME", "/tmp/halvio-home-x", 1);
  EXPECT_EQ(halvio::app::FileSettingsStore::defaultPath(), "/tmp/halvio-home-x/config/halvio.conf");
  ::unsetenv("HALVIO_HOME");
}

TEST(Keyring, WithoutAKeyringNothingIsKeptNothingFallsBackToAFileAndTheAnswerSaysWhy) {
  halvio::test::qtApp();
  halvio::test::TempDir dir;
  // No session bus here: the keyring cannot be reached.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.path() + "/no-bus").c_str(), 1);
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  halvio::app::KeychainSecretStore store(std::chrono::seconds(3));
  // The calls return at once: no posted work runs inside them (a nested
  // event loop would run it there, re-entering whoever called).
  bool postedRan = false;
  halvio::kit::postToMain([&] { postedRan = true; });
  std::optional<bool> kept;
  QString writeWhy, readWhy;
  std::optional<std::optional<std::string>> read;
  store.write("password_preference", "halvio-pw", [&](bool ok, const QString& why) {
    kept = ok;
    writeWhy = why;
  });
  store.read("password_preference", [&](std::optional<std::string> secret, const QString& why) {
    read = secret;
    readWhy = why;
  });
  EXPECT_FALSE(postedRan) << "the keyring calls ran posted work";
  EXPECT_FALSE(kept.has_value()) << "answered later, from the event loop";
  ASSERT_TRUE(halvio::test::processUntil([&] { return kept.has_value() && read.has_value(); }, 8000));
  EXPECT_TRUE(postedRan);
  EXPECT_FALSE(*kept);
  EXPECT_EQ(*read, std::nullopt);
  // The reason in the user's words: this session has no message bus.
  EXPECT_EQ(writeWhy, halvio::kit::localized("KEYRING_NO_BUS"));
  EXPECT_EQ(readWhy, halvio::kit::localized("KEYRING_NO_BUS"));
  const std::string found =
      halvio::test::readFile(dir.path() + "/halvio.conf") + halvio::test::readFile(dir.path() + "/.config/halvio.conf");
  EXPECT_EQ(found.find("halvio-pw"), std::string::npos);
  // An answer that comes after the store has gone is dropped.
  bool late = false;
  {
    halvio::app::KeychainSecretStore gone(std::chrono::seconds(3));
    gone.read("password_preference", [&](std::optional<std::string>, const QString&) { late = true; });
  }
  halvio::test::processFor(300);
  EXPECT_FALSE(late);
}

TEST(ApplicationState, TheWindowMinimisedOrHiddenIsTheBackground) {
  halvio::test::qtApp();
  QWidget window;
  window.resize(200, 200);
  halvio::app::WindowAppStateSource source;
  QList<AppState> seen;
  QObject::connect(&source, &halvio::app::AppStateSource::changed, [&](AppState s) { seen << s; });
  source.setWindow(&window);
  EXPECT_EQ(source.state(), AppState::Background) << "not shown yet";
  window.show();
  window.activateWindow();
  halvio::test::processUntil([&] { return source.state() != AppState::Background; }, 1000);
  EXPECT_NE(source.state(), AppState::Background);
  window.showMinimized();
  ASSERT_TRUE(halvio::test::processUntil([&] { return source.state() == AppState::Background; }, 1000));
  window.showNormal();
  ASSERT_TRUE(halvio::test::processUntil([&] { return source.state() != AppState::Background; }, 1000));
  window.hide();
  EXPECT_EQ(source.state(), AppState::Background);
  EXPECT_GE(seen.size(), 3);
}

// The photo folder's watcher: one report per burst, and only once the
// newest photo is older than the settle time (the library lists no younger
// one); a folder made later is waited for.
TEST(PicturesWatcher, ReportsNewPhotosOnceTheyHaveSettled) {
  halvio::test::qtApp();
  halvio::test::TempDir dir;
  const QString folder = QString::fromStdString(dir.path()) + "/Pictures";
  QDir().mkpath(folder);
  halvio::app::PicturesWatcher watcher(folder, std::chrono::seconds(2));
  EXPECT_TRUE(watcher.watchingFolder());
  QList<qint64> reports;
  QObject::connect(&watcher, &halvio::app::PicturesWatcher::changed,
                   [&] { reports << QDateTime::currentSecsSinceEpoch(); });
  const qint64 written = QDateTime::currentSecsSinceEpoch();
  for (const char* name : {"IMG_0001.JPG", "IMG_0002.JPG", "clip.mp4"}) {
    QFile file(folder + "/" + name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("photo bytes");
  }
  ASSERT_TRUE(halvio::test::processUntil([&] { return !reports.isEmpty(); }, 10000)) << "the photos are reported";
  EXPECT_GE(reports.first(), written + 2) << "not before the newest photo has settled";
  halvio::test::processFor(3 * halvio::app::PicturesWatcher::kQuietMs);
  EXPECT_EQ(reports.size(), 1) << "one report for the burst";
  // A photo dated in the past (copied with its time kept) is there at once.
  QFile old(folder + "/IMG_0003.JPG");
  ASSERT_TRUE(old.open(QIODevice::WriteOnly));
  old.write("old photo");
  old.flush();
  ASSERT_TRUE(old.setFileTime(QDateTime::currentDateTime().addDays(-30), QFileDevice::FileModificationTime));
  old.close();
  const qint64 copied = QDateTime::currentSecsSinceEpoch();
  ASSERT_TRUE(halvio::test::processUntil([&] { return reports.size() == 2; }, 10000));
  EXPECT_LE(reports.last(), copied + 1);
}

TEST(PicturesWatcher, AFolderMadeLaterIsWatchedOnceItIsThere) {
  halvio::test::qtApp();
  halvio::test::TempDir dir;
  const QString folder = QString::fromStdString(dir.path()) + "/Pictures";
  halvio::app::PicturesWatcher watcher(folder, std::chrono::seconds(0));
  EXPECT_FALSE(watcher.watchingFolder());
  int reports = 0;
  QObject::connect(&watcher, &halvio::app::PicturesWatcher::changed, [&] { ++reports; });
  QDir().mkpath(QString::fromStdString(dir.path()) + "/Other");
  halvio::test::processFor(3 * halvio::app::PicturesWatcher::kQuietMs);
  EXPECT_EQ(reports, 0) << "another folder is no news";
  QDir().mkpath(folder);
  ASSERT_TRUE(halvio::test::processUntil([&] { return watcher.watchingFolder() && reports == 1; }, 5000));
  QFile photo(folder + "/IMG_0001.JPG");
  ASSERT_TRUE(photo.open(QIODevice::WriteOnly));
  photo.close();
  ASSERT_TRUE(halvio::test::processUntil([&] { return reports == 2; }, 5000));
  // Removed and made again: watched again.
  QDir(folder).removeRecursively();
  ASSERT_TRUE(halvio::test::processUntil([&] { return !watcher.watchingFolder(); }, 5000));
  QDir().mkpath(folder);
  ASSERT_TRUE(halvio::test::processUntil([&] { return watcher.watchingFolder(); }, 5000));
}

// A metered network can exist only with a mobile broadband modem.
TEST(MeteredNetwork, OnlyAModemMakesAMeteredNetworkPossible) {
  halvio::test::TempDir dir;
  const std::string net = dir.path() + "/net";
  const auto iface = [&](const std::string& name, const std::string& uevent) {
    QDir().mkpath(QString::fromStdString(net + "/" + name));
    halvio::test::writeFile(net + "/" + name + "/uevent", uevent);
  };
  iface("lo", "INTERFACE=lo\n");
  iface("eth0", "INTERFACE=eth0\nIFINDEX=2\n");
  iface("wlan0", "DEVTYPE=wlan\nINTERFACE=wlan0\n");
  EXPECT_FALSE(halvio::app::meteredNetworkPossible(net));
  iface("wwp0s20f0u6", "DEVTYPE=wwan\nINTERFACE=wwp0s20f0u6\n");
  EXPECT_TRUE(halvio::app::meteredNetworkPossible(net));
  EXPECT_TRUE(halvio::app::meteredNetworkPossible(dir.path() + "/net2") == false) << "no tree: none";
  QDir().mkpath(QString::fromStdString(dir.path() + "/net2/wwan0"));
  EXPECT_TRUE(halvio::app::meteredNetworkPossible(dir.path() + "/net2")) << "by name";
}

}  // namespace
