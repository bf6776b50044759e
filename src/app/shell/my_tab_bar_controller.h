#pragma once

#include <QPointer>
#include <QString>
#include <boost/signals2/connection.hpp>
#include <functional>

#include "app/kit/navigation_controller.h"
#include "app/kit/tab_bar_controller.h"
#include "app/shell/app_delegate.h"
#include "app/shell/choose_folder_delegate.h"

namespace halvio::app {

// The navigation controller of the devices tab.
class DevicesNavigationController : public kit::NavigationController {
  Q_OBJECT
 public:
  using kit::NavigationController::NavigationController;
};

// The screens the root tab bar shows and presents; the application fills
// it with the real screens, tests with their own.
struct RootScreens {
  std::function<kit::Screen*()> devices;    // first screen of the devices tab
  std::vector<std::function<kit::Screen*()>> otherTabs;  // each wrapped in a navigation controller
  std::function<kit::Screen*()> signIn;     // presented by "login"
  // The devices screen in choose-folder mode, reporting to the delegate.
  std::function<kit::Screen*(ChooseFolderDelegate*)> chooseFolder;
  // The upload screen for a local file and a device folder's smb URL.
  std::function<kit::Screen*(const QString& localPath, const QString& remoteUrl)> upload;
};

// The root of the screens: the tabs, the sign-in prompt whenever the user
// is signed out (1 second later, and only with a network), and the
// hand-over of a file from another program: choose a folder, then upload.
// Every file handed over has a chooser of its own, which names it and
// carries it to its upload (several may be open at once, one over another).
class MyTabBarController : public kit::TabBarController, public AppRoot {
  Q_OBJECT
 public:
  explicit MyTabBarController(RootScreens screens, QWidget* parent = nullptr);
  ~MyTabBarController() override;

  // AppRoot
  void preloadTabs() override;
  void performChooseFolder(const QString& localPath) override;  // the "choose_folder" segue
  void promptSignIn() override { doLogin(); }
  // An alert over the screen on top.
  void tellUser(const QString& title, const QString& message) override;

  void modelStateChanged(int state);
  void doLogin();
  void delayedLogin();
  // The sign-in prompt's delay (1 s); tests shorten it.
  void setLoginDelay(int ms) { m_loginDelayMs = ms; }
  bool loginPending() const { return m_loginPending; }

  // The local file and the folder of the last upload presented.
  QString localUrl() const { return m_localUrl; }
  QString remoteUrl() const { return m_remoteUrl; }
  DevicesNavigationController* devicesNavigation() const { return m_devices; }

 signals:
  // A segue was performed ("login", "choose_folder", "upload").
  void seguePerformed(const QString& identifier);

 protected:
  void viewDidLoad() override;
  void viewDidAppear() override;

 private:
  void performSegue(const QString& identifier);
  // The upload of localPath into the folder remoteUrl, over the screen on top.
  void presentUpload(const QString& localPath, const QString& remoteUrl);
  void presentSegue(const QString& identifier, kit::Screen* first);

  RootScreens m_screens;
  DevicesNavigationController* m_devices;
  boost::signals2::scoped_connection m_cnModelStateChanged;
  QString m_localUrl;
  QString m_remoteUrl;
  int m_loginDelayMs = 1000;
  bool m_loginPending = false;
};

}  // namespace halvio::app
