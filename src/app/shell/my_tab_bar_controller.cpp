// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "app/shell/my_tab_bar_controller.h"

#include <QTimer>

#include "app/kit/alerts.h"
#include "app/kit/main_queue.h"
#include "app/kit/strings.h"
#include "app/shell/file_hand_off.h"
#include "model/model.h"
#include "platform/log.h"

namespace halvio::app {

// Builds each tab's screens at once: the factories run here, not when a tab is first opened. The
// devices tab stands first and is kept in m_devices, because devicesNavigation() hands it out; the
// other tabs follow in the order of otherTabs.
MyTabBarController::MyTabBarController(RootScreens screens, QWidget* parent)
    : TabBarController(parent), m_screens(std::move(screens)) {
  m_devices = new DevicesNavigationController(m_screens.devices());
  m_devices->setTitle(m_devices->rootScreen()->title());
  QList<kit::Screen*> tabs{m_devices};
  for (const auto& make : m_screens.otherTabs) {
    kit::Screen* first = make();
    auto* nav = new kit::NavigationController(first);
    nav->setTitle(first->title());
    tabs.append(nav);
  }
  setViewControllers(tabs);
}

MyTabBarController::~MyTabBarController() = default;

void MyTabBarController::viewDidLoad() {
  QPointer<MyTabBarController> guard(this);
  // Without a model at this moment nothing is connected, and state changes do not reach
  // modelStateChanged. The scoped connection ends with the controller.
  if (boost::shared_ptr<Model> model = Model::existing())
    m_cnModelStateChanged = model->stateChanged.connect([guard](Model::State::Value state) {
      // Posted to the main queue rather than run inside the signal, since modelStateChanged leads
      // to timers and screens.
      kit::postToMain(guard, [guard, state] { guard->modelStateChanged(state); });
    });
}

void MyTabBarController::viewDidAppear() {
  AppDelegate* app = AppDelegate::sharedInstance();
  if (app && !app->checkCredentials()) doLogin();
}

void MyTabBarController::preloadTabs() {
  loadViewIfNeeded();
  for (kit::Screen* tab : viewControllers()) {
    tab->loadViewIfNeeded();
    // Loading the navigation controller alone is not relied on to load its first screen, so that
    // one is asked too.
    if (auto* nav = qobject_cast<kit::NavigationController*>(tab))
      if (kit::Screen* first = nav->rootScreen()) first->loadViewIfNeeded();
  }
}

void MyTabBarController::modelStateChanged(int state) {
  if (state == Model::State::Initial) {
    doLogin();
  } else if (state == Model::State::Logout) {
    // A sign-out from the settings screen (which clears the password first)
    // while the window is in front.
    AppDelegate* app = AppDelegate::sharedInstance();
    if (app && app->password().empty() && app->isApplicationActive()) doLogin();
  }
}

void MyTabBarController::doLogin() {
  m_loginPending = true;
  // Each call starts its own timer. With calls at 0 ms and 300 ms and the default delay,
  // delayedLogin runs at 1000 and 1300 ms; the second run stops at the sign-in screen that
  // performSegue finds already presented. With this as context, a timer dies with the controller.
  QTimer::singleShot(m_loginDelayMs, this, [this] {
    m_loginPending = false;
    delayedLogin();
  });
}

void MyTabBarController::delayedLogin() {
  boost::shared_ptr<Model> model = Model::existing();
  // No retry is scheduled here: without a network the prompt waits for the next doLogin. With no
  // model at all, both checks are passed over and the prompt is shown.
  if (model && model->connectionType() == Model::ConnectionNone) return;
  // Signed in meanwhile (a sign-out asks twice, at Logout and at Initial):
  // nothing is asked for any more.
  if (model && model->state() == Model::State::Online) return;
  performSegue("login");
}

void MyTabBarController::performChooseFolder(const QString& localPath) {
  if (!m_screens.chooseFolder) return;
  QPointer<MyTabBarController> guard(this);
  // The chooser's own receiver holds the file; it goes with the chooser.
  auto* handOff = new FileHandOff(localPath, [guard](const QString& path, const QString& folder, kit::Screen* sender) {
    // Runs later than the choice itself, so the controller is checked again inside.
    auto upload = [guard, path, folder] {
      if (guard) guard->presentUpload(path, folder);
    };
    if (sender)
      sender->dismiss(upload);
    else if (guard)
      kit::postToMain(guard.data(), upload);
  });
  kit::Screen* first = m_screens.chooseFolder(handOff);
  if (!first) {
    // Without a chooser there is no parent to own the receiver.
    delete handOff;
    return;
  }
  presentSegue("choose_folder", first);
  // From here the chooser owns the receiver, and deleting the chooser deletes it.
  handOff->setParent(first);
}

void MyTabBarController::presentUpload(const QString& localPath, const QString& remoteUrl) {
  if (!m_screens.upload) return;
  // Stored before the segue, because presentSegue emits seguePerformed and a slot may read
  // localUrl() and remoteUrl().
  m_localUrl = localPath;
  m_remoteUrl = remoteUrl;
  presentSegue("upload", m_screens.upload(localPath, remoteUrl));
}

void MyTabBarController::tellUser(const QString& title, const QString& message) {
  kit::Screen* top = this;
  while (top->presentedScreen()) top = top->presentedScreen();
  kit::showAlert(top, title, message, {{kit::localized("OK"), 0}}, 0, [](int) {});
}

void MyTabBarController::performSegue(const QString& identifier) {
  kit::Screen* first = nullptr;
  if (identifier == "login" && m_screens.signIn) {
    // One sign-in screen at a time.
    for (kit::Screen* s = presentedScreen(); s; s = s->presentedScreen())
      if (s->objectName() == "loginNavigation") return;
    first = m_screens.signIn();
  }
  // A missing factory or an unknown identifier leaves first null, and presentSegue then does
  // nothing and emits nothing.
  presentSegue(identifier, first);
}

void MyTabBarController::presentSegue(const QString& identifier, kit::Screen* first) {
  if (!first) return;
  HALVIO_LOG("segue " << identifier.toStdString());
  auto* nav = new kit::NavigationController(first);
  // For "login" this gives "loginNavigation", the name performSegue searches for to keep a single
  // sign-in screen; change both together.
  nav->setObjectName(identifier + "Navigation");
  // Presented over whatever is on top now.
  kit::Screen* presenter = this;
  while (presenter->presentedScreen()) presenter = presenter->presentedScreen();
  presenter->present(nav);
  emit seguePerformed(identifier);
}

}  // namespace halvio::app
