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
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "app/core/app_options.h"
#include "app/core/data_folder_lock.h"
#include "app/core/peer_manager_choice.h"
#include "app/kit/application_names.h"
#include "app/kit/background_pool.h"
#include "app/kit/media_backend.h"
#include "app/kit/modal_host.h"
#include "app/kit/shown_name.h"
#include "app/screens/root_screens.h"
#include "app/services/app_state.h"
#include "app/services/file_settings_store.h"
#include "app/services/fixed_reachability.h"
#include "app/services/keychain_secret_store.h"
#include "app/shell/app_delegate.h"
#include "app/shell/my_tab_bar_controller.h"
#include "app/shell/single_instance.h"
#include "app/shell/tap_detecting_window.h"
#include "app/tour/scripted_tour.h"
#include "app/tour/tour_photo_library.h"
#include "cloud/cloud_settings.h"
#include "model/model.h"
#include "model/program_end.h"
#include "platform/linux_reachability.h"
#include "platform/paths.h"
#include "platform/process_init.h"

namespace {

// The exit statuses besides 0 (closed), 1 (a step of the tour failed) and
// 2 (usage error, data folder in use); --help lists them all.
constexpr int kNoDisplay = 3;
constexpr int kFileNotTaken = 4;

// Why a file named on the command line is not uploaded, for standard error.
std::string notUploadableText(const QString& line) { return "not uploading " + line.toStdString(); }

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

int noDisplay(const std::string& detail) {
  std::cerr << "halvio: no display to open the window on (" << detail
            << "); start it in a desktop session, or walk through the screens without one with --tour DIR\n";
  return kNoDisplay;
}

// While the application object is made: a platform that cannot start (a
// display that is set but does not answer) ends the start with our words and
// status, not Qt's abort; its own lines are kept for the reason.
bool g_startingPlatform = false;
QtMessageHandler g_qtHandler = nullptr;
std::string g_platformLines;

void platformStartMessages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (!g_startingPlatform) {
    if (g_qtHandler) g_qtHandler(type, context, text);
    return;
  }
  if (type != QtFatalMsg) {
    g_platformLines += text.toStdString() + "\n";
    return;
  }
  std::string display = qEnvironmentVariable("DISPLAY").toStdString();
  noDisplay(display.empty() ? std::string("the window system did not start") : "DISPLAY " + display + " does not answer");
  std::cerr << g_platformLines;
  std::_Exit(kNoDisplay);
}

// The application's log (the core's lines, Qt's own messages) goes to
// CACHES/halvio.log from here on; what is said to the user (std::cerr)
// stays on standard error. A log that cannot be opened leaves it there.
void moveLogToFile() {
  const std::string path = halvio::cachesDirectory() + "/halvio.log";
  // One earlier run is kept beside it.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && info.st_size > (8 << 20)) ::rename(path.c_str(), (path + ".old").c_str());
  const int log = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) {
    std::cerr << "halvio: cannot write the log " << path << ": " << std::strerror(errno) << "; it stays here\n";
    return;
  }
  const int user = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (user < 0 || ::dup2(log, STDERR_FILENO) < 0) {
    if (user >= 0) ::close(user);
    ::close(log);
    return;
  }
  ::close(log);
  // Never destroyed: std::cerr is flushed after every static destructor.
  static auto* const userErrors = new __gnu_cxx::stdio_filebuf<char>(user, std::ios::out);
  std::cerr.rdbuf(userErrors);
  std::cerr.setf(std::ios::unitbuf);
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
  if (!unattended && platform != "offscreen" && platform != "minimal")
    QMessageBox::critical(nullptr, "Halvio", QString::fromStdString("Halvio cannot start: " + why + "."));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  halvio::initProcess();
  // The options are read, and every file they name, before anything needs a
  // display: a usage error is status 2 with or without one.
  AppOptions options;
  std::string optionError;
  switch (parseAppOptions(argc, argv, options, optionError)) {
    case CoreCommand::Help:
      std::cout << appUsage() << std::flush;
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
  if (!hasDisplay())
    return noDisplay(qEnvironmentVariable("QT_QPA_PLATFORM").startsWith("wayland") ? "WAYLAND_DISPLAY is not set"
                                                                                  : "DISPLAY is not set");
  halvio::kit::chooseMediaBackend(true);
  g_qtHandler = qInstallMessageHandler(platformStartMessages);
  g_startingPlatform = true;
  QApplication app(argc, argv);
  g_startingPlatform = false;
  g_platformLines.clear();
  halvio::kit::nameApplication();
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
  QStringList files;
  for (const std::string& file : options.files) files << QString::fromStdString(file);

  // A second start hands its files to the running instance, which takes
  // them or names those it cannot take in its window; this start names them
  // here too.
  halvio::app::SingleInstance instance(
      halvio::app::SingleInstance::defaultSocketPath(QString::fromStdString(dataFolder())));
  if (options.tourDir.empty() && instance.handOver(files)) {
    int status = 0;
    for (const QString& file : files)
      if (const QString cause = halvio::app::AppDelegate::notTakenCause(file); !cause.isEmpty()) {
        std::cerr << "halvio: " << notUploadableText(halvio::kit::shownName(file) + ": " + cause) << "\n";
        status = kFileNotTaken;
      }
    return status;
  }
  // One program per data folder, for the whole run: the lock halvio-core
  // takes too, before anything opens the database or the file cache.
  std::string lockError;
  const std::unique_ptr<DataFolderLock> folderLock = DataFolderLock::take(dataFolder(), lockError);
  if (!folderLock) {
    // The files given are not taken: say why they did not reach the one running.
    if (options.tourDir.empty() && !files.isEmpty()) {
      QStringList named;
      for (const QString& file : files) named << halvio::kit::shownName(file);
      lockError += "; " + named.join(", ").toStdString() +
                   " not handed to the running instance: " + instance.problem().toStdString();
    }
    return refuseToStart(lockError, !options.tourDir.empty());
  }
  moveLogToFile();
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
  halvio::app::AppDelegate delegate({settings, secrets, reachability, appState});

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
  // run ends with its own status.
  bool fileNotTaken = false;
  for (const QString& line : delegate.openFiles(files)) {
    std::cerr << "halvio: " << notUploadableText(line) << "\n";
    fileNotTaken = true;
  }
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
  // The peer network sees the node leave and every tunnel closes. Once
  // before the background work is waited for (a sign-in still running is cut
  // short), once after (one that started meanwhile); a service that does not
  // answer holds the end for kPeerSignOutLimit at most.
  bool signOutRuns = signOutPeerManager(installedPeerManager()) == PeerSignOut::kTimedOut;
  // The work still running ends (uploads and thumbnails stop at their next
  // step, the rest is joined) before the Model goes.
  const bool workEnded = delegate.applicationWillTerminate();
  if (!signOutRuns) signOutRuns = signOutPeerManager(installedPeerManager()) == PeerSignOut::kTimedOut;
  if (signOutRuns || !workEnded) {
    std::cerr << (signOutRuns ? "halvio: the peer network did not take the sign-out in time; ending without "
                                "waiting for it\n"
                              : "halvio: work still ran at the end; ending without waiting for it\n");
    // No static destructor may run under a thread still running.
    endWithoutStaticDestructors(status);
  }
  return status;
}
