/*
 * Walks the running application through sign-in, devices, shares and folders by itself, taking a
 * screenshot at each step. The constructor turns the options into an ordered list of steps, each
 * with a readiness test, an optional action and a line to print. After start(), a timer calls
 * poll(), which tests the current step, and once it is ready saves the picture, runs the action
 * that leads to the next step and moves on. The tour ends with finished(0) after the last step, or
 * finished(1) when a step exceeds its time limit.
 */
#include "app/shell/scripted_tour.h"

#include <QDateTime>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <ostream>

#include "app/kit/modal_host.h"
#include "app/kit/navigation_controller.h"
#include "app/screens/placeholder_screens.h"
#include "app/screens/remote_files_view_controller.h"
#include "app/shell/my_tab_bar_controller.h"
#include "model/model.h"

namespace halvio::app {
namespace detail {

struct TourStep {
  QString name;
  // Done when it answers true; an empty answer in why means "not yet",
  // a non-empty one after the limit is the cause of the failure.
  std::function<bool(QString& why)> ready;
  std::function<void()> act;  // run once the step is ready (may be empty)
  QString line;               // printed when it worked
};

}  // namespace detail

namespace {

// The last screen in the chain of presented ones; the screen itself when it presents nothing, and
// null for null.
kit::Screen* topOf(kit::Screen* screen) {
  while (screen && screen->presentedScreen()) screen = screen->presentedScreen();
  return screen;
}

}  // namespace

ScriptedTour::ScriptedTour(Options options, QWidget* window, MyTabBarController* tabs, std::ostream& out)
    : m_options(std::move(options)), m_window(window), m_tabs(tabs), m_out(out) {
  // These helpers look up the current screen at each call instead of keeping a pointer, because
  // the top screen changes from step to step. The lambdas built from them capture them by value,
  // as the steps outlive this constructor.
  auto list = [this]() -> PlaceholderListScreen* {
    return qobject_cast<PlaceholderListScreen*>(m_tabs->devicesNavigation()->topScreen());
  };
  auto signIn = [this]() -> SignInPlaceholderScreen* {
    auto* nav = qobject_cast<kit::NavigationController*>(topOf(m_tabs));
    return nav ? qobject_cast<SignInPlaceholderScreen*>(nav->topScreen()) : nullptr;
  };
  auto loaded = [list](const char* kind) {
    return [list, kind](QString& why) {
      PlaceholderListScreen* screen = list();
      // The object name tells the devices list from the shares list, which are both
      // PlaceholderListScreen. Until the right one is on top, why stays empty.
      if (!screen || screen->objectName() != kind) return false;
      why = screen->statusView()->statusText();
      return screen->loaded();
    };
  };
  auto open = [list](const QString& name) {
    return [list, name] {
      PlaceholderListScreen* screen = list();
      // An empty name means the first row, and so does a name that is not listed (indexOf gives
      // -1, which becomes 0). The action runs only after its step was ready, so the screen is
      // there.
      const int row = name.isEmpty() ? 0 : screen->rowTexts().indexOf(name);
      screen->openRow(row < 0 ? 0 : row);
    };
  };
  m_steps.push_back({"sign-in", [signIn](QString&) { return signIn() != nullptr; },
                     [this, signIn] {
                       SignInPlaceholderScreen* screen = signIn();
                       screen->userField()->setText(QString::fromStdString(m_options.user));
                       screen->passwordField()->setText(QString::fromStdString(m_options.password));
                       screen->signInButton()->click();
                     },
                     "the sign-in screen is shown; signing in as " + QString::fromStdString(m_options.user)});
  m_steps.push_back({"devices",
                     [this, loaded](QString& why) {
                       // While anything is still presented over the tabs, sign-in is not finished;
                       // the model's last error then becomes the reason printed if time runs out.
                       if (topOf(m_tabs) != m_tabs) {
                         if (auto model = Model::existing()) why = QString::fromStdString(model->lastError().what());
                         return false;
                       }
                       // An empty list does not count as ready, since the action opens its first
                       // row.
                       return loaded("devicesPlaceholder")(why) &&
                              !qobject_cast<PlaceholderListScreen*>(m_tabs->devicesNavigation()->topScreen())
                                   ->rowTexts()
                                   .isEmpty();
                     },
                     open(QString()), "signed in; the devices tab lists the account's devices"});
  m_steps.push_back({"shares", loaded("sharesPlaceholder"), open(m_options.share), "the device's shares are listed"});
  // The folder screens: listed once their live listing is there.
  auto folder = [this]() -> RemoteFilesViewController* {
    return qobject_cast<RemoteFilesViewController*>(m_tabs->devicesNavigation()->topScreen());
  };
  auto folderListed = [folder](int depth) {
    return [folder, depth](QString& why) {
      RemoteFilesViewController* screen = folder();
      if (!screen) return false;
      why = screen->statusText();
      // The depth tells one folder screen from the next: devices is 1, shares 2, the share's top
      // folder 3 and the folder inside it 4. Without it, the screen just left could satisfy the
      // following step.
      return screen->liveListings() > 0 && !screen->refreshing() &&
             screen->navigationController()->depth() >= depth;
    };
  };
  auto openFolder = [folder](const QString& name) {
    return [folder, name] {
      RemoteFilesViewController* screen = folder();
      // A name that is not listed opens nothing, so the "folder" step then waits for depth 4 until
      // its limit.
      for (int row = 0; row < screen->rowCount(); ++row)
        if (screen->rowView(row).name == name) return screen->selectRow(row);
    };
  };
  m_steps.push_back({"share", folderListed(3),
                     m_options.folder.isEmpty() ? std::function<void()>() : openFolder(m_options.folder),
                     "the share's top folder is listed"});
  // Without a folder option the tour has four steps and ends at the share's top folder.
  if (!m_options.folder.isEmpty())
    m_steps.push_back({"folder", folderListed(4), {}, "folder " + m_options.folder + " is listed"});
  connect(&m_timer, &QTimer::timeout, this, &ScriptedTour::poll);
}

ScriptedTour::~ScriptedTour() = default;

void ScriptedTour::start() {
  QDir().mkpath(QString::fromStdString(m_options.folderDir));
  m_out << "tour: screenshots go to " << m_options.folderDir << std::endl;
  m_stepStart = QDateTime::currentMSecsSinceEpoch();
  // Ten polls a second; the first comes after 100 ms, not at once.
  m_timer.start(100);
}

bool ScriptedTour::screenshot(const QString& name) {
  const QString path = QString::fromStdString(m_options.folderDir) +
                       QStringLiteral("/%1-%2.png").arg(++m_shot, 2, 10, QLatin1Char('0')).arg(name);
  return m_window->grab().save(path);
}

void ScriptedTour::poll() {
  if (m_step >= m_steps.size()) return;
  detail::TourStep& step = m_steps[m_step];
  QString why;
  if (!step.ready(why)) {
    // Not ready yet: leave quietly and let the next tick ask again, until the limit counted from
    // m_stepStart is reached.
    if (QDateTime::currentMSecsSinceEpoch() - m_stepStart < m_options.stepLimitMs) return;
    // Stopped before finished is emitted, so no later tick can report a second result.
    m_timer.stop();
    screenshot(step.name + "-failed");
    m_out << "FAILED " << step.name.toStdString() << ": not shown within " << m_options.stepLimitMs / 1000 << " s"
          << (why.isEmpty() ? std::string() : " (" + why.toStdString() + ")") << std::endl;
    emit finished(1);
    return;
  }
  // Taken before the action, which may already replace the screen. A picture that cannot be saved
  // is mentioned in the output but does not fail the step.
  const bool saved = screenshot(step.name);
  m_out << "ok " << step.name.toStdString() << ": " << step.line.toStdString()
        << (saved ? "" : " (the screenshot could not be saved)") << std::endl;
  if (step.act) step.act();
  ++m_step;
  // The limit applies to each step on its own, so the clock restarts here.
  m_stepStart = QDateTime::currentMSecsSinceEpoch();
  if (m_step == m_steps.size()) {
    m_timer.stop();
    m_out << "tour: every step worked" << std::endl;
    emit finished(0);
  }
}

}  // namespace halvio::app
