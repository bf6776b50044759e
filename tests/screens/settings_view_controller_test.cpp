// The settings screen: the version footer, the cache size through the picker
// into the cache limit and the settings, emptying the cache, the photo
// backup row, the states of the sign-out button, and signing out (the stored
// password goes at once, the sign-in screen comes back with the user name).
#include "app/screens/settings_view_controller.h"

#include <QLabel>
#include <QListWidget>
#include <QTest>
#include <boost/filesystem.hpp>

#include "app/kit/byte_size_text.h"
#include "kit/drawn_texts.h"
#include "model/file_cache.h"
#include "screens/screens_fixture.h"

namespace halvio::test {
namespace {

using halvio::app::SettingsViewController;
using halvio::app::StringPicker;

TEST(SettingsFooter, TheTemplateTakesNameAndVersionAndTheBuildInParentheses) {
  struct Case {
    const char* templ;
    const char* text;
  };
  const Case cases[] = {
      {"%@ %@", "halvio 1.0 (77)"},
      {"%@ version %@", "halvio version 1.0 (77)"},
      {"%@", "halvio (1.0)"},  // the placeholders are filled in turn
      {"", " (halvio)"},
      {"v%@%@%@%@", "vhalvio1.077 ()"},  // three arguments; a further placeholder stays empty
  };
  for (const Case& c : cases)
    EXPECT_EQ(SettingsViewController::versionText(c.templ, "halvio", "1.0", "77"), c.text) << c.templ;
}

class SettingsScreen : public ScreensFixture {
 protected:
  SettingsViewController* openSettings() {
    tabs->setSelectedIndex(2);
    auto* nav = qobject_cast<halvio::kit::NavigationController*>(tabs->selectedScreen());
    auto* screen = nav ? qobject_cast<SettingsViewController*>(nav->rootScreen()) : nullptr;
    processFor(50);
    return screen;
  }
};

TEST_F(SettingsScreen, TheCacheSizeGoesThroughThePickerIntoTheLimitAndTheSettings) {
  storeCredentials();
  settings.setInt("cachesize_preference", 1000);
  reachability.set(NetworkNone);
  show();
  SettingsViewController* screen = openSettings();
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->userNameValue(), "alice");
  EXPECT_EQ(screen->cacheSizeValue(), "1.0 GB") << "with its unit, as every size reads";
  EXPECT_EQ(screen->footerText(), "halvio-tests version 1.0 (1)");
  saveScreenshot(host.get(), "settings");
  // A size that is none of the seven (set in the settings file) is offered
  // in its place and chosen, so that Return keeps it; picking another
  // replaces it.
  struct Case {
    long long stored;
    int rows;
    int initialRow;
    int picked;  // -1: Return on the row chosen
    long long after;
  };
  const Case cases[] = {
      {1000, 7, 3, 4, 2000}, {450, 8, 2, -1, 450}, {300, 8, 2, 0, 100}, {8000, 7, 6, 1, 200}};
  for (const Case& c : cases) {
    delegate->setCacheSize(c.stored);
    screen->selectRow(SettingsViewController::kCacheSizeRow);
    StringPicker* picker = screen->picker();
    ASSERT_NE(picker, nullptr);
    ASSERT_EQ(picker->list()->count(), c.rows) << c.stored;
    EXPECT_EQ(picker->list()->item(0)->text(), "100.0 MB");
    EXPECT_EQ(picker->list()->item(c.rows - 1)->text(), "8.0 GB");
    EXPECT_EQ(picker->list()->currentRow(), c.initialRow) << c.stored;
    EXPECT_EQ(picker->list()->currentItem()->text(),
              halvio::kit::byteSizeText(static_cast<std::uint64_t>(c.stored) * 1000000));
    if (c.stored == 1000) saveScreenshot(host.get(), "settings-cache-picker");
    if (c.stored == 450) saveScreenshot(picker, "settings-cache-picker-450");
    if (c.picked < 0)
      QTest::keyClick(picker->list(), Qt::Key_Return);
    else
      picker->pick(c.picked);
    EXPECT_EQ(delegate->cacheSize(), c.after);
    EXPECT_EQ(FileCache::instance().limit.load(), static_cast<std::uint64_t>(c.after) * 1000000);
    EXPECT_EQ(settings.intValue("cachesize_preference"), c.after) << "kept in the settings";
    EXPECT_EQ(screen->cacheSizeValue(), halvio::kit::byteSizeText(static_cast<std::uint64_t>(c.after) * 1000000));
  }
  // The next start reads it back.
  delegate->readDefaults();
  EXPECT_EQ(delegate->cacheSize(), 200);
}

// A cache size in the settings file that is no whole number of megabytes is
// said under the list (as the file holds it) while the default is used, and
// until the user picks a size; a size is taken as it is, blanks around it
// too.
TEST_F(SettingsScreen, ACacheSizeThatIsNoSizeIsSaidUnderTheListUntilTheUserPicksOne) {
  reachability.set(NetworkNone);
  struct Case {
    const char* stored;
    long long used;
    bool said;
  };
  const Case cases[] = {{"abc", 1000, true},
                        {"-5", 1000, true},
                        {"0", 1000, true},
                        {"450MB", 1000, true},
                        {"12345678901234567890", 1000, true},
                        {" 2000 ", 2000, false},
                        {"2000", 2000, false},
                        {"450", 450, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    settings.setValue("cachesize_preference", c.stored);
    if (!delegate) show();
    delegate->readDefaults();
    tabs->setSelectedIndex(0);  // the screen reads the delegate as it comes
    SettingsViewController* screen = openSettings();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(delegate->cacheSize(), c.used);
    EXPECT_EQ(screen->cacheSizeValue(),
              halvio::kit::byteSizeText(static_cast<std::uint64_t>(c.used) * 1000000));
    if (!c.said) {
      EXPECT_EQ(screen->cacheSizeNote(), "");
      continue;
    }
    EXPECT_EQ(screen->cacheSizeNote(),
              QString("The cache size in the settings file, \"%1\", is not a whole number of "
                      "megabytes from 1 to 999999999999: 1.0 GB is used until you pick a size.")
                  .arg(c.stored));
    EXPECT_TRUE(drawnTexts(screen).join(" ").contains(c.stored))
        << drawnTexts(screen).join(" | ").toStdString();
    if (std::string(c.stored) == "abc") saveScreenshot(host.get(), "settings-cache-size-not-understood");
    // Written back as the size used when the settings are written; still
    // said until a size is picked.
    delegate->writeDefaults();
    EXPECT_EQ(settings.value("cachesize_preference").value_or(""), "1000");
    tabs->setSelectedIndex(0);
    screen = openSettings();
    EXPECT_NE(screen->cacheSizeNote(), "");
    screen->selectRow(SettingsViewController::kCacheSizeRow);
    ASSERT_NE(screen->picker(), nullptr);
    QTest::keyClick(screen->picker()->list(), Qt::Key_Return);
    EXPECT_EQ(delegate->cacheSize(), 1000);
    EXPECT_EQ(screen->cacheSizeNote(), "") << "gone once a size is picked";
  }
}

TEST_F(SettingsScreen, EmptyingTheCacheAsksFirstThenRemovesTheCachedFilesAndSaysWhatItFreed) {
  reachability.set(NetworkNone);
  show();
  SettingsViewController* screen = openSettings();
  ASSERT_NE(screen, nullptr);
  FileCache& cache = FileCache::instance();
  const std::string a = "smb://alice@halvio-nas/Public/a.txt", b = "smb://alice@halvio-nas/Public/Docs/b.txt";
  const std::string content = "cached bytes";
  const std::string pathA = cache.store(a.c_str(), content.data(), content.data() + content.size());
  const std::string pathB = cache.store(b.c_str(), content.data(), content.data() + content.size());
  ASSERT_TRUE(boost::filesystem::exists(pathA));
  ASSERT_TRUE(boost::filesystem::exists(pathB));
  // Asked first, with what the cache holds; No keeps everything.
  screen->selectRow(SettingsViewController::kClearCacheRow);
  QDialog* question = screen->question();
  ASSERT_NE(question, nullptr);
  const QLabel* message = question->findChild<QLabel*>("alertMessage");
  ASSERT_NE(message, nullptr);
  EXPECT_NE(message->text().indexOf("24 bytes"), -1) << message->text().toStdString();
  saveScreenshot(question, "settings-empty-cache-question");
  ASSERT_TRUE(press(question, "Cancel"));
  EXPECT_TRUE(boost::filesystem::exists(pathA));
  screen->selectRow(SettingsViewController::kClearCacheRow);
  ASSERT_TRUE(press(screen->question(), "Empty the cache"));
  EXPECT_FALSE(boost::filesystem::exists(pathA));
  EXPECT_FALSE(boost::filesystem::exists(pathB));
  EXPECT_EQ(cache.lookup(a.c_str(), false), "");
  // Then it says what it freed.
  ASSERT_NE(screen->question(), nullptr);
  message = screen->question()->findChild<QLabel*>("alertMessage");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text(), "The cache is empty: 24 bytes freed.");
  ASSERT_TRUE(press(screen->question(), "OK"));
  // The user row and the others do nothing more.
  screen->selectRow(SettingsViewController::kUserRow);
  EXPECT_EQ(screen->navigationController()->depth(), 1);
}

TEST_F(SettingsScreen, ThePhotoBackupRowSaysOnOrOffAndOpensTheBackupSettings) {
  storeCredentials();
  reachability.set(NetworkNone);
  show();
  SettingsViewController* screen = openSettings();
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->photoUploadValue(), "Off");
  delegate->setBackupUrl(std::string("smb://alice@halvio-nas/Public/Photos"));
  tabs->setSelectedIndex(0);
  processFor(50);
  screen = openSettings();
  EXPECT_EQ(screen->photoUploadValue(), "On");
  // Drawn whole where there is room: the values and captions, none elided.
  const QStringList drawn = drawnTexts(screen->tableView()->viewport());
  for (const QString& text : {QStringLiteral("On"), QStringLiteral("alice"), QStringLiteral("Photo backup"),
                              QStringLiteral("Cache size"), QStringLiteral("User name")})
    EXPECT_TRUE(drawn.contains(text)) << text.toStdString() << " in " << drawn.join(" | ").toStdString();
  for (const QString& text : drawn) EXPECT_FALSE(text.contains(QChar(0x2026))) << text.toStdString();
  saveScreenshot(host.get(), "settings-backup-on");
  screen->selectRow(SettingsViewController::kPhotoBackupRow);
  EXPECT_EQ(screen->navigationController()->depth(), 2);
}

TEST_F(SettingsScreen, TheSignOutButtonAndTheHeaderFollowTheModelsState) {
  reachability.set(NetworkNone);
  show();
  SettingsViewController* screen = openSettings();
  ASSERT_NE(screen, nullptr);
  struct Case {
    int state;
    bool enabled;
    const char* status;
  };
  const Case cases[] = {{Model::State::Online, true, ""},
                        {Model::State::Login, false, "Signing in..."},
                        {Model::State::Logout, false, "Signing out..."},
                        // The offline view ends the progress of the step
                        // before it (here no service was out of reach).
                        {Model::State::Cached, false, ""},
                        {Model::State::Online, true, ""},
                        {9, true, ""},
                        {Model::State::Initial, false, "Signed out"}};
  for (const Case& c : cases) {
    screen->modelStateChanged(c.state);
    EXPECT_EQ(screen->logoutButton()->isEnabled(), c.enabled) << c.state;
    EXPECT_EQ(screen->statusView()->statusText(), c.status) << c.state;
  }
}

TEST_F(SettingsScreen, SigningOutClearsTheStoredPasswordAndTheSignInScreenReturnsWithTheUserName) {
  startBed();
  if (IsSkipped()) return;
  storeCredentials();
  show();
  ASSERT_TRUE(stateBecomes(Model::State::Online));
  SettingsViewController* screen = openSettings();
  ASSERT_NE(screen, nullptr);
  ASSERT_TRUE(processUntil([&] { return screen->logoutButton()->isEnabled(); }, 5000));
  saveScreenshot(host.get(), "settings-signed-in");
  screen->logoutButton()->click();
  // At once, before the sign-out has finished.
  EXPECT_FALSE(secrets.read("password_preference").has_value());
  EXPECT_EQ(delegate->password(), "");
  ASSERT_TRUE(processUntil([&] { return Model::instance()->state() == Model::State::Initial; }, 20000));
  ASSERT_TRUE(processUntil([&] { return topName() == "loginNavigation"; }, 5000));
  auto* login = topScreenAs<halvio::app::LoginViewController>();
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->userField()->text(), QString::fromStdString(bed->options().user));
  EXPECT_EQ(login->passwordField()->text(), "");
  EXPECT_EQ(settings.value("username_preference").value_or(""), bed->options().user);
  EXPECT_FALSE(secrets.read("password_preference").has_value());
  saveScreenshot(host.get(), "sign-in-after-sign-out");
}

}  // namespace
}  // namespace halvio::test
