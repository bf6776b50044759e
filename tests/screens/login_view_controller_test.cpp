// The sign-in screen: against the bed's cloud double (the right password
// signs in and shows the devices, a wrong one shows the error on the screen
// that stayed through the attempt), the button's rules, the cache limit on a change of user,
// signing out from it and the account portal's links.
#include "screens/screens_fixture.h"

#include <QPointer>

#include <QDesktopServices>
#include <QTest>
#include <QUrl>

#include <vector>

#include "kit/drawn_texts.h"

namespace halvio::test {
namespace {

using halvio::app::LoginViewController;

class SignIn : public ScreensFixture {
 protected:
  // Shows the window and waits for the sign-in screen it presents (none
  // within 5 s: null).
  LoginViewController* shownSignIn() {
    show();
    if (!processUntil([&] { return topName() == "loginNavigation"; }, 5000)) return nullptr;
    return topScreenAs<LoginViewController>();
  }
};

TEST_F(SignIn, TheRightPasswordClosesTheScreenAndTheDevicesScreenListsTheBedsDevicesWithTheirStates) {
  startBed();
  if (IsSkipped()) return;
  auto* login = shownSignIn();
  ASSERT_NE(login, nullptr);
  EXPECT_FALSE(login->loginButton()->isEnabled()) << "nothing typed";
  EXPECT_EQ(login->errorText(), "") << "no error recorded";
  EXPECT_EQ(login->passwordField()->echoMode(), QLineEdit::Password);
  saveScreenshot(host.get(), "sign-in-empty");
  // With the keyboard alone: typing starts in the user name, Return moves to
  // the password, Return there signs in.
  EXPECT_EQ(host->focusWidget(), login->userField()) << "typing starts in the user name";
  QTest::keyClicks(login->userField(), QString::fromStdString(bed->options().user));
  QTest::keyClick(login->userField(), Qt::Key_Return);
  EXPECT_EQ(host->focusWidget(), login->passwordField());
  EXPECT_EQ(Model::instance()->state(), Model::State::Initial) << "the user name alone signs nothing in";
  QTest::keyClicks(login->passwordField(), QString::fromStdString(bed->options().password));
  EXPECT_TRUE(login->loginButton()->isEnabled());
  saveScreenshot(host.get(), "sign-in-filled");
  QTest::keyClick(login->passwordField(), Qt::Key_Return);
  ASSERT_TRUE(stateBecomes(Model::State::Online));
  ASSERT_TRUE(processUntil([&] { return host->top() == tabs; }, 5000)) << "closed once signed in";
  halvio::app::DevicesViewController* devices = devicesScreen();
  ASSERT_TRUE(processUntil([&] { return devices->deviceAt(0) != nullptr; }, 10000));
  const auto& row = devices->tableModel()->rows().front();
  EXPECT_EQ(row.text, QString::fromStdString(bed->options().deviceName));
  // The bed's device is online in the service's list; connected once a
  // screen connects it.
  EXPECT_TRUE(row.detail == "Online" || row.detail == "Connected") << row.detail.toStdString();
  EXPECT_FALSE(row.icon.isNull());
  saveScreenshot(host.get(), "devices-signed-in");
  // The row follows the device's own state while the screen is shown.
  boost::shared_ptr<Device> nas = devices->deviceAt(0);
  ASSERT_TRUE(nas->connect(true) || nas->isConnected());
  ASSERT_TRUE(nas->isConnected()) << nas->connectError();
  EXPECT_TRUE(processUntil([&] { return devices->tableModel()->rows().front().detail == "Connected"; }, 5000));
  // The password went to the keyring, the user name to the settings.
  EXPECT_EQ(secrets.read("password_preference").value_or(""), bed->options().password);
  EXPECT_EQ(settings.value("username_preference").value_or(""), bed->options().user);
  EXPECT_FALSE(settings.contains("password_preference"));
}

// The sign-in screen stays, its indicator spinning, until the attempt ends
// (nothing beneath it flashes by), then shows the refusal once.
TEST_F(SignIn, AWrongPasswordShowsTheErrorOnceOnTheSignInScreenThatStaysThroughTheAttempt) {
  startBed();
  if (IsSkipped()) return;
  auto* first = shownSignIn();
  ASSERT_NE(first, nullptr);
  QPointer<LoginViewController> screen(first);
  // The indicator is recorded as it turns, not sampled: the bed refuses in a
  // few milliseconds, quicker than a turn of the event loop may come round.
  std::vector<bool> turns;
  QObject::connect(first, &LoginViewController::signingInChanged, first, [&](bool on) { turns.push_back(on); });
  first->userField()->setText(QString::fromStdString(bed->options().user));
  first->passwordField()->setText("not-the-password");
  first->loginButton()->click();
  bool left = false;
  ASSERT_TRUE(processUntil(
      [&] {
        if (topScreenAs<LoginViewController>() != first) left = true;
        return states->count(Model::State::Login) == 1 && screen && !screen->signingIn() &&
               !screen->errorText().isEmpty();
      },
      20000));
  EXPECT_FALSE(left) << "the sign-in screen went during the attempt";
  EXPECT_EQ(turns, (std::vector<bool>{true, false})) << "its indicator spun once, while the attempt ran";
  EXPECT_EQ(first->errorText(), "Invalid user name or password.");
  EXPECT_EQ(drawnTexts(first).count("Invalid user name or password."), 1) << "the error is shown once";
  EXPECT_NE(Model::instance()->state(), Model::State::Online);
  EXPECT_EQ(first->userField()->text(), QString::fromStdString(bed->options().user));
  EXPECT_TRUE(first->passwordField()->isEnabled()) << "ready to try again";
  saveScreenshot(host.get(), "sign-in-wrong-password");
  processFor(300);  // longer than the prompt's delay: no second sign-in screen
  EXPECT_EQ(topScreenAs<LoginViewController>(), first);
  EXPECT_FALSE(secrets.read("password_preference").has_value()) << "a refused password is not kept";
}

// A refusal is of what was typed then: it goes as soon as the user edits a
// field, and Return in the user name signs in again once both are filled.
TEST_F(SignIn, AfterARefusalEditingClearsItAndReturnInTheUserNameSignsInWithBothFilled) {
  startBed();
  if (IsSkipped()) return;
  auto* login = shownSignIn();
  ASSERT_NE(login, nullptr);
  QPointer<LoginViewController> screen(login);
  QString user = QString::fromStdString(bed->options().user);
  user[0] = user[0].toUpper();  // "Alice": the service refuses it
  QTest::keyClicks(login->userField(), user);
  QTest::keyClick(login->userField(), Qt::Key_Return);
  QTest::keyClicks(login->passwordField(), QString::fromStdString(bed->options().password));
  QTest::keyClick(login->passwordField(), Qt::Key_Return);
  ASSERT_TRUE(
      processUntil([&] { return screen && !screen->signingIn() && !screen->errorText().isEmpty(); }, 20000));
  EXPECT_EQ(login->errorText(), "Invalid user name or password.");
  const int attempts = states->count(Model::State::Login);
  // The user retypes the name: the refusal goes at the first key.
  login->userField()->setFocus();
  QTest::keyClick(login->userField(), Qt::Key_Home);
  QTest::keyClick(login->userField(), Qt::Key_Delete);
  EXPECT_EQ(login->errorText(), "") << "edited: the refusal no longer applies";
  QTest::keyClicks(login->userField(), user.left(1).toLower());
  EXPECT_EQ(login->userField()->text().toStdString(), bed->options().user);
  saveScreenshot(host.get(), "sign-in-retyped");
  QTest::keyClick(login->userField(), Qt::Key_Return);
  ASSERT_TRUE(processUntil([&] { return states->count(Model::State::Login) > attempts; }, 5000))
      << "Return in the user name with both filled signs in";
  ASSERT_TRUE(stateBecomes(Model::State::Online));
}

TEST_F(SignIn, TheButtonNeedsBothFieldsAndTheClearButtonDisablesIt) {
  auto* login = shownSignIn();
  ASSERT_NE(login, nullptr);
  struct Case {
    const char* user;
    const char* password;
    bool enabled;
  };
  const Case cases[] = {{"", "", false}, {"alice", "", false}, {"", "pw", false}, {"alice", "pw", true}};
  for (const Case& c : cases) {
    login->userField()->setText(c.user);
    login->passwordField()->setText(c.password);
    EXPECT_EQ(login->loginButton()->isEnabled(), c.enabled) << c.user << "/" << c.password;
  }
  login->passwordField()->clear();
  EXPECT_FALSE(login->loginButton()->isEnabled());
  // With an empty field neither a click nor Return starts anything.
  login->login();
  login->userField()->clear();
  login->passwordField()->setText("pw");
  QTest::keyClick(login->passwordField(), Qt::Key_Return);
  processFor(200);
  EXPECT_EQ(states->count(Model::State::Login), 0);
}

// What was typed becomes the user's own only once the service accepts it: a
// refused sign-in under another name leaves the stored user, the password
// and the cache size as they were; an accepted one takes the pair, and only
// another user's starts with the default cache size.
TEST_F(SignIn, TheTypedPairIsKeptOnlyOnceTheServiceAcceptsItAndAnotherUsersResetsTheCacheLimit) {
  startBed();
  if (IsSkipped()) return;
  storeCredentials();  // the bed's own user, who is "alice" below
  const std::string alice = bed->options().user, alicePassword = bed->options().password;
  bed->cloud().addAccount({"bob", "bob-pw", "bob-p2p"});
  reachability.set(NetworkNone);  // no automatic sign-in meanwhile
  show();
  // The launch's own sign-in with the stored pair would close the screens
  // presented below: let it end, and start each case signed out.
  processFor(200);
  ASSERT_TRUE(processUntil([] { return Model::instance()->state() != Model::State::Login; }, 20000));
  struct Case {
    std::string typed;
    std::string password;
    bool accepted;
    std::string userAfter;
    std::string passwordAfter;
    long long cacheAfter;
  };
  const Case cases[] = {
      {"bob", "not-bobs-pw", false, alice, alicePassword, 200},
      {alice, alicePassword, true, alice, alicePassword, 200},
      {"bob", "bob-pw", true, "bob", "bob-pw", 1000},
  };
  for (const Case& c : cases) {
    if (Model::instance()->state() == Model::State::Online) Model::instance()->logout(true);
    ASSERT_TRUE(stateBecomes(Model::State::Initial)) << c.typed;
    processFor(50);
    delegate->setCacheSize(200);
    auto* login = new LoginViewController;
    QPointer<LoginViewController> alive(login);
    tabs->present(new halvio::kit::NavigationController(login));
    processFor(50);
    ASSERT_TRUE(alive) << "the sign-in screen for " << c.typed << " went while shown";
    login->userField()->setText(QString::fromStdString(c.typed));
    login->passwordField()->setText(QString::fromStdString(c.password));
    const int attempts = states->count(Model::State::Login);
    login->loginButton()->click();
    ASSERT_TRUE(processUntil([&] { return states->count(Model::State::Login) > attempts; }, 5000));
    if (c.accepted) {
      ASSERT_TRUE(stateBecomes(Model::State::Online)) << c.typed;
      ASSERT_TRUE(processUntil([&] { return host->top() == tabs; }, 5000)) << "closed once signed in";
    } else {
      ASSERT_TRUE(processUntil([&] { return alive && !alive->signingIn() && !alive->errorText().isEmpty(); }, 20000));
      alive->dismiss();
    }
    processFor(50);
    EXPECT_EQ(delegate->userName(), c.userAfter) << c.typed;
    EXPECT_EQ(delegate->password(), c.passwordAfter) << c.typed;
    EXPECT_EQ(delegate->cacheSize(), c.cacheAfter) << c.typed;
    EXPECT_EQ(settings.value("username_preference").value_or(""), c.userAfter) << c.typed;
    EXPECT_EQ(secrets.read("password_preference").value_or(""), c.passwordAfter) << c.typed;
  }
}

TEST_F(SignIn, OpenedWhileSignedInItOffersSignOutWithTheFieldsLocked) {
  startBed();
  if (IsSkipped()) return;
  storeCredentials();
  show();
  ASSERT_TRUE(stateBecomes(Model::State::Online)) << "signed in automatically";
  // The Model is online while its sign-in still runs (the device list, the
  // peer network); the sign-out below is the user's after the sign-in.
  ASSERT_TRUE(processUntil([] { return halvio::kit::backgroundPool().activeThreadCount() == 0; }, 30000))
      << "the automatic sign-in ends";
  auto* login = new LoginViewController;
  tabs->present(new halvio::kit::NavigationController(login));
  processFor(100);
  EXPECT_EQ(login->loginButton()->text(), "Sign out");
  EXPECT_FALSE(login->userField()->isEnabled());
  EXPECT_FALSE(login->passwordField()->isEnabled());
  EXPECT_TRUE(login->loginButton()->isEnabled());
  saveScreenshot(host.get(), "sign-in-while-signed-in");
  login->loginButton()->click();
  ASSERT_TRUE(processUntil([&] { return Model::instance()->state() == Model::State::Initial; }, 20000));
  EXPECT_NE(host->top(), tabs) << "the screen stays open";
}

// Records the addresses the desktop would open.
class UrlRecorder : public QObject {
  Q_OBJECT
 public slots:
  void open(const QUrl& url) { urls << url; }

 public:
  QList<QUrl> urls;
};

TEST_F(SignIn, TheTwoLinksOpenThePortalPagesAtTheAccountServicesHost) {
  CloudSettings cloud = Model::cloudSettings();
  const CloudSettings saved = cloud;
  cloud.baseUrl = "https://127.0.0.1:8443";
  Model::setCloudSettings(cloud);
  UrlRecorder recorder;
  QDesktopServices::setUrlHandler("https", &recorder, "open");
  auto* login = shownSignIn();
  ASSERT_NE(login, nullptr);
  login->dontHaveSSOButton()->click();
  login->restorePasswordButton()->click();
  QDesktopServices::unsetUrlHandler("https");
  Model::setCloudSettings(saved);
  ASSERT_EQ(recorder.urls.size(), 2);
  EXPECT_EQ(recorder.urls[0].toString(), "https://127.0.0.1:8443/client/index.html#page=auth");
  EXPECT_EQ(recorder.urls[1].toString(), "https://127.0.0.1:8443/client/index.html#page=forgotaccount");
  EXPECT_EQ(host->top()->objectName(), "loginNavigation") << "the screen stays open";
}

}  // namespace
}  // namespace halvio::test

#include "login_view_controller_test.moc"
