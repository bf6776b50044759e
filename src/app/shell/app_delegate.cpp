// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "app/shell/app_delegate.h"

#include <utility>

#include <QFile>
#include <QFileInfo>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <QPointer>
#include <QUrl>
#include <algorithm>
#include <chrono>

#include "app/kit/background_pool.h"
#include "app/kit/main_queue.h"
#include "app/kit/shown_name.h"
#include "app/kit/strings.h"
#include "backup/backup_manager.h"
#include "model/db/db_helper.h"
#include "model/file_cache.h"
#include "model/network_connection_type.h"
#include "model/tasks_queue.h"
#include "model/transfer_manager.h"
#include "platform/byte_size.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/pictures_folder.h"
#include "platform/printable_text.h"

namespace halvio::app {
namespace {

AppDelegate* g_shared = nullptr;

// The backup is scanning, connecting or uploading: a rescan now would break
// into that work.
bool backupBusy(int state) {
  return state == BackupManager::State::Scanning || state == BackupManager::State::ConnectingToDevice ||
         state == BackupManager::State::Uploading;
}

}  // namespace

AppDelegate::AppDelegate(AppServices services, Options options)
    : m_services(services),
      m_options(options),
      m_appState(static_cast<int>(services.appState.state())),
      m_signInAgainDelay(options.signInAgainFirstDelay) {
  g_shared = this;
  m_self = this;
  // The delegate's init makes the Model (the database, the stored devices).
  m_model = Model::instance();
  m_connections.emplace_back(m_model->stateChanged.connect([guard = m_self](Model::State::Value state) {
    // On the switching thread: everything is done on the GUI thread.
    kit::postToMain(guard, [guard, state] { guard->onModelState(state); });
  }));
  // The transfer handlers run on download threads and the backup's worker:
  // they hold the counter and a copy of the guard, never the delegate.
  boost::shared_ptr<BackupManager> backup = BackupManager::of(*m_model);
  const TransferCount count = m_activeTransfers;
  m_connections.emplace_back(backup->uploadStarted.connect(
      [count](BackupManager&, AssetPtr) { transferStarted(count); }));
  m_connections.emplace_back(backup->uploadFinished.connect(
      [count](BackupManager&, AssetPtr, bool) { transferEnded(count); }));
  // Our TransferManager takes the file cache when it is made: the cache is
  // set up here with the stored size (readDefaults reads it again).
  applyStoredCacheSize();
  TransferManager& transfers = TransferManager::instance();
  m_connections.emplace_back(transfers.downloadStarted.connect(
      [count](const std::string&) { transferStarted(count); }));
  m_connections.emplace_back(transfers.downloadFinished.connect(
      [count](const std::string&, std::exception*) { transferEnded(count); }));
  connect(&m_services.appState, &AppStateSource::changed, this, &AppDelegate::onAppState);
}

AppDelegate::~AppDelegate() {
  m_services.reachability.watch({});
  m_connections.clear();
  if (g_shared == this) g_shared = nullptr;
}

AppDelegate* AppDelegate::sharedInstance() { return g_shared; }

void AppDelegate::didFinishLaunching(AppRoot* root) {
  m_root = root;
  QPointer<AppDelegate> guard(this);
  m_services.reachability.watch([this, guard](halvio::NetworkKind kind) {
    kit::postToMain(guard, [this, kind] { networkChanged(kind); });
  });
  if (m_root) m_root->preloadTabs();
  readDefaults();
  m_launched = true;
  boost::shared_ptr<Model> core = model();
  if (core) core->start(connectionType());
  // In place of the phone's background fetch: new photos are backed up while
  // the application runs. A rescan asked for while the backup is busy waits
  // for it to be done.
  const QString pictures = QString::fromStdString(
      m_options.picturesFolder.empty() ? halvio::defaultPicturesFolder() : m_options.picturesFolder);
  m_picturesWatcher = std::make_unique<PicturesWatcher>(pictures);
  connect(m_picturesWatcher.get(), &PicturesWatcher::changed, this, &AppDelegate::picturesChanged);
  if (core)
    m_connections.emplace_back(BackupManager::of(*core)->stateChanged.connect(
        [guard](BackupManager&, BackupManager::State::Value state) {
          if (!backupBusy(state)) kit::postToMain(guard, [guard] { guard->rescanIfPending(); });
        }));
  // The platform reports the application active once it is on screen.
  if (isActive()) kit::postToMain(this, [this] { applicationDidBecomeActive(); });
}

std::string AppDelegate::userName() const {
  std::lock_guard<std::mutex> lock(m_credentialsMutex);
  return m_userName;
}

void AppDelegate::setUserName(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_credentialsMutex);
  m_userName = name;
}

std::string AppDelegate::password() const {
  std::lock_guard<std::mutex> lock(m_credentialsMutex);
  return m_password;
}

void AppDelegate::setPassword(const std::string& password) {
  std::lock_guard<std::mutex> lock(m_credentialsMutex);
  m_password = password;
}

void AppDelegate::setPendingSignIn(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(m_credentialsMutex);
  m_pendingSignIn.emplace(user, password);
}

void AppDelegate::takePendingSignIn(int state) {
  std::optional<std::pair<std::string, std::string>> typed;
  std::string before;
  {
    std::lock_guard<std::mutex> lock(m_credentialsMutex);
    if (!m_pendingSignIn || state == Model::State::Login) return;
    typed = std::exchange(m_pendingSignIn, std::nullopt);
    before = m_userName;
  }
  if (state == Model::State::Online) {
    // A user other than the one before starts with the default cache size.
    if (before.empty() || before != typed->first) setCacheSize(kDefaultCacheMegabytes);
  } else if (state != Model::State::Cached || before != typed->first) {
    return;  // refused, or the offline view of another user: nothing taken
  }
  setUserName(typed->first);
  setPassword(typed->second);
}

bool AppDelegate::checkCredentials() const {
  std::lock_guard<std::mutex> lock(m_credentialsMutex);
  if (!m_userName.empty() && m_password.empty() && m_readingPassword.load()) {
    // The keyring has not answered yet; should no password come, the root
    // is asked to prompt then.
    m_promptWaiting = true;
    return true;
  }
  return !m_userName.empty() && !m_password.empty();
}

// The cache's size is set in megabytes as the settings screen shows them
// (halvio::kCacheMegabyte, as halvio-core reads the same setting).
long long AppDelegate::cacheSize() const {
  return static_cast<long long>(FileCache::instance(nullptr, 0).limit.load() / halvio::kCacheMegabyte);
}

void AppDelegate::setCacheSize(long long megabytes) {
  const unsigned long mb = megabytes > 0 ? static_cast<unsigned long>(megabytes) : 0;
  FileCache& cache = FileCache::instance(halvio::fileCacheDirectory().c_str(), mb);
  cache.limit = halvio::cacheLimitBytes(megabytes);
  cache.trim();
}

std::uint64_t AppDelegate::clearCache() {
  FileCache& cache = FileCache::instance(nullptr, 0);
  const std::uint64_t before = cache.total();
  cache.clear();
  const std::uint64_t after = cache.total();
  emit cacheCleared();
  return before > after ? before - after : 0;
}

std::uint64_t AppDelegate::cacheBytes() const { return FileCache::instance(nullptr, 0).total(); }

std::string AppDelegate::backupUrl() const {
  const std::string user = userName();
  if (user.empty()) return std::string();
  try {
    DbHelper db;
    return db.getBackupUrl(user.c_str());
  } catch (const std::exception& e) {
    // Its callers are served by "none".
    HALVIO_LOG("AppDelegate: cannot read the backup folder: " << halvio::quotedForLog(e.what()));
    return std::string();
  }
}

void AppDelegate::setBackupUrl(const std::optional<std::string>& url) {
  const std::string user = userName();
  try {
    DbHelper db;
    db.setBackupUrl(url ? url->c_str() : nullptr, user.empty() ? nullptr : user.c_str());
  } catch (const std::exception& e) {
    HALVIO_LOG("AppDelegate: cannot store the backup folder: " << halvio::quotedForLog(e.what()));
  }
  if (boost::shared_ptr<Model> core = model())
    BackupManager::of(*core)->setBackupUrl(url ? *url : std::string(), useCellularDataForBackup());
}

bool AppDelegate::useCellularDataForBackup() const {
  const std::string user = userName();
  if (user.empty()) return false;
  try {
    DbHelper db;
    return db.getUseCellularData(user.c_str());
  } catch (const std::exception& e) {
    HALVIO_LOG("AppDelegate: cannot read the cellular flag: " << halvio::quotedForLog(e.what()));
    return false;
  }
}

void AppDelegate::setUseCellularDataForBackup(bool useCellular) {
  const std::string user = userName();
  try {
    DbHelper db;
    db.setUseCellularData(useCellular, user.empty() ? nullptr : user.c_str());
  } catch (const std::exception& e) {
    HALVIO_LOG("AppDelegate: cannot store the cellular flag: " << halvio::quotedForLog(e.what()));
  }
  if (boost::shared_ptr<Model> core = model()) {
    BackupManager::of(*core)->setBackupUrl(backupUrl(), useCellular);
  }
}

std::string AppDelegate::backupPhotosDevice() const {
  const std::string url = backupUrl();
  return url.empty() ? std::string() : QUrl(QString::fromStdString(url)).host().toStdString();
}

std::string AppDelegate::backupPhotosPath() const {
  const std::string url = backupUrl();
  return url.empty() ? std::string() : QUrl(QString::fromStdString(url)).path().toStdString();
}

void AppDelegate::readDefaults() {
  SettingsStore& settings = m_services.settings;
  setUserName(settings.value(kUserNameKey).value_or(std::string()));
  // The password lives in the keyring, which answers later (or at once);
  // with none there is no automatic sign-in.
  m_readingPassword = true;
  m_keptPassword.reset();
  QPointer<AppDelegate> guard(this);
  m_services.secrets.read(kPasswordKey, [guard](std::optional<std::string> secret, const QString&) {
    if (guard) guard->storedPasswordRead(secret);
  });
  m_sortByDate = settings.boolValue(kSortByDateKey);
  if (std::optional<std::string> legacyUrl = settings.value(kLegacyBackupUrlKey)) {
    setBackupUrl(*legacyUrl);
    settings.remove(kLegacyBackupUrlKey);
  }
  if (settings.contains(kLegacyCellularKey)) {
    setUseCellularDataForBackup(settings.boolValue(kLegacyCellularKey));
    settings.remove(kLegacyCellularKey);
  }
  applyStoredCacheSize();
  for (const char* key : {kCacheSizeKey, kSortByDateKey, kUserNameKey})
    m_settingsSeen[key] = SettingSeen{settings.value(key), ownSetting(key)};
  m_settingsRead = true;
}

std::optional<std::string> AppDelegate::ownSetting(const std::string& key) const {
  if (key == kCacheSizeKey) return std::to_string(cacheSize());
  if (key == kSortByDateKey) return std::string(m_sortByDate ? "true" : "false");
  const std::string user = userName();
  return user.empty() ? std::nullopt : std::optional<std::string>(user);
}

void AppDelegate::takeSetting(const std::string& key) {
  if (key == kCacheSizeKey) applyStoredCacheSize();
  if (key == kSortByDateKey) m_sortByDate = m_services.settings.boolValue(kSortByDateKey);
  // The remembered user is the next start's: this run's stays signed in.
}

void AppDelegate::keepSetting(const std::string& key) {
  SettingsStore& settings = m_services.settings;
  const std::optional<std::string> inFile = settings.value(key);
  const std::optional<std::string> ours = ownSetting(key);
  const auto seen = m_settingsSeen.find(key);
  if (seen != m_settingsSeen.end() && seen->second.inFile != inFile && seen->second.ours == ours) {
    HALVIO_LOG("AppDelegate: " << key << " was changed in the settings file while the application ran: "
                               << halvio::quotedForLog(inFile ? *inFile : std::string("(removed)")) << " kept");
    takeSetting(key);
    m_settingsSeen[key] = SettingSeen{inFile, ownSetting(key)};
    return;
  }
  if (ours)
    settings.setValue(key, *ours);
  else
    settings.remove(key);
  m_settingsSeen[key] = SettingSeen{ours, ours};
}

void AppDelegate::applyStoredCacheSize() {
  // Taken as halvio-core takes the same file's setting; a value that is no
  // size is said once, and the default used.
  const halvio::CacheSizeSetting stored = halvio::cacheSizeFromText(m_services.settings.value(kCacheSizeKey));
  setCacheSize(stored.megabytes);
  if (!stored.notUnderstood) {
    m_cacheSizeNote.clear();
    return;
  }
  const QString note =
      kit::localized("CACHE_SIZE_NOT_UNDERSTOOD")
          .arg(QString::fromStdString(halvio::printableText(*stored.notUnderstood)),
               QString::fromStdString(halvio::formatByteSize(halvio::cacheLimitBytes(stored.megabytes))));
  if (note == m_cacheSizeNote) return;
  m_cacheSizeNote = note;
  HALVIO_LOG("AppDelegate: the cache size is not understood: "
             << halvio::quotedForLog(halvio::cacheSizeOrigin(stored, halvio::settingsFilePath())));
}

void AppDelegate::chooseCacheSize(long long megabytes) {
  setCacheSize(megabytes);
  m_cacheSizeNote.clear();
  // Kept at once, not only when the application goes to the background.
  writeDefaults();
}

void AppDelegate::writeDefaults() {
  // Nothing is written before the settings were read: a write then (the
  // window's first state arrives before the launch) would put the defaults
  // in place of the user's own, the remembered user name removed.
  if (!m_settingsRead) return;
  SettingsStore& settings = m_services.settings;
  // What changed in the file while the application ran (a hand edit, as
  // halvio-core's page tells scripters to make) is seen before anything is
  // written over it.
  settings.reload();
  for (const char* key : {kCacheSizeKey, kSortByDateKey, kUserNameKey}) keepSetting(key);
  keepPassword(password());
  settings.sync();
}

void AppDelegate::storedPasswordRead(const std::optional<std::string>& secret) {
  m_keptPassword = secret.value_or(std::string());
  m_readingPassword = false;
  if (secret && !secret->empty() && password().empty()) {
    setPassword(*secret);
    // The automatic sign-in of the launch may have found no password yet.
    if (m_launched && isActive()) signInOnce();
  }
  if (m_promptWaiting.exchange(false) && password().empty() && m_root && !m_terminated) m_root->promptSignIn();
}

void AppDelegate::keepPassword(const std::string& pass) {
  // Not before the keyring said what it holds (a read still running would
  // otherwise see its entry removed), and only what changed.
  if (!m_keptPassword || *m_keptPassword == pass) return;
  m_keptPassword = pass;
  if (pass.empty()) {
    m_services.secrets.remove(kPasswordKey);
    return;
  }
  QPointer<AppDelegate> guard(this);
  m_services.secrets.write(kPasswordKey, pass, [guard, pass](bool kept, const QString& why) {
    if (!guard || kept) return;
    if (guard->m_keptPassword == pass) guard->m_keptPassword = std::string();  // nothing is kept
    // Once per run: the password cannot be remembered on this desktop, and why.
    if (guard->m_toldPasswordNotKept || guard->m_terminated) return;
    guard->m_toldPasswordNotKept = true;
    HALVIO_LOG("AppDelegate: the password is not kept: " << halvio::quotedForLog(why.toStdString()));
    if (guard->m_root)
      guard->m_root->tellUser(kit::localized("PASSWORD_NOT_REMEMBERED_TITLE"),
                              kit::localized("PASSWORD_NOT_REMEMBERED").arg(why));
  });
}

Model::ConnectionType_t AppDelegate::connectionType() const {
  return connectionTypeOf(m_services.reachability.current());
}

void AppDelegate::networkChanged(halvio::NetworkKind) {
  if (m_terminated) return;
  HALVIO_LOG("Network changed");
  boost::shared_ptr<Model> core = model();
  if (!core) return;
  const Model::ConnectionType_t before = core->connectionType();
  const Model::ConnectionType_t type = connectionType();
  core->setConnectionType(type);
  // Back on the network after none, signed out without a stored session:
  // try the stored credentials again. Another change of network is no
  // reason to ask the service again (a refused sign-in stays refused).
  if (before == Model::ConnectionNone && type != Model::ConnectionNone && core->state() == Model::State::Initial)
    autoLogin();
}

QString AppDelegate::notTakenCause(const QString& path) {
  // Opened as the upload will open it: a file that cannot be read is
  // refused now, with the system's words, not after a folder was chosen.
  const QByteArray local = QFile::encodeName(path);
  const int fd = ::open(local.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return QString::fromLocal8Bit(std::strerror(errno));
  struct stat info {};
  QString cause;
  if (::fstat(fd, &info) != 0)
    cause = QString::fromLocal8Bit(std::strerror(errno));
  else if (S_ISDIR(info.st_mode))
    cause = QStringLiteral("it is a folder, not a file");
  else if (!S_ISREG(info.st_mode))
    cause = QStringLiteral("it is not a regular file");
  ::close(fd);
  return cause;
}

QStringList AppDelegate::openFiles(const QStringList& paths) {
  QStringList notTaken;
  QStringList shown;  // each name on one line, as every name is shown
  for (const QString& path : paths) {
    if (openFile(path)) continue;
    QString cause = notTakenCause(path);
    if (cause.isEmpty()) cause = QStringLiteral("the application is closing");
    notTaken << path + ": " + cause;
    shown << kit::shownName(path) + ": " + cause;
  }
  if (!notTaken.isEmpty() && m_root)
    m_root->tellUser(notTaken.size() == 1 ? QStringLiteral("File not taken") : QStringLiteral("Files not taken"),
                     QStringLiteral("Not uploaded:\n") + shown.join('\n'));
  return notTaken;
}

bool AppDelegate::openFile(const QString& path) {
  if (m_terminated) return false;
  const QFileInfo info(path);
  if (const QString cause = notTakenCause(path); !cause.isEmpty()) {
    HALVIO_LOG("AppDelegate: not taken: " << halvio::quotedForLog(path.toStdString()) << ": "
                                          << halvio::quotedForLog(cause.toStdString()));
    return false;
  }
  const QString absolute = info.canonicalFilePath();
  // Signed in, or an offline view that reaches the devices at home.
  if (Model::devicesUsableNow())
    openURL(absolute);
  else if (!m_openOnLogin.contains(absolute))
    m_openOnLogin << absolute;
  return true;
}

void AppDelegate::openURL(const QString& path) {
  kit::postToMain(this, [this, path] {
    if (m_root) m_root->performChooseFolder(path);
  });
}

void AppDelegate::onModelState(int state) {
  if (m_terminated) return;
  takePendingSignIn(state);
  followServiceOutage(state);
  if (state == Model::State::Online) {
    const std::string user = userName(), pass = password();
    m_services.settings.setValue(kUserNameKey, user);
    m_settingsSeen[kUserNameKey] = SettingSeen{user, ownSetting(kUserNameKey)};
    if (!pass.empty()) keepPassword(pass);
    m_services.settings.sync();
  }
  if (state == Model::State::Online || state == Model::State::Cached) {
    // The account's backup folder, also in the offline view (the stored
    // user's choice: the backup shows on, waiting or running), when it
    // changed; the same folder is left to the backup's own reaction to the
    // sign-in (a failure waits for its retries rather than trying at each
    // sign-in).
    if (boost::shared_ptr<Model> core = model()) {
      const boost::shared_ptr<BackupManager> backup = BackupManager::of(*core);
      const std::string url = backupUrl();
      const bool cellular = useCellularDataForBackup();
      if (backup->backupUrl() != url || backup->useCellularData() != cellular) backup->setBackupUrl(url, cellular);
    }
  }
  boost::shared_ptr<Model> core = model();
  if (core && core->devicesUsable())
    for (const QString& file : std::exchange(m_openOnLogin, {})) openURL(file);
  emit modelStateChanged(state);
}

void AppDelegate::followServiceOutage(int state) {
  if (!m_signInAgainTimer) {
    m_signInAgainTimer = new QTimer(this);
    m_signInAgainTimer->setSingleShot(true);
    connect(m_signInAgainTimer, &QTimer::timeout, this, [this] { autoLogin(); });
  }
  if (state == Model::State::Login) return;  // its end decides
  boost::shared_ptr<Model> core = model();
  if (state == Model::State::Cached && core && core->serviceUnreached()) {
    // The offline view for want of the service: asked again by one timer,
    // each wait longer than the last up to a bound, never in a loop.
    m_signInAgainTimer->start(m_signInAgainDelay);
    m_signInAgainDelay =
        std::min(m_signInAgainDelay * 2, std::max(kSignInAgainMostDelay, m_options.signInAgainFirstDelay));
    return;
  }
  m_signInAgainTimer->stop();
  m_signInAgainDelay = m_options.signInAgainFirstDelay;
}

std::chrono::milliseconds AppDelegate::signInAgainIn() const {
  if (!m_signInAgainTimer || !m_signInAgainTimer->isActive()) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(m_signInAgainTimer->interval());
}

void AppDelegate::onAppState(AppState state) {
  if (m_terminated) return;
  const auto before = static_cast<AppState>(m_appState.exchange(static_cast<int>(state)));
  if (state == AppState::Background && before != AppState::Background) {
    applicationDidEnterBackground();
    return;
  }
  if (before == AppState::Background && state != AppState::Background) applicationWillEnterForeground();
  if (state == AppState::Active && before != AppState::Active) applicationDidBecomeActive();
}

void AppDelegate::increaseActiveTransfersCount() { transferStarted(m_activeTransfers); }

void AppDelegate::decreaseActiveTransfersCount() { transferEnded(m_activeTransfers); }

void AppDelegate::transferStarted(const TransferCount& count) { ++*count; }

void AppDelegate::transferEnded(const TransferCount& count) {
  // Never below zero: a finish without a start is not counted.
  std::int64_t value = count->load();
  while (value > 0 && !count->compare_exchange_weak(value, value - 1)) {
  }
}

// Minimised or hidden: the settings are written, the session stays.
void AppDelegate::applicationDidEnterBackground() {
  HALVIO_LOG("applicationDidEnterBackground");
  writeDefaults();
}

void AppDelegate::applicationWillEnterForeground() {
  signInOnce();
  if (boost::shared_ptr<Model> core = model()) BackupManager::of(*core)->rescan();
}

void AppDelegate::applicationDidBecomeActive() { signInOnce(); }

void AppDelegate::signInOnce() {
  // On a desktop the window comes and goes to the front while the program
  // runs: the automatic sign-in is the launch's, once. What follows its end
  // is the retry's timer (the service not reached), F5, or the network's
  // return: a refusal is never sent again by itself.
  if (m_launchSignInAsked || m_terminated) return;
  if (userName().empty() || password().empty()) return;  // the keyring may still answer
  m_launchSignInAsked = true;
  autoLogin();
}

bool AppDelegate::applicationWillTerminate() {
  if (m_terminated) return true;
  HALVIO_LOG("applicationWillTerminate");
  writeDefaults();
  // Nothing reaches the Model after this: the window's last state changes
  // and the network are no longer followed.
  m_terminated = true;
  disconnect(&m_services.appState, nullptr, this, nullptr);
  m_services.reachability.watch({});
  m_picturesWatcher.reset();
  m_connections.clear();
  // The uploads stop first, over the links they use: what they wrote goes
  // while a device away from home is still reached through its tunnel.
  stopUploads();
  // Then the links away from home close: the peer network sees the node
  // leave (a sign-in still running is cut short).
  bool linksClosed = !m_options.closePeerLinks || m_options.closePeerLinks();
  // The work still running (a sign-in, rows being built, a folder being
  // made, thumbnails) ends before the Model goes: long work stops at its
  // next step, the rest is waited for.
  const auto deadline = std::chrono::steady_clock::now() + m_options.exitWorkLimit;
  const bool ended = kit::finishBackgroundWork(m_options.exitWorkLimit);
  if (!ended) HALVIO_LOG("AppDelegate: work still runs at the end; the Model is released under it");
  Model::destroyInstance();
  m_model = nullptr;
  // The core's own queues end too, within the same limit: a device's share
  // list or connect, the Model's last save. Their tasks hold what they use,
  // so they finish (a device that does not answer fails them) rather than
  // run on under the program's end.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const bool coreEnded = TasksQueue::waitForWorkers(std::max(left, std::chrono::milliseconds(0)));
  if (!coreEnded)
    HALVIO_LOG("AppDelegate: " << TasksQueue::runningWorkers() << " task queue workers of the core still run at the end");
  // Once more: a sign-in that started meanwhile signed in again.
  if (linksClosed && m_options.closePeerLinks) linksClosed = m_options.closePeerLinks();
  m_peerLinksLeftOpen = !linksClosed;
  return ended && coreEnded && linksClosed;
}

bool AppDelegate::stopUploads() {
  const auto until = std::chrono::steady_clock::now() + m_options.uploadStopLimit;
  // Both are asked at once, then waited for within the same limit: the
  // user's uploads (worker threads) stop at their next block, the backup's
  // at its next progress report.
  bool ended = true;
  kit::requestBackgroundStop();
  if (boost::shared_ptr<Model> core = model()) ended = BackupManager::of(*core)->stopBefore(until);
  if (!kit::stopWorkerThreads(until)) {
    HALVIO_LOG("AppDelegate: an upload of the user's did not stop within the limit; its device's link closes under it");
    ended = false;
  }
  return ended;
}

void AppDelegate::picturesChanged() {
  if (m_terminated) return;
  // Signed out, the next sign-in scans anyway; the offline view that
  // reaches the devices at home backs up as signed in.
  boost::shared_ptr<Model> core = model();
  if (!core || !core->devicesUsable()) return;
  boost::shared_ptr<BackupManager> backup = BackupManager::of(*core);
  if (backupBusy(backup->state())) {
    m_rescanPending = true;
    return;
  }
  m_rescanPending = false;
  backup->rescan();
}

void AppDelegate::rescanIfPending() {
  if (m_rescanPending) picturesChanged();
}

void AppDelegate::autoLogin() {
  if (m_terminated) return;
  const Model::State::Value state = Model::currentState();
  if (state == Model::State::Login || state == Model::State::Online) return;
  const std::string user = userName(), pass = password();
  if (user.empty() || pass.empty()) return;
  // One sign-in at a time: the way back to the front asks twice.
  bool idle = false;
  if (!m_loginInFlight->compare_exchange_strong(idle, true)) return;
  kit::runInBackground([flag = m_loginInFlight, user, pass] {
    struct Clear {
      std::shared_ptr<std::atomic<bool>> flag;
      ~Clear() { *flag = false; }
    } clear{flag};
    if (boost::shared_ptr<Model> model = Model::existing()) model->login(user, pass);
  });
}

}  // namespace halvio::app
