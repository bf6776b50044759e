// The backup manager: making and ending it, its state switch, its task queue
// and the operations that only store or read.
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "backup/backup_manager.h"

#include <utility>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "backup/assets_loader.h"
#include "backup/backup_run.h"
#include "backup/backup_states.h"
#include "backup/detail/announce.h"
#include "model/db/db_helper.h"
#include "model/model.h"
#include "model/tasks_queue.h"
#include "platform/linux_photo_library.h"
#include "platform/log.h"
#include "platform/pictures_folder.h"

using halvio::backup_detail::announce;

namespace {
using AssetLock = boost::lock_guard<boost::recursive_mutex>;
using StateLock = boost::lock_guard<boost::recursive_mutex>;
}  // namespace

// ---- Making and ending ---------------------------------------------------------

boost::shared_ptr<BackupManager> BackupManager::create(std::shared_ptr<halvio::PhotoLibrary> library) {
  return create(std::move(library), Settings());
}

boost::shared_ptr<BackupManager> BackupManager::create(std::shared_ptr<halvio::PhotoLibrary> library,
                                                       Settings settings) {
  if (!library) {
    halvio::LinuxPhotoLibrary::Settings photos;
    photos.folder = halvio::defaultPicturesFolder();
    library = std::make_shared<halvio::LinuxPhotoLibrary>(photos);
  }
  boost::shared_ptr<BackupManager> manager =
      boost::make_shared<BackupManager>(Key(), std::move(library), std::move(settings));
  manager->start();
  return manager;
}

boost::shared_ptr<BackupManager> BackupManager::of(Model& model) {
  // Every factory makes a BackupManager (Model::BackupManagerFactory).
  return boost::static_pointer_cast<BackupManager>(
      model.backup([]() -> boost::shared_ptr<ModelBackup> { return create(); }));
}

BackupManager::BackupManager(Key, std::shared_ptr<halvio::PhotoLibrary> library, Settings settings)
    : m_library(std::move(library)),
      m_settings(std::move(settings)),
      m_tasks(TasksQueue::create()),
      m_settleAgain([this](const std::string&) {
        queueTask(&BackupManager::doSettleAgain, kSettleAgainTask, TasksQueue::ReplaceSameName);
      }, m_settings.settleAgain) {
  // The loader is stopped (its thread joined) by shutdown(), before anything it
  // calls goes.
  m_loader.reset(new AssetsLoader([this](AssetsMap& photos) { onAssetsLoaded(photos); }, m_library,
                                  [this](const std::string& reason) { onLibraryFailed(reason); }));
  changeState(std::unique_ptr<State>(new InitState(*this)));
}

void BackupManager::start() {
  loadLeftovers();
  watchAnswers();
  // The slots hold the manager while they run, so it never ends under them.
  const boost::weak_ptr<BackupManager> self = shared_from_this();
  if (boost::shared_ptr<Model> model = Model::existing()) {
    typedef boost::signals2::signal<void(ModelState::Value)>::slot_type StateSlot;
    typedef boost::signals2::signal<void(Model::ConnectionType_t)>::slot_type TypeSlot;
    m_modelStateConnection =
        model->stateChanged.connect(StateSlot([this](ModelState::Value v) { modelStateChanged(v); }).track(self));
    m_connectionTypeConnection = model->connectionTypeChanged.connect(
        TypeSlot([this](Model::ConnectionType_t t) { onConnectionTypeChanged(t); }).track(self));
  }
  // shutdown() stops the notifications (waiting for a running one) before the
  // manager goes, so the handler may use the manager without holding it.
  m_library->watch([this] { onLibraryChanged(); });
}

BackupManager::~BackupManager() {
  shutdown();
  m_state.reset();
}

void BackupManager::beginClosing() {
  {
    std::lock_guard<std::mutex> lock(m_runMutex);
    m_closing = true;
    m_runCond.notify_all();
  }
  m_tasks->clear();
}

bool BackupManager::waitForTask(std::optional<TryEnd> until) {
  // A task that is running ends soon: its waits watch m_closing, and an
  // upload's progress stops once the state left Uploading or the manager is
  // closing.
  const auto ended = [this] { return m_running == 0 || m_taskThread == std::this_thread::get_id(); };
  std::unique_lock<std::mutex> lock(m_runMutex);
  if (!until) {
    m_runCond.wait(lock, ended);
    return true;
  }
  return m_runCond.wait_until(lock, *until, ended);
}

void BackupManager::shutdown() {
  try {
    beginClosing();
    m_modelStateConnection.disconnect();
    m_connectionTypeConnection.disconnect();
    {
      std::lock_guard<std::mutex> lock(m_leftoverMutex);
      m_devicesChanged.disconnect();
      m_answers.clear();
    }
    m_library->watch(nullptr);
    waitForTask(std::nullopt);
    m_loader->stop();
    endRun();
  } catch (const std::exception& e) {
    HALVIO_LOG("Backup: shutdown failed: " << halvio::quotedForLog(e.what()));
  }
}

bool BackupManager::stopBefore(std::chrono::steady_clock::time_point until) {
  try {
    beginClosing();
    if (waitForTask(until)) return true;
    // The device has not let the upload end: its session is given up, which
    // ends the exchange in flight at once. What it wrote stays listed.
    std::shared_ptr<halvio::backup::BackupRun> run;
    {
      std::lock_guard<std::mutex> lock(m_backupRunMutex);
      run = m_backupRun;
    }
    HALVIO_LOG("Backup: " << (run ? namingTheDevice("the upload did not stop in time; cut off")
                                  : std::string("the backup's work did not stop in time")));
    if (run) run->cutOff();
    return waitForTask(std::chrono::steady_clock::now() + kCutOffGrace);
  } catch (const std::exception& e) {
    HALVIO_LOG("Backup: stopping failed: " << halvio::quotedForLog(e.what()));
    return false;
  }
}

bool BackupManager::waitForClosing(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(m_runMutex);
  return m_runCond.wait_for(lock, limit, [this] { return m_closing.load(); });
}

// ---- State switch --------------------------------------------------------------

void BackupManager::changeState(std::unique_ptr<State> next) {
  StateLock lock(m_stateMutex);
  std::unique_ptr<State> old = std::move(m_state);
  m_state = std::move(next);
  const State::Value value = m_state->value();
  // A failure is logged once until a photo goes up again (markAssetUploaded)
  // or the backup is switched off or reset: one that comes back at every
  // retry or listing is not logged again.
  if (value == State::Init || value == State::BackupDisabled) m_loggedFailure.reset();
  if (old) old->exit();
  m_state->enter();
  announce("stateChanged", stateChanged, *this, value);
  old.reset();
}

void BackupManager::forgetLoggedFailure() {
  StateLock lock(m_stateMutex);
  m_loggedFailure.reset();
}

bool BackupManager::isNewFailure(const Error& error) {
  StateLock lock(m_stateMutex);
  if (m_loggedFailure && m_loggedFailure->type == error.type && m_loggedFailure->code == error.code &&
      m_loggedFailure->message == error.message)
    return false;
  m_loggedFailure = error;
  return true;
}

BackupManager::State::Value BackupManager::state() const {
  StateLock lock(m_stateMutex);
  return m_state->value();
}

Error BackupManager::lastError() const {
  StateLock lock(m_stateMutex);
  if (m_state->value() != State::Error) return Error(0, 0, "");
  return static_cast<const ErrorState&>(*m_state).error();
}

Error BackupManager::lastFailure() const {
  StateLock lock(m_stateMutex);
  if (m_state->value() == State::Error) return static_cast<const ErrorState&>(*m_state).error();
  return m_loggedFailure ? *m_loggedFailure : Error(0, 0, "");
}

void BackupManager::reset() {
  try {
    changeState(std::unique_ptr<State>(new InitState(*this)));
  } catch (const std::exception& e) {
    HALVIO_LOG("Backup: reset failed: " << halvio::quotedForLog(e.what()));
  }
}

// ---- Task queue ------------------------------------------------------------------

void BackupManager::queueTask(void (BackupManager::*task)(), const char* name, int flags) {
  if (closing()) return;
  const boost::shared_ptr<BackupManager> self = weak_from_this().lock();
  if (!self) return;  // ending
  try {
    m_tasks->addTask([self, task, name] { self->runTask(task, name); }, name, flags);
  } catch (const std::exception& e) {
    HALVIO_LOG("Backup: cannot queue \"" << halvio::quotedForLog(name)
                                         << "\": " << halvio::quotedForLog(e.what()));
  }
}

void BackupManager::queueTaskClearingQueue(void (BackupManager::*task)(), const char* name) {
  // What the settle of the lists of work under way waits for is done by no
  // later task in its place: its timer is armed again only once it ran, and
  // a device's answer is taken once an interval. Those go on after the task.
  const bool settleWaits = m_tasks->findTask(kSettleAgainTask).has_value();
  const bool answerWaits = m_tasks->findTask(kAnsweredTask).has_value();
  queueTask(task, name, TasksQueue::ClearQueue);
  if (settleWaits) queueTask(&BackupManager::doSettleAgain, kSettleAgainTask, TasksQueue::ReplaceSameName);
  if (answerWaits) queueTask(&BackupManager::doAfterAnswer, kAnsweredTask, TasksQueue::ReplaceSameName);
}

void BackupManager::runTask(void (BackupManager::*task)(), const char* name) {
  {
    std::lock_guard<std::mutex> lock(m_runMutex);
    if (m_closing) return;
    ++m_running;
    m_taskThread = std::this_thread::get_id();
  }
  try {
    (this->*task)();
  } catch (const std::exception& e) {
    HALVIO_LOG("Backup: task \"" << halvio::quotedForLog(name)
                                 << "\" failed: " << halvio::quotedForLog(halvio::redact(e.what())));
  }
  std::lock_guard<std::mutex> lock(m_runMutex);
  --m_running;
  m_taskThread = std::thread::id();
  m_runCond.notify_all();
}

void BackupManager::rescan() { queueTaskClearingQueue(&BackupManager::doRescan, kRescanTask); }

void BackupManager::connectBackupDevice() {
  // The state lock is held from the queueing to the announcement, so the task
  // cannot switch to ConnectingToDevice in between: subscribers always see
  // the state it was queued in, then 5.
  StateLock lock(m_stateMutex);
  // A rescan still waiting ends in this decision itself, once it has listed
  // the library anew: emptying the queue would drop it, and photos added
  // since the last listing would wait for the next one.
  if (!m_tasks->findTask(kRescanTask))
    queueTaskClearingQueue(&BackupManager::doConnectBackupDevice, "connect backup device task");
  announce("stateChanged", stateChanged, *this, m_state->value());
}

void BackupManager::uploadNextAsset() {
  const State::Value value = state();
  if (value != State::Uploading && value != State::BackupCompleted) return;
  queueTask(&BackupManager::doUploadNextAsset, "upload_next_asset_task", TasksQueue::ReplaceSameName);
}

// ---- Settings and maps -------------------------------------------------------------

void BackupManager::setBackupUrl(const std::string& backupUrl, bool useCellular) {
  bool newFolder = false;
  bool listingDecides = false;
  {
    AssetLock lock(m_assetMutex);
    newFolder = !backupUrl.empty() && backupUrl != m_backupUrl;
    listingDecides = m_listingUnderWay;
    m_backupUrl = backupUrl;
    m_useCellular = useCellular;
  }
  // Turned on, or another folder chosen: what the backup decides comes from
  // a listing of the library taken now (photos added while the application
  // was closed, or since the last listing, go up at once). A listing under
  // way, or waiting in the queue, reads the folder stored here when it is
  // done and decides with it.
  if (newFolder) {
    if (!listingDecides && !m_tasks->findTask(kRescanTask)) rescan();
    return;
  }
  updateState();
}

std::string BackupManager::backupUrl() const {
  AssetLock lock(m_assetMutex);
  return m_backupUrl;
}

std::string BackupManager::libraryProblem() const {
  AssetLock lock(m_assetMutex);
  return m_libraryProblem;
}

bool BackupManager::useCellularData() const {
  AssetLock lock(m_assetMutex);
  return m_useCellular;
}

AssetsMap BackupManager::uploadedAssets() const {
  AssetLock lock(m_assetMutex);
  return m_uploaded;
}

std::size_t BackupManager::toUploadCount() const {
  AssetLock lock(m_assetMutex);
  return m_toUpload.size();
}

AssetPtr BackupManager::libraryPhoto(const std::string& name) const {
  AssetLock lock(m_assetMutex);
  for (const AssetsMap* map : {&m_toUpload, &m_uploaded}) {
    const auto found = map->find(name);
    if (found != map->end()) return found->second;
  }
  return AssetPtr();
}

bool BackupManager::libraryListed() const {
  AssetLock lock(m_assetMutex);
  return m_listed;
}

std::vector<std::string> BackupManager::photoNames() const {
  AssetLock lock(m_assetMutex);
  std::vector<std::string> names;
  names.reserve(m_toUpload.size() + m_uploaded.size());
  for (const auto& entry : m_toUpload) names.push_back(entry.first);
  for (const auto& entry : m_uploaded) names.push_back(entry.first);
  return names;
}
