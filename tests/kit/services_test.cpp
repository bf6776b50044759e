// The platform services of the application: settings file, keyring,
// background time, the application state from the window.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QWidget>
#include <chrono>

#include "app/services/app_state.h"
#include "app/services/background_tasks.h"
#include "app/services/file_settings_store.h"
#include "app/kit/main_queue.h"
#include "app/kit/strings.h"
#include "app/services/keychain_secret_store.h"
#include "kit/qt_test_app.h"
#include "peers/temp_dir.h"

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
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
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

TEST(BackgroundTime, ATaskExpiresOnceUnlessEndedAndIdsAreNeverReused) {
  halvio::test::qtApp();
  halvio::app::TimedBackgroundTasks tasks(40);
  int expiredA = 0, expiredB = 0;
  const auto a = tasks.begin([&] { ++expiredA; });
  const auto b = tasks.begin([&] { ++expiredB; });
  EXPECT_NE(a, b);
  EXPECT_NE(a, halvio::app::BackgroundTasks::kInvalidTask);
  tasks.end(b);
  EXPECT_FALSE(tasks.running(b));
  ASSERT_TRUE(halvio::test::processUntil([&] { return expiredA == 1; }));
  EXPECT_FALSE(tasks.running(a)) << "the grant is over after the handler";
  halvio::test::processFor(60);
  EXPECT_EQ(expiredA, 1);
  EXPECT_EQ(expiredB, 0);
  EXPECT_GT(tasks.begin(nullptr), b);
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

}  // namespace
