/*
 * Puts the program's root tab bar in a real window for tests and drives it through its widgets, on
 * top of the shell fixture's delegate and test bed. A test calls show(), or signInToBed() which
 * calls it, before any other helper, because the window and the tab bar exist only from then on.
 * Sign-in fills in the login form and clicks its button, then turns the event loop until the model
 * is online and a first device is listed. A separate recorder stands in for the receiver of a
 * chosen folder, so a test can check afterwards what was handed over.
 */
#pragma once

#include "shell/shell_fixture.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>

#include "app/kit/modal_host.h"
#include "app/kit/navigation_controller.h"
#include "app/screens/devices_view_controller.h"
#include "app/screens/login_view_controller.h"
#include "app/screens/root_screens.h"
#include "app/screens/shares_view_controller.h"
#include "app/shell/my_tab_bar_controller.h"
#include "model/device.h"
#include "model/file.h"
#include "model/share.h"

namespace halvio::test {

// The application's screens as the program shows them (the root tab bar over
// makeAppScreens in a window of its own), driven offscreen.
class ScreensFixture : public ShellFixture {
 protected:
  // The window is destroyed first, while what the base fixture set up is still there.
  void TearDown() override {
    host.reset();
    ShellFixture::TearDown();
  }

  void show() {
    // A delegate the test has made beforehand is kept, so it can be prepared before the window
    // opens.
    if (!delegate) makeDelegate();
    host = std::make_unique<halvio::kit::ModalHost>();
    host->resize(420, 640);
    tabs = new halvio::app::MyTabBarController(halvio::app::makeAppScreens());
    tabs->setLoginDelay(50);
    host->setRoot(tabs);
    launch(tabs);
    host->show();
    host->notifyShown();
  }

  QString topName() const { return host->top() ? host->top()->objectName() : QString(); }
  // Null when the screen in front is no navigation controller, or when the screen on top of its
  // stack is not a T.
  template <typename T>
  T* topScreenAs() const {
    auto* nav = qobject_cast<halvio::kit::NavigationController*>(host->top());
    return nav ? qobject_cast<T*>(nav->topScreen()) : nullptr;
  }
  halvio::kit::NavigationController* devicesNav() const { return tabs->devicesNavigation(); }
  halvio::app::DevicesViewController* devicesScreen() const {
    return qobject_cast<halvio::app::DevicesViewController*>(devicesNav()->rootScreen());
  }

  // Waits for the sign-in screen and signs in there with the pair.
  halvio::app::LoginViewController* signInOnScreen(const std::string& user, const std::string& password) {
    // EXPECT, because ASSERT cannot be used in a function that returns a value; after a timeout
    // the null check below ends the attempt.
    EXPECT_TRUE(processUntil([&] { return topName() == "loginNavigation"; }, 5000));
    auto* login = topScreenAs<halvio::app::LoginViewController>();
    if (!login) return nullptr;
    login->userField()->setText(QString::fromStdString(user));
    login->passwordField()->setText(QString::fromStdString(password));
    // Returns without awaiting the outcome, so a test can also try a pair that is refused.
    login->loginButton()->click();
    return login;
  }

  // Signs in with the bed's account and waits for the devices.
  void signInToBed() {
    show();
    signInOnScreen(bed->options().user, bed->options().password);
    // A failed ASSERT leaves only this function; the calling test runs on.
    ASSERT_TRUE(stateBecomes(Model::State::Online));
    ASSERT_TRUE(processUntil([&] { return host->top() == tabs; }, 5000)) << "the sign-in screen closes";
    ASSERT_TRUE(processUntil([&] { return devicesScreen()->deviceAt(0) != nullptr; }, 10000));
  }

  // The texts of a list screen's rows.
  static QStringList rowTexts(halvio::app::TableWithStatusViewController* screen) {
    QStringList texts;
    for (const auto& row : screen->tableModel()->rows()) texts << row.text;
    return texts;
  }

  // Presses the button titled text in the dialog.
  static bool press(QDialog* dialog, const QString& text) {
    if (!dialog) return false;
    for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>())
      if (button->text() == text) {
        // True means a button with exactly this text was found; a disabled one ignores the click.
        button->click();
        return true;
      }
    return false;
  }

  std::unique_ptr<halvio::kit::ModalHost> host;
  // Null until show(); not owned through this pointer.
  halvio::app::MyTabBarController* tabs = nullptr;
};

// A receiver of a chosen folder, recording what it got.
class RecordingChooser : public halvio::app::ChooseFolderDelegate {
 public:
  RecordingChooser(bool forSharing, bool cancel, std::string fileName = {})
      : m_forSharing(forSharing), m_cancel(cancel), m_fileName(std::move(fileName)) {}
  bool showCancelButton() const override { return m_cancel; }
  bool forFileSharing() const override { return m_forSharing; }
  std::string fileName() const override { return m_fileName; }
  void setUrlForBackup(const std::string& url, halvio::kit::Screen* sender) override {
    urls.push_back(url);
    senders.push_back(sender);
  }
  // Filled together with senders: the same index is the same call.
  std::vector<std::string> urls;
  std::vector<halvio::kit::Screen*> senders;

 private:
  bool m_forSharing;
  bool m_cancel;
  std::string m_fileName;
};

}  // namespace halvio::test
