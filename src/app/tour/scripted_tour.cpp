/*
 * Drives the real screens through a fixed list of steps and reports each on a stream. The
 * constructor builds the list; start() sets a timer whose ticks call poll(), which asks the
 * current step whether its screen is ready, takes a screenshot, runs the step's action and moves
 * on. An action usually opens the screen that the next step waits for, so the order of the list
 * matters. The run ends with finished(0) after the last step, or finished(1) when a step reports a
 * definite cause or exceeds its time limit.
 */
#include "app/tour/scripted_tour.h"

#include <QDateTime>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <ostream>

#include "app/kit/modal_host.h"
#include "app/kit/navigation_controller.h"
#include "app/screens/devices_view_controller.h"
#include "app/screens/login_view_controller.h"
#include "app/screens/remote_files_view_controller.h"
#include "app/screens/shares_view_controller.h"
#include "app/shell/my_tab_bar_controller.h"
#include "app/tour/scripted_tour_steps.h"
#include "model/device.h"
#include "model/model.h"

namespace halvio::app {

using detail::topOf;

// Walks the rows until deviceAt() gives null, which marks the end of the list. An empty device
// name matches the first row; a name not listed gives -1, so the devices step keeps waiting for
// it.
int ScriptedTour::deviceRow(DevicesViewController* screen) const {
  if (!screen) return -1;
  for (int row = 0;; ++row) {
    const boost::shared_ptr<Device> device = screen->deviceAt(row);
    if (!device) return -1;
    if (m_options.device.isEmpty() || QString::fromStdString(device->name()) == m_options.device) return row;
  }
}

ScriptedTour::ScriptedTour(Options options, QWidget* window, MyTabBarController* tabs, std::ostream& out)
    : m_options(std::move(options)), m_window(window), m_tabs(tabs), m_out(out) {
  // These finders look the screen up anew at every call and give null while another one is on top.
  // The steps capture them by value, since they run from the timer long after the constructor has
  // returned.
  auto signIn = [this]() -> LoginViewController* {
    auto* nav = qobject_cast<kit::NavigationController*>(topOf(m_tabs));
    return nav ? qobject_cast<LoginViewController*>(nav->topScreen()) : nullptr;
  };
  auto devices = [this]() -> DevicesViewController* {
    return qobject_cast<DevicesViewController*>(m_tabs->devicesNavigation()->topScreen());
  };
  auto shares = [this]() -> SharesViewController* {
    return qobject_cast<SharesViewController*>(m_tabs->devicesNavigation()->topScreen());
  };
  m_steps.push_back({"sign-in", [signIn](QString&) { return signIn() != nullptr; },
                     [this, signIn] {
                       LoginViewController* screen = signIn();
                       screen->userField()->setText(QString::fromStdString(m_options.user));
                       screen->passwordField()->setText(QString::fromStdString(m_options.password));
                       screen->loginButton()->click();
                     },
                     "the sign-in screen is shown; signing in as " + QString::fromStdString(m_options.user)});
  m_steps.push_back({"devices",
                     [this, devices](QString& why) {
                       // While something is still presented over the tabs, the account is not in
                       // yet; the model's last error is kept as the reason to print if time runs
                       // out.
                       if (topOf(m_tabs) != m_tabs) {
                         if (auto model = Model::existing())
                           why = QString::fromStdString(model->lastError().what());
                         return false;
                       }
                       DevicesViewController* screen = devices();
                       if (!screen) return false;
                       why = screen->statusView()->statusText();
                       return deviceRow(screen) >= 0;
                     },
                     [this, devices] { devices()->openRow(deviceRow(devices())); },
                     "signed in; the devices tab lists the account's devices",
                     // A refused sign-in shows its cause on the sign-in
                     // screen, which stays: nothing more will come.
                     [signIn]() -> QString {
                       LoginViewController* screen = signIn();
                       if (!screen || screen->signingIn()) return {};
                       const int state = Model::currentState();
                       // An error text counts as a refusal only once no sign-in is running and the
                       // model is in neither of these states; until then the step goes on waiting.
                       if (state == Model::State::Login || state == Model::State::Online) return {};
                       const QString error = screen->errorText();
                       return error.isEmpty() ? QString() : "the sign-in was refused: " + error;
                     }});
  m_steps.push_back({"shares",
                     [shares](QString& why) {
                       SharesViewController* screen = shares();
                       if (!screen) return false;
                       why = screen->statusView()->statusText();
                       return !screen->shareNames().isEmpty();
                     },
                     [this, shares] {
                       SharesViewController* screen = shares();
                       const QStringList names = screen->shareNames();
                       // An empty share name is not in the list, so the first share is opened; the
                       // readiness check has made sure there is one.
                       screen->browse(names.contains(m_options.share) ? m_options.share : names.first());
                     },
                     "the device's shares are listed"});
  // The folder screens: listed once their live listing is there.
  auto folder = [this]() -> RemoteFilesViewController* {
    return qobject_cast<RemoteFilesViewController*>(m_tabs->devicesNavigation()->topScreen());
  };
  auto folderListed = [folder](int depth) {
    return [folder, depth](QString& why) {
      RemoteFilesViewController* screen = folder();
      if (!screen) return false;
      why = screen->statusText();
      // The depth keeps a step from passing on the screen before it: right after a folder is
      // opened, its parent may still be on top with a finished listing. Devices, shares and the
      // share's top folder make 3, a folder inside it 4.
      return screen->liveListings() > 0 && !screen->refreshing() &&
             screen->navigationController()->depth() >= depth;
    };
  };
  auto openFolder = [folder](const QString& name) {
    return [folder, name] {
      RemoteFilesViewController* screen = folder();
      // When no row has the name nothing is opened, and the folder step then fails at its time
      // limit.
      for (int row = 0; row < screen->rowCount(); ++row)
        if (screen->rowView(row).name == name) return screen->selectRow(row);
    };
  };
  m_steps.push_back({"share", folderListed(3),
                     m_options.folder.isEmpty() ? std::function<void()>() : openFolder(m_options.folder),
                     "the share's top folder is listed"});
  if (!m_options.folder.isEmpty())
    m_steps.push_back({"folder", folderListed(4), {}, "folder " + m_options.folder + " is listed"});
  // Added last, so the media steps run after the share has been opened and listed.
  addMediaSteps();
  connect(&m_timer, &QTimer::timeout, this, &ScriptedTour::poll);
}

// Defined here because the header only declares the step type, and destroying the vector needs it
// complete.
ScriptedTour::~ScriptedTour() = default;

void ScriptedTour::start() {
  QDir().mkpath(QString::fromStdString(m_options.folderDir));
  m_out << "tour: screenshots go to " << m_options.folderDir << std::endl;
  // Set before the timer starts: left at 0, the first step would seem to have waited since 1970
  // and fail on the first tick that finds it not ready.
  m_stepStart = QDateTime::currentMSecsSinceEpoch();
  m_timer.start(100);
}

// The number goes up with every attempt, saved or not, and is padded to two digits: the first step
// gives 01-sign-in.png.
bool ScriptedTour::screenshot(const QString& name) {
  const QString path = QString::fromStdString(m_options.folderDir) +
                       QStringLiteral("/%1-%2.png").arg(++m_shot, 2, 10, QLatin1Char('0')).arg(name);
  return m_window->grab().save(path);
}

void ScriptedTour::poll() {
  if (m_step >= m_steps.size()) return;
  // The reference stays valid through the action, as steps are added only during construction.
  detail::TourStep& step = m_steps[m_step];
  QString why;
  if (!step.ready(why)) {
    const QString cause = step.failed ? step.failed() : QString();
    // A definite cause ends the tour at once; otherwise the step is asked again on the next tick,
    // until the limit has passed.
    if (cause.isEmpty() && QDateTime::currentMSecsSinceEpoch() - m_stepStart < m_options.stepLimitMs) return;
    m_timer.stop();
    screenshot(step.name + "-failed");
    if (!cause.isEmpty()) {
      m_out << "FAILED " << step.name.toStdString() << ": " << cause.toStdString() << std::endl;
    } else {
      m_out << "FAILED " << step.name.toStdString() << ": not shown within " << m_options.stepLimitMs / 1000
            << " s" << (why.isEmpty() ? std::string() : " (" + why.toStdString() + ")") << std::endl;
    }
    emit finished(1);
    return;
  }
  // Taken before the action, which may leave the screen this step waited for. A picture that
  // cannot be saved is noted in the line but does not fail the step.
  const bool saved = screenshot(step.name);
  m_out << "ok " << step.name.toStdString() << ": " << step.line.toStdString()
        << (saved ? "" : " (the screenshot could not be saved)") << std::endl;
  if (step.act) step.act();
  ++m_step;
  // Restarted after the action, so time spent in it does not count against the next step's limit.
  m_stepStart = QDateTime::currentMSecsSinceEpoch();
  if (m_step == m_steps.size()) {
    m_timer.stop();
    m_out << "tour: every step worked" << std::endl;
    emit finished(0);
  }
}

}  // namespace halvio::app
