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
#include <stdlib.h>

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QThreadPool>
#include <QTimer>
#include <cstdlib>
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

// Why a file named on the command line is not uploaded.
std::string notUploadableText(const std::string& file) {
  const std::string cause = unreadableFileCause(file);
  return "not uploading " + file + ": " + (cause.empty() ? std::string("it is not a regular file") : cause);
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
  halvio::kit::chooseMediaBackend(true);
  QApplication app(argc, argv);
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

  // A second start hands its files to the running instance.
  halvio::app::SingleInstance instance(
      halvio::app::SingleInstance::defaultSocketPath(QString::fromStdString(dataFolder())));
  if (options.tourDir.empty() && instance.handOver(files)) return 0;
  // One program per data folder, for the whole run: the lock halvio-core
  // takes too, before anything opens the database or the file cache.
  std::string lockError;
  const std::unique_ptr<DataFolderLock> folderLock = DataFolderLock::take(dataFolder(), lockError);
  if (!folderLock) {
    // The files given are not taken: say why they did not reach the one running.
    if (options.tourDir.empty() && !files.isEmpty())
      lockError += "; " + files.join(", ").toStdString() +
                   " not handed to the running instance: " + instance.problem().toStdString();
    return refuseToStart(lockError, !options.tourDir.empty());
  }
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
  for (const QString& file : files)
    if (!delegate.openFile(file)) std::cerr << "halvio: " << notUploadableText(file.toStdString()) << "\n";
  QObject::connect(&instance, &halvio::app::SingleInstance::filesReceived, &delegate,
                   [&](const QStringList& paths) {
                     for (const QString& file : paths) delegate.openFile(file);
                     window.raise();
                     window.activateWindow();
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
  const int status = app.exec();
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
