#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <atomic>
#include <boost/signals2/connection.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/services/app_state.h"
#include "app/services/pictures_watcher.h"
#include "app/services/secret_store.h"
#include "app/services/settings_store.h"
#include "model/model.h"
#include "model/program_end.h"
#include "platform/reachability.h"
#include "platform/settings_file.h"

namespace halvio::app {

// What the application delegate asks of the root of the screens (the root
// tab bar).
class AppRoot {
 public:
  virtual ~AppRoot() = default;
  // Loads the first screen of every tab.
  virtual void preloadTabs() = 0;
  // Starts the hand-over of a local file: choose a folder, then upload.
  virtual void performChooseFolder(const QString& localPath) = 0;
  // The stored password turned out to be missing after the root had been
  // told to wait for it: ask for the credentials now.
  virtual void promptSignIn() {}
  // Tells the user something (an alert over the window).
  virtual void tellUser(const QString& title, const QString& message) {
    (void)title;
    (void)message;
  }
};

// The platform services the delegate uses; they outlive it.
struct AppServices {
  SettingsStore& settings;
  SecretStore& secrets;
  halvio::Reachability& reachability;
  AppStateSource& appState;
};

// The application object's delegate: brings the Model and the backup manager
// to life before the first screen, keeps the user's settings (the password in
// the keyring, never in the settings file), signs in again automatically, has
// the photo folder watched while it runs, and routes files handed over by
// other programs to the upload.
//
// On a desktop the application is active while it runs: a minimised or
// hidden window is not the phone's background, so nothing signs out after a
// quiet period, no background time is asked for and no silent clip keeps the
// process alive; only quitting ends the session.
//
// Threads: made, launched and driven on the GUI thread. The Model's state
// handler and the transfer counters are called on the core's threads; they
// change only the shared atomic counter there and post the rest to the GUI
// thread with a weak link made on the GUI thread (never one made on theirs).
// The credentials are guarded by a mutex (read by background work). The
// keyring answers asynchronously on the GUI thread: nothing waits for it in
// a nested event loop.
class AppDelegate : public QObject {
  Q_OBJECT
 public:
  // Settings keys.
  static constexpr const char* kUserNameKey = "username_preference";
  static constexpr const char* kPasswordKey = "password_preference";  // a keyring entry, not a setting
  static constexpr const char* kSortByDateKey = "sort_files_by_date";
  static constexpr const char* kCacheSizeKey = halvio::kCacheSizeSetting;  // halvio-core reads it too
  static constexpr const char* kLegacyBackupUrlKey = "backup_url_preference";
  static constexpr const char* kLegacyCellularKey = "backup_use_cellular";
  static constexpr long long kDefaultCacheMegabytes = halvio::kDefaultCacheMegabytes;

  struct Options {
    // How long the end waits for the uploads under way to stop and remove
    // what they wrote, before the links to the devices close; an upload
    // whose device has not let it end by then is cut off, its temporary file
    // left listed for the device's next answer.
    std::chrono::milliseconds uploadStopLimit{5000};
    // Closes the links to the devices away from home as the end's second
    // step (the program signs out of the peer network, which also cuts a
    // sign-in still running short), and once more after the work has ended
    // (a sign-in that started meanwhile). True when it was done within its
    // own limit; false leaves a thread using the core behind. Empty: there
    // are no such links.
    std::function<bool()> closePeerLinks;
    // How long the end waits for work still running before the Model goes
    // and for the core's task queues after it, in all.
    std::chrono::milliseconds exitWorkLimit = kCoreWorkEndLimit;
    // The photo library's folder, watched for new photos while the
    // application runs (empty: the user's Pictures folder).
    std::string picturesFolder;
    // The offline view for want of the service asks it again after this
    // long, then after twice as long each time, 5 minutes at most (a test
    // that watches what reaches the service asks later).
    std::chrono::milliseconds signInAgainFirstDelay{15000};
  };

  // The delegate's init: the Model (database, stored devices), its state
  // handler, the backup manager and the transfer counters.
  explicit AppDelegate(AppServices services, Options options);
  explicit AppDelegate(AppServices services) : AppDelegate(services, Options()) {}
  ~AppDelegate() override;

  static AppDelegate* sharedInstance();

  // Launch, in order: reachability watched, tabs preloaded, settings read,
  // the Model's network started, the photo folder watched; then, when the
  // application is active, the first automatic sign-in (on the main queue).
  void didFinishLaunching(AppRoot* root);

  // Credentials and settings.
  std::string userName() const;
  void setUserName(const std::string& name);
  std::string password() const;
  void setPassword(const std::string& password);
  // The credentials typed for a sign-in under way. They become the user's
  // own (and a new user's cache its default size) only once the service has
  // accepted them; a refused sign-in leaves the credentials and the cache as
  // they were. The offline view of the stored user takes the typed password
  // of that same user, as a signed-in user's would be, but stores nothing.
  void setPendingSignIn(const std::string& user, const std::string& password);
  bool sortFilesByDate() const { return m_sortByDate; }
  void setSortFilesByDate(bool byDate) { m_sortByDate = byDate; }
  // Both set (non-empty); also while the stored password of the stored user
  // is still being read from the keyring (should none come, the root is
  // asked to prompt then).
  bool checkCredentials() const;
  long long cacheSize() const;
  // The first call of the process creates the file cache in its folder.
  void setCacheSize(long long megabytes);
  // The user picked a cache size: it is set and written to the settings.
  void chooseCacheSize(long long megabytes);
  // What the user is told while the cache size of the settings file was not
  // understood (not a whole number of megabytes) and the default is used:
  // empty when it was, or once the user picked a size.
  QString cacheSizeNote() const { return m_cacheSizeNote; }
  // Empties the file cache; the bytes it freed.
  std::uint64_t clearCache();
  // The bytes the file cache holds now.
  std::uint64_t cacheBytes() const;
  // The signed-in user's backup folder (empty: none) and cellular flag, kept
  // in the database; with no user name reads give none and writes change
  // nothing there (the backup manager still gets the value).
  std::string backupUrl() const;
  void setBackupUrl(const std::optional<std::string>& url);
  bool useCellularDataForBackup() const;
  void setUseCellularDataForBackup(bool useCellular);
  std::string backupPhotosDevice() const;
  std::string backupPhotosPath() const;
  // Reads the settings: the remembered user, the password (from the
  // keyring), the sort order, the cache size; legacy keys are moved.
  void readDefaults();
  // Writes them; nothing before readDefaults has read them. The settings
  // file is read again first: a value changed in it (by hand, or by another
  // program) since the application last read or wrote it, where the
  // application's own value stayed, is kept and taken (the cache size, the
  // sort order), never written over; a value the application changed is
  // written.
  void writeDefaults();
  Model::ConnectionType_t connectionType() const;

  // Files handed over by other programs: only existing regular files are
  // taken (false otherwise). While the devices may be used (Online, or an
  // offline view that reaches them at home): opened at once; else kept,
  // each in turn (a file already waiting is not kept twice), until they may
  // be, when each gets its own chooser.
  bool openFile(const QString& path);
  // Why a file handed in cannot be taken ("No such file or directory", "it
  // is a folder, not a file", ...); empty when it can.
  static QString notTakenCause(const QString& path);
  // Takes each file as openFile does; those not taken are named, each with
  // its cause, in one message in the window. Returns those lines ("PATH:
  // cause", the path as kit::shownName shows it), empty when every file was
  // taken.
  QStringList openFiles(const QStringList& paths);
  // Hands the file to the root's folder chooser, on the main queue.
  void openURL(const QString& path);
  QStringList pendingFiles() const { return m_openOnLogin; }

  // The application's life cycle, driven by the state source (and by tests).
  void applicationDidEnterBackground();
  void applicationWillEnterForeground();
  void applicationDidBecomeActive();
  // The application's one ordered end. Writes the settings and stops
  // following the core; then, while every link to the devices is still
  // open, the uploads under way (the photo backup's, the user's own) stop
  // and remove what they wrote, uploadStopLimit at most; only then are the
  // links away from home closed (closePeerLinks). Then the rest of the work
  // still running ends (joined; thumbnails stop at their next step), the
  // Model is released and the core's task queues (a device's share list,
  // the Model's last save) are waited for, exitWorkLimit at most in all.
  // False when some work still ran at the limit, or the links were not
  // closed in time (peerLinksLeftOpen): the caller must then end the
  // process without releasing what that work uses.
  bool applicationWillTerminate();
  // After applicationWillTerminate: closePeerLinks did not end in time.
  bool peerLinksLeftOpen() const { return m_peerLinksLeftOpen; }

  // Transfers: called on the core's threads.
  void increaseActiveTransfersCount();
  void decreaseActiveTransfersCount();
  std::int64_t activeTransfersCount() const { return m_activeTransfers->load(); }

  bool autoLoginInFlight() const { return m_loginInFlight->load(); }
  bool isApplicationActive() const { return isActive(); }
  // The watcher of the photo folder (null before the launch).
  PicturesWatcher* picturesWatcher() const { return m_picturesWatcher.get(); }
  // Signs in with the stored credentials on a background thread, unless a
  // sign-in runs or the Model is signed in: F5 in the offline view, the
  // retry's timer, the network's return. The launch's own automatic
  // sign-in goes through signInOnce.
  void autoLogin();
  // How long the offline view for want of the service waits before it asks
  // the service again (0 while no retry is planned): 15 s after the first
  // failure, twice as long after each next one, 5 minutes at most.
  std::chrono::milliseconds signInAgainIn() const;

 signals:
  // The Model's state, re-posted to the GUI thread (after the delegate's own
  // handling).
  void modelStateChanged(int state);
  // The file cache was emptied (clearCache): the screens drop the marks of
  // the files it held.
  void cacheCleared();

 private:
  using TransferCount = std::shared_ptr<std::atomic<std::int64_t>>;
  // On any thread: only the counter is touched.
  static void transferStarted(const TransferCount& count);
  static void transferEnded(const TransferCount& count);
  void onModelState(int state);
  // The automatic sign-in of the launch: once per start, as soon as the
  // credentials are there (the keyring may answer after the window is up).
  void signInOnce();
  // The offline view entered because the cloud service was not reached:
  // the stored user's sign-in is asked again by a timer
  // (Options::signInAgainFirstDelay first, each wait twice the last up to
  // kSignInAgainMostDelay); any other end of a sign-in stops it.
  void followServiceOutage(int state);
  // Sets the cache size the settings hold (the default where they hold
  // none, or no size: said once, in the log and cacheSizeNote).
  void applyStoredCacheSize();
  // What a sign-in's end does with the credentials typed for it (above).
  void takePendingSignIn(int state);
  void storedPasswordRead(const std::optional<std::string>& secret);
  // Keeps the password in the keyring when it differs from what the keyring
  // holds (as far as known); empty removes it.
  void keepPassword(const std::string& password);
  boost::shared_ptr<Model> model() const { return Model::existing(); }
  void onAppState(AppState state);
  void networkChanged(halvio::NetworkKind kind);
  // The photo folder changed: the backup rescans (once it is not busy).
  void picturesChanged();
  void rescanIfPending();
  // The end's first step (applicationWillTerminate): true when every upload
  // ended by itself within uploadStopLimit.
  bool stopUploads();
  bool isActive() const { return m_appState.load() == static_cast<int>(AppState::Active); }

  AppServices m_services;
  Options m_options;
  AppRoot* m_root = nullptr;
  Model* m_model;

  mutable std::mutex m_credentialsMutex;  // guards m_userName, m_password, m_pending*
  std::string m_userName;
  std::string m_password;
  std::optional<std::pair<std::string, std::string>> m_pendingSignIn;  // user, password
  bool m_sortByDate = false;

  QPointer<AppDelegate> m_self;  // made on the GUI thread, copied by the transfer handlers
  TransferCount m_activeTransfers = std::make_shared<std::atomic<std::int64_t>>(0);
  // What the keyring holds, as far as known (nullopt until it answered).
  std::optional<std::string> m_keptPassword;
  std::atomic<bool> m_readingPassword{false};
  mutable std::atomic<bool> m_promptWaiting{false};
  bool m_launched = false;
  bool m_launchSignInAsked = false;  // see signInOnce
  bool m_settingsRead = false;  // readDefaults ran: writeDefaults may write
  // Of each setting the application writes: the file's value and the
  // application's own when it last read or wrote it (none: absent).
  struct SettingSeen {
    std::optional<std::string> inFile;
    std::optional<std::string> ours;
  };
  std::map<std::string, SettingSeen> m_settingsSeen;
  // The application's value of each setting it writes (none: removed).
  std::optional<std::string> ownSetting(const std::string& key) const;
  // Writes key's value of ours unless a hand edit of the file is to be kept
  // (see writeDefaults), which is then taken.
  void keepSetting(const std::string& key);
  void takeSetting(const std::string& key);
  QString m_cacheSizeNote;
  bool m_toldPasswordNotKept = false;
  std::atomic<int> m_appState;
  std::unique_ptr<PicturesWatcher> m_picturesWatcher;
  bool m_rescanPending = false;  // a change came while the backup was busy
  // Shared with the sign-in's background work, which may outlive the delegate.
  std::shared_ptr<std::atomic<bool>> m_loginInFlight = std::make_shared<std::atomic<bool>>(false);
  QStringList m_openOnLogin;
  bool m_terminated = false;  // after applicationWillTerminate the Model is gone
  bool m_peerLinksLeftOpen = false;
  std::vector<boost::signals2::scoped_connection> m_connections;
  static constexpr std::chrono::milliseconds kSignInAgainMostDelay{300000};
  QTimer* m_signInAgainTimer = nullptr;  // see followServiceOutage
  std::chrono::milliseconds m_signInAgainDelay;  // the next wait
};

}  // namespace halvio::app
