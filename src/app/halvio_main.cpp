// halvio: the desktop application. Files named on the command line are
// uploaded to a folder the user chooses on a device; a second start hands
// its files to the running instance and ends. One program at a time uses a
// data folder: a start while halvio-core (or a tour) uses it says so and ends
// (exit status 2) without touching it.
//
//   halvio [OPTIONS] [FILE...]   (halvio --help describes each option)
//     --cloud-url URL       the account service (the product's default otherwise)
//     --ca-file FILE        the CA bundle that service's certificate is checked against
//     --user NAME           sign in as NAME ...
//     --password-file FILE  ... with the password on the first line of FILE
//     --tour DIR            walk through the screens offscreen, screenshots into DIR;
//                           exits 0 only when every step showed what it should
//     --share NAME, --folder NAME, --device NAME   what the tour opens (the device by
//                           its name; default the first of the list)
//     --network online      take the network as always there (inside the test
//                           bed's namespace, which has no default route)
//     --peer-control HOST:PORT, --peer-events HOST:PORT, --peer-notify HOST:PORT,
//     --peer-directory URL, --peer-ca FILE
//                           the peer-network services, each in place of the settings
//                           file's (peer_control, ...) or the product's own: devices away
//                           from home are reached through the tunnel; devices on the local
//                           network work whether the peer network signs in or not
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QThreadPool>
#include <QTimer>
#include <QWindow>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "app/core/app_options.h"
#include "app/core/data_folder_lock.h"
#include "app/core/peer_manager_choice.h"
#include "app/core/program_version.h"
#include "app/kit/application_names.h"
#include "app/kit/background_pool.h"
#include "app/kit/media_backend.h"
#include "app/kit/modal_host.h"
#include "app/kit/unfinished_work.h"
#include "app/kit/shown_name.h"
#include "app/screens/root_screens.h"
#include "app/screens/upload_view_controller.h"
#include "app/services/app_state.h"
#include "app/services/file_settings_store.h"
#include "app/services/fixed_reachability.h"
#include "app/services/keychain_secret_store.h"
#include "app/shell/app_delegate.h"
#include "app/shell/my_tab_bar_controller.h"
#include "app/shell/single_instance.h"
#include "app/shell/stop_signals.h"
#include "app/shell/tap_detecting_window.h"
#include "app/tour/scripted_tour.h"
#include "app/tour/tour_photo_library.h"
#include "cloud/cloud_settings.h"
#include "model/model.h"
#include "model/program_end.h"
#include "platform/linux_reachability.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/printable_text.h"
#include "platform/process_init.h"

namespace {

// The exit statuses besides 0 (closed), 1 (a step of the tour failed) and
// 2 (usage error, data folder in use); --help lists them all.
constexpr int kNoDisplay = 3;
constexpr int kFileNotTaken = 4;

// Why a file named on the command line is not uploaded ("PATH: cause"), for
// standard error: the path's control bytes and '%' written %XX, so that a
// name neither drives the terminal nor reads as another.
std::string notUploadableText(const QString& line) {
  return "not uploading " + halvio::printableName(QFile::encodeName(line).toStdString());
}

// Whether a window can be opened: the platform Qt will use has a display to
// draw on. A platform chosen by the caller other than the desktop's own two
// (offscreen, vnc, ...) needs none.
bool hasDisplay() {
  const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
  const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
  const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
  if (platform.isEmpty()) return x11 || wayland;
  if (platform.startsWith("xcb")) return x11;
  if (platform.startsWith("wayland")) return wayland;
  return true;
}

// Names on standard error each file that cannot be taken, with its cause;
// whether there was one.
bool nameFilesNotTaken(const QStringList& files) {
  bool any = false;
  for (const QString& file : files)
    if (const QString cause = halvio::app::AppDelegate::notTakenCause(file); !cause.isEmpty()) {
      std::cerr << "halvio: " << notUploadableText(file + ": " + cause) << "\n";
      any = true;
    }
  return any;
}

// The files named on the command line, for a start that ends before the
// window opens.
QStringList g_files;

// Says that no window can be opened; a file named that could not be taken
// anyway is named as with a display, and its status is the run's.
int noDisplay(const std::string& detail) {
  std::cerr << "halvio: no display to open the window on (" << detail
            << "); start it in a desktop session, or walk through the screens without one with --tour DIR\n";
  return nameFilesNotTaken(g_files) ? kFileNotTaken : kNoDisplay;
}

// While the application object is made: a platform that cannot start (a
// display that is set but does not answer) ends the start with our words and
// status, not Qt's abort. Qt's own lines are only the reason: standard error
// carries what is said to the user, one sentence.
bool g_startingPlatform = false;
QtMessageHandler g_qtHandler = nullptr;
std::string g_platformLines;

// Why the window system did not start, in the words of noDisplay.
std::string platformFailure() {
  const std::string display = qEnvironmentVariable("DISPLAY").toStdString();
  if (!display.empty() && g_platformLines.find("could not connect to display") != std::string::npos)
    return "DISPLAY " + display + " does not answer";
  const std::string first = g_platformLines.substr(0, g_platformLines.find('\n'));
  return first.empty() ? std::string("the window system did not start")
                       : "the window system did not start: " + halvio::printableText(halvio::quotedForLog(first));
}

// Once the application runs, Qt's messages are lines of the log (bounded and
// escaped as the core's are); a fatal one still ends the program as Qt does.
void qtMessages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (g_startingPlatform && type != QtFatalMsg) {
    g_platformLines += text.toStdString() + "\n";
    return;
  }
  if (g_startingPlatform) {
    std::_Exit(noDisplay(platformFailure()));
  }
  if (type == QtFatalMsg) {
    if (g_qtHandler) g_qtHandler(type, context, text);
    return;
  }
  const char* category = context.category && std::strcmp(context.category, "default") != 0 ? context.category : "qt";
  halvio::logLine(std::string(category) + ": " + text.toStdString());
}

// The application's log (the core's lines, Qt's own messages) goes to
// CACHES/halvio.log from here on, bounded while the program runs (one earlier
// part kept as halvio.log.old); what is said to the user (std::cerr) stays on
// standard error. A log that cannot be opened leaves it there.
void moveLogToFile() {
  const std::string path = halvio::cachesDirectory() + "/halvio.log";
  const int user = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (user < 0) return;
  std::string error;
  if (!halvio::logToFile(path, halvio::kLogFileLimit, error)) {
    ::close(user);
    std::cerr << "halvio: " << halvio::printableName(error) << "; it stays here\n";
    return;
  }
  // Never destroyed: std::cerr is flushed after every static destructor.
  static auto* const userErrors = new __gnu_cxx::stdio_filebuf<char>(user, std::ios::out);
  std::cerr.rdbuf(userErrors);
  std::cerr.setf(std::ios::unitbuf);
}

// Runs placed once, as soon as the shown window is exposed: the window
// manager has put it in its place by then (on a desktop it is placed between
// the map and the first expose). A window that is not exposed within
// kPlacedAtMost (another desktop, a manager that maps it later) does not hold
// what is said on standard error: placed runs then all the same.
constexpr int kPlacedAtMost = 2000;

void whenPlaced(QWidget& window, std::function<void()> placed) {
  QWindow* handle = window.windowHandle();
  if (!handle || handle->isExposed()) {
    QTimer::singleShot(0, &window, std::move(placed));
    return;
  }
  struct ExposeWatch : QObject {
    explicit ExposeWatch(std::function<void()> run) : run_(std::move(run)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) runOnce();
      return false;
    }
    void runOnce() {
      if (!run_) return;
      // After the expose is handled: the run may open a dialog.
      QTimer::singleShot(0, parent(), std::exchange(run_, nullptr));
      deleteLater();
    }
    std::function<void()> run_;
  };
  auto* watch = new ExposeWatch(std::move(placed));
  watch->setParent(&window);
  handle->installEventFilter(watch);
  QTimer::singleShot(kPlacedAtMost, watch, [watch] { watch->runOnce(); });
}

// A stop signal came: the application ends as quitting ends it, without
// asking (a running upload is cancelled, what it wrote removed), with
// 128 + the signal's number.
void stopBySignal(int sig) {
  const QStringList running = halvio::kit::unfinishedWork();
  const char* abbreviation = sigabbrev_np(sig);
  std::cerr << "halvio: " << (abbreviation ? std::string("SIG") + abbreviation : std::to_string(sig)) << ": quitting"
            << (running.isEmpty() ? std::string()
                                  : "; stopping " + running.join("; ").toStdString() + ", and removing what it wrote")
            << "; send it again to quit at once\n";
  QApplication::exit(128 + sig);
}

int usage(const std::string& error) {
  std::cerr << "halvio: " << error << "\n" << appSynopsis() << "Try 'halvio --help' for more information.\n";
  return 2;
}

// The folder of the database and the file cache: HALVIO_HOME when set (as
// halvio-core's --data sets it), else the Documents folder.
std::string dataFolder() {
  const QString home = qEnvironmentVariable("HALVIO_HOME");
  return home.isEmpty() ? halvio::documentsDirectory() : home.toStdString();
}

// The application does not start: why, on standard error, and in a message
// box when there is a screen to show it on and someone to close it (not on
// the scripted tour).
int refuseToStart(const std::string& why, bool unattended) {
  std::cerr << "halvio: " << why << "\n";
  const QString platform = QGuiApplication::platformName();
  if (!unattended && platform != "offscreen" && platform != "minimal") {
    // why names a path, which may hold markup: shown as text.
    QMessageBox box(QMessageBox::Critical, "Halvio", QString::fromStdString("Halvio cannot start: " + why + "."));
    box.setTextFormat(Qt::PlainText);
    box.exec();
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  halvio::initProcess();
  // The options are read, and every file they name, before anything needs a
  // display: a usage error is status 2 with or without one.
  AppOptions options;
  std::string optionError;
  const CoreCommand command = parseAppOptions(argc, argv, options, optionError);
  switch (command) {
    case CoreCommand::Help:
    case CoreCommand::Version:
      std::cout << (command == CoreCommand::Help ? appUsage() : programVersion("halvio")) << std::flush;
      if (std::cout) return 0;
      std::cerr << "halvio: cannot write the help to standard output\n";
      return 1;
    case CoreCommand::Error:
      return usage(optionError);
    case CoreCommand::Run:
      break;
  }
  // The tour runs without a display: offscreen, unless the caller chose a
  // platform (a window to watch it in).
  if (!options.tourDir.empty() && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  for (const std::string& file : options.files) g_files << QString::fromStdString(file);
  if (!hasDisplay())
    return noDisplay(qEnvironmentVariable("QT_QPA_PLATFORM").startsWith("wayland") ? "WAYLAND_DISPLAY is not set"
                                                                                  : "DISPLAY is not set");
  halvio::kit::chooseMediaBackend(true);
  g_qtHandler = qInstallMessageHandler(qtMessages);
  g_startingPlatform = true;
  QApplication app(argc, argv);
  g_startingPlatform = false;
  g_platformLines.clear();
  halvio::kit::nameApplication();
  // From here a stop signal ends the run as quitting does (once the event
  // loop runs), not at once.
  const halvio::app::StopSignals stopSignals(stopBySignal);
  const std::string& password = options.password;
  QString photoLibrary;
  if (!options.tourDir.empty()) {
    QString libraryError;
    photoLibrary = halvio::app::makeTourPhotoLibrary(QString::fromStdString(options.tourDir), libraryError);
    if (photoLibrary.isEmpty()) {
      std::cerr << "halvio: " << libraryError.toStdString() << "\n";
      return 1;
    }
  }
  const QStringList files = g_files;

  // A second start hands its files to the running instance, which takes
  // them or names those it cannot take in its window; this start names them
  // here too.
  halvio::app::SingleInstance instance(
      halvio::app::SingleInstance::defaultSocketPath(QString::fromStdString(dataFolder())));
  if (options.tourDir.empty() && instance.handOver(files)) return nameFilesNotTaken(files) ? kFileNotTaken : 0;
  // One program per data folder, for the whole run: the lock halvio-core
  // takes too, before anything opens the database or the file cache.
  std::string lockError;
  const std::unique_ptr<DataFolderLock> folderLock = DataFolderLock::take(dataFolder(), lockError);
  if (!folderLock) {
    // The files given are not taken: say why they did not reach the one running.
    // Each name written as on every line of standard error (%XX).
    if (options.tourDir.empty() && !files.isEmpty()) {
      std::string names;
      for (const QString& file : files)
        names += (names.empty() ? "" : ", ") + halvio::printableName(QFile::encodeName(file).toStdString());
      lockError += "; " + names + " not handed to the running instance: " + instance.problem().toStdString();
    }
    return refuseToStart(lockError, !options.tourDir.empty());
  }
  if (!halvio::prepareDataFolders(lockError)) return refuseToStart(lockError, !options.tourDir.empty());
  moveLogToFile();
  // The media backend's decoder writes its own messages to the log, without
  // a line of ours after them: the log's size is looked at now and then too.
  QTimer logWatch;
  QObject::connect(&logWatch, &QTimer::timeout, [] { halvio::keepLogWithinLimit(); });
  logWatch.start(10000);
  if (options.tourDir.empty() && !instance.listen())
    std::cerr << "halvio: files from other programs cannot reach this instance\n";

  CloudSettings cloud = Model::cloudSettings();
  if (!options.cloudUrl.empty()) cloud.baseUrl = options.cloudUrl;
  if (!options.caFile.empty()) cloud.caFile = options.caFile;
  Model::setCloudSettings(cloud);
  // The peer network: the command line, else the settings file, else the
  // product's services.
  halvio::app::FileSettingsStore settings;
  fillPeerOptionsFromSettings(options.peer,
                              [&settings](const std::string& key) { return settings.value(key); });
  std::string peerError;
  if (!checkPeerOptions(options.peer, peerError)) return usage("the settings file: " + peerError);
  installPeerManager(options.peer);

  halvio::app::KeychainSecretStore secrets;
  halvio::LinuxReachability liveNetwork;
  halvio::app::FixedReachability alwaysOnline(halvio::NetworkWiFi);
  halvio::Reachability& reachability =
      options.fixedOnline ? static_cast<halvio::Reachability&>(alwaysOnline) : liveNetwork;
  halvio::app::WindowAppStateSource appState;
  // The end closes the links away from home only once the uploads have
  // stopped over them; a peer network that does not answer holds it for
  // kPeerSignOutWait at most.
  halvio::app::AppDelegate::Options endOptions;
  endOptions.closePeerLinks = [] {
    return signOutPeerManager(installedPeerManager()) != PeerSignOut::kTimedOut;
  };
  halvio::app::AppDelegate delegate({settings, secrets, reachability, appState}, endOptions);
  // What earlier uploads left on a device (a kill, a link that broke) is
  // settled when the device next answers.
  const halvio::app::UploadLeftoverWatch uploadLeftovers;

  halvio::app::TapDetectingWindow window;
  window.setWindowTitle("Halvio");
  auto* host = new halvio::kit::ModalHost;
  auto* tabs = new halvio::app::MyTabBarController(halvio::app::makeAppScreens());
  host->setRoot(tabs);
  window.setCentralWidget(host);
  window.resize(420, 680);
  appState.setWindow(&window);
  delegate.didFinishLaunching(tabs);
  if (!options.user.empty() && options.tourDir.empty()) {
    delegate.setUserName(options.user);
    delegate.setPassword(password);
  }
  window.show();
  host->notifyShown();
  // A file that cannot be taken is named in the window and here, and the
  // run ends with its own status. Once the window stands where the window
  // manager put it: what is said about the files opens over it, not where
  // the window was before it was placed.
  bool fileNotTaken = false;
  whenPlaced(window, [&] {
    for (const QString& line : delegate.openFiles(files)) {
      std::cerr << "halvio: " << notUploadableText(line) << "\n";
      fileNotTaken = true;
    }
  });
  QObject::connect(&instance, &halvio::app::SingleInstance::filesReceived, &delegate,
                   [&](const QStringList& paths) {
                     // The window comes to the front first, so that what it
                     // says about the files lies over it.
                     window.raise();
                     window.activateWindow();
                     delegate.openFiles(paths);
                   });

  std::unique_ptr<halvio::app::ScriptedTour> tour;
  if (!options.tourDir.empty()) {
    halvio::app::ScriptedTour::Options tourOptions{options.user,
                                                   password,
                                                   options.tourDir,
                                                   QString::fromStdString(options.share),
                                                   QString::fromStdString(options.folder),
                                                   QString::fromStdString(options.device),
                                                   photoLibrary};
    // Each step's time limit (tests shorten it).
    if (const int limit = qEnvironmentVariableIntValue("HALVIO_TOUR_STEP_LIMIT_MS"); limit > 0)
      tourOptions.stepLimitMs = limit;
    tour = std::make_unique<halvio::app::ScriptedTour>(tourOptions, &window, tabs, std::cout);
    QObject::connect(tour.get(), &halvio::app::ScriptedTour::finished, &app,
                     [](int status) { QApplication::exit(status); });
    // The offscreen window is never activated: it counts as in front.
    QTimer::singleShot(0, &delegate, [&] { delegate.applicationDidBecomeActive(); });
    tour->start();
  }
  int status = app.exec();
  if (status == 0 && fileNotTaken) status = kFileNotTaken;
  // The one ordered end: the uploads stop and remove what they wrote, then
  // the peer network sees the node leave and every tunnel closes, then the
  // work still running ends (thumbnails stop at their next step, the rest is
  // joined) before the Model goes.
  if (!delegate.applicationWillTerminate()) {
    std::cerr << (delegate.peerLinksLeftOpen() ? "halvio: the peer network did not take the sign-out in time; ending "
                                                 "without waiting for it\n"
                                               : "halvio: work still ran at the end; ending without waiting for it\n");
    // No static destructor may run under a thread still running.
    endWithoutStaticDestructors(status);
  }
  return status;
}
