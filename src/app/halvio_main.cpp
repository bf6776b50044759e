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

#include "app/core/core_options.h"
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
#include "cloud/cloud_settings.h"
#include "model/model.h"
#include "model/program_end.h"
#include "platform/linux_reachability.h"
#include "platform/paths.h"
#include "platform/process_init.h"

namespace {

struct Options {
  std::string cloudUrl, caFile, user, passwordFile, tourDir;
  QString share, folder, device;
  QStringList files;
  bool fixedOnline = false;
  CoreOptions peer;  // only its --peer-* values
};

constexpr const char* kSynopsis =
    "usage: halvio [--cloud-url URL] [--ca-file FILE] [--user NAME --password-file FILE]\n"
    "              [--tour DIR [--device NAME] [--share NAME] [--folder NAME]] [--network online]\n"
    "              [--peer-control HOST:PORT] [--peer-events HOST:PORT] [--peer-notify HOST:PORT]\n"
    "              [--peer-directory URL] [--peer-ca FILE] [FILE...]\n";

constexpr const char* kHelp =
    "\n"
    "The desktop application: sign in to the account service, see the account's devices,\n"
    "browse their shares, download, upload, stream and back up photos. Files named on the\n"
    "command line are uploaded to a folder chosen on a device; a second start hands its\n"
    "files to the running instance and ends.\n"
    "\n"
    "  --cloud-url URL        https address of the account service (default: the product's own)\n"
    "  --ca-file FILE         PEM bundle that signs the service's certificate (default: the\n"
    "                         system's CA store)\n"
    "  --user NAME            fill in the sign-in screen with this user ...\n"
    "  --password-file FILE   ... and the password on the first line of FILE\n"
    "  --tour DIR             walk through the screens offscreen (sign in, devices, shares, a\n"
    "                         folder, a picture, a video, a sound, a photo backup), a screenshot\n"
    "                         of each into DIR; needs --user and --password-file\n"
    "  --device NAME, --share NAME, --folder NAME\n"
    "                         what the tour opens (default: the first of each list)\n"
    "  --network online       take the network as always there, connected by wifi (for a\n"
    "                         network namespace without a default route, as the test bed's);\n"
    "                         default: the system's own reports\n"
    "  --peer-control HOST:PORT, --peer-events HOST:PORT, --peer-notify HOST:PORT,\n"
    "  --peer-directory URL, --peer-ca FILE\n"
    "                         the peer network's services, each in place of the settings\n"
    "                         file's (peer_control, ...) or the product's own: devices away\n"
    "                         from home are reached through its tunnel; devices on the local\n"
    "                         network work whether it signs in or not\n"
    "  -h, --help             show this text and exit\n"
    "\n"
    "Data folder (database, file cache): $HALVIO_HOME when set, else $XDG_DATA_HOME/halvio\n"
    "(~/.local/share/halvio); settings: $HALVIO_HOME/config/halvio.conf, else\n"
    "$XDG_CONFIG_HOME/halvio/halvio.conf (~/.config/halvio/halvio.conf).\n"
    "\n"
    "Exit status: 0 the application was closed (the tour: every step showed what it should);\n"
    "1 a step of the tour failed; 2 usage error, or the data folder is in use by another\n"
    "process (halvio-core or another tour).\n";

int usage(const char* error) {
  std::cerr << "halvio: " << error << "\n" << kSynopsis << "Try 'halvio --help' for more information.\n";
  return 2;
}

// -h or --help anywhere: answered before the application starts (no display
// is needed for it).
bool wantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") return true;
  }
  return false;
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

bool readPassword(const std::string& path, std::string& password) {
  std::ifstream in(path);
  return in && std::getline(in, password) && !password.empty();
}

}  // namespace

int main(int argc, char** argv) {
  halvio::initProcess();
  if (wantsHelp(argc, argv)) {
    std::cout << kSynopsis << kHelp;
    return 0;
  }
  halvio::kit::chooseMediaBackend(true);
  QApplication app(argc, argv);
  halvio::kit::nameApplication();
  Options options;
  const QStringList args = QApplication::arguments();
  for (int i = 1; i < args.size(); ++i) {
    const QString& a = args[i];
    // A value that is missing or empty (an unset variable in a script).
    auto next = [&](std::string& out) {
      if (i + 1 >= args.size() || args[i + 1].isEmpty()) return false;
      out = args[++i].toStdString();
      return true;
    };
    std::string value;
    if (a == "--cloud-url") {
      if (!next(options.cloudUrl)) return usage("--cloud-url needs a URL (not an empty one)");
    } else if (a == "--ca-file") {
      if (!next(options.caFile)) return usage("--ca-file needs a file (not an empty name)");
    } else if (a == "--user") {
      if (!next(options.user)) return usage("--user needs a name (not an empty one)");
    } else if (a == "--password-file") {
      if (!next(options.passwordFile)) return usage("--password-file needs a file (not an empty name)");
    } else if (a == "--tour") {
      if (!next(options.tourDir)) return usage("--tour needs a folder (not an empty name)");
    } else if (a == "--share" || a == "--folder" || a == "--device") {
      if (!next(value)) return usage((a.toStdString() + " needs a name (not an empty one)").c_str());
      (a == "--share" ? options.share : a == "--folder" ? options.folder : options.device) =
          QString::fromStdString(value);
    } else if (a == "--network") {
      if (!next(value) || value != "online") return usage("--network takes \"online\"");
      options.fixedOnline = true;
    } else if (a == "--peer-control" || a == "--peer-events" || a == "--peer-notify" || a == "--peer-directory" ||
               a == "--peer-ca") {
      if (!next(value)) return usage((a.toStdString() + " needs a value (not an empty one)").c_str());
      CoreOptions& p = options.peer;
      (a == "--peer-control"     ? p.peerControl
       : a == "--peer-events"    ? p.peerEvents
       : a == "--peer-notify"    ? p.peerNotify
       : a == "--peer-directory" ? p.peerDirectory
                                 : p.peerCa) = value;
    } else if (a.startsWith("--")) {
      return usage(("unknown option " + a.toStdString()).c_str());
    } else {
      options.files << a;
    }
  }
  std::string password;
  if (!options.passwordFile.empty() && !readPassword(options.passwordFile, password))
    return usage("the password file cannot be read or is empty");
  if (!options.tourDir.empty() && (options.user.empty() || password.empty()))
    return usage("--tour needs --user and --password-file");

  // A second start hands its files to the running instance.
  halvio::app::SingleInstance instance;
  if (options.tourDir.empty() && instance.handOver(options.files)) return 0;
  // One program per data folder, for the whole run: the lock halvio-core
  // takes too, before anything opens the database or the file cache.
  std::string lockError;
  const std::unique_ptr<DataFolderLock> folderLock = DataFolderLock::take(dataFolder(), lockError);
  if (!folderLock) return refuseToStart(lockError, !options.tourDir.empty());
  if (options.tourDir.empty() && !instance.listen())
    std::cerr << "halvio: files from other programs cannot reach this instance\n";

  CloudSettings cloud = Model::cloudSettings();
  if (!options.cloudUrl.empty()) cloud.baseUrl = options.cloudUrl;
  if (!options.caFile.empty()) cloud.caFile = options.caFile;
  Model::setCloudSettings(cloud);
  // The peer network: the command line, else the settings file, else the
  // product's services.
  halvio::app::FileSettingsStore settings;
  fillPeerOptionsFromSettings(options.peer, [&settings](const std::string& key) { return settings.value(key); });
  std::string peerError;
  if (!checkPeerOptions(options.peer, peerError)) return usage(peerError.c_str());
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
  for (const QString& file : options.files)
    if (!delegate.openFile(file)) std::cerr << "halvio: not a regular file: " << file.toStdString() << "\n";
  QObject::connect(&instance, &halvio::app::SingleInstance::filesReceived, &delegate, [&](const QStringList& paths) {
    for (const QString& file : paths) delegate.openFile(file);
    window.raise();
    window.activateWindow();
  });

  std::unique_ptr<halvio::app::ScriptedTour> tour;
  if (!options.tourDir.empty()) {
    halvio::app::ScriptedTour::Options tourOptions{options.user, password, options.tourDir, options.share,
                                                   options.folder, options.device};
    // Each step's time limit (tests shorten it).
    if (const int limit = qEnvironmentVariableIntValue("HALVIO_TOUR_STEP_LIMIT_MS"); limit > 0)
      tourOptions.stepLimitMs = limit;
    tour = std::make_unique<halvio::app::ScriptedTour>(tourOptions, &window, tabs, std::cout);
    QObject::connect(tour.get(), &halvio::app::ScriptedTour::finished, &app, [](int status) {
      QApplication::exit(status);
    });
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
