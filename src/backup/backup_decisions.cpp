// When the backup may work: the reactions to the Model's states, the
// re-evaluation, the decision after a scan and the retry after an error.

#include <boost/thread/locks.hpp>

#include "backup/backup_manager.h"
#include "backup/backup_states.h"
#include "model/model.h"
#include "platform/log.h"

namespace {

using AssetLock = boost::lock_guard<boost::recursive_mutex>;

// What the decisions read of the Model; without a Model there is no network.
struct ModelView {
  Model::ConnectionType_t connectionType = Model::ConnectionNone;
  ModelState::Value state = ModelState::Initial;
  // The offline view reaches the devices at home (Model::reachesDevicesOffline).
  bool devicesAtHome = false;
};

ModelView viewModel() {
  ModelView view;
  if (boost::shared_ptr<Model> model = Model::existing()) {
    view.connectionType = model->connectionType();
    view.state = model->state();
    view.devicesAtHome = model->reachesDevicesOffline();
  }
  return view;
}

}  // namespace

void BackupManager::modelStateChanged(ModelState::Value modelState) {
  // A failure of the device or its folder is tried again on the photos
  // tab's schedule (ten seconds, then twice as long each time), by Retry or
  // when the device answers: the steps of a sign-in that comes and goes (the
  // cloud or the peer network out of reach) start no try of their own, or
  // the wait would never hold. A library that could not be listed is seen
  // back by a listing.
  const bool failureOnSchedule = state() == State::Error && libraryProblem().empty();
  switch (modelState) {
    case ModelState::Logout:
      if (!uploader()) changeState(std::unique_ptr<State>(new InitState(*this)));
      return;
    case ModelState::Login:
      if (!failureOnSchedule) rescan();
      return;
    case ModelState::Cached:
      if (!failureOnSchedule) updateState();
      return;
    case ModelState::Initial:
    case ModelState::Online:
      break;
  }
  State::Reaction reaction = State::None;
  {
    boost::lock_guard<boost::recursive_mutex> lock(m_stateMutex);
    reaction = m_state->handleModelState(modelState);
  }
  switch (reaction) {
    case State::UpdateState:
      updateState();
      break;
    case State::Rescan:
      rescan();
      break;
    case State::SwitchToInit:
      changeState(std::unique_ptr<State>(new InitState(*this)));
      break;
    case State::None:
      break;
  }
}

void BackupManager::onConnectionTypeChanged(std::int32_t type) {
  // The network is read from the Model when the manager decides.
  (void)type;
}

void BackupManager::updateState() {
  if (closing()) return;
  std::size_t uploaded = 0;
  std::size_t toUpload = 0;
  std::string backupUrl;
  bool useCellular = false;
  {
    AssetLock lock(m_assetMutex);
    uploaded = m_uploaded.size();
    toUpload = m_toUpload.size();
    backupUrl = m_backupUrl;
    useCellular = m_useCellular;
  }
  if (uploaded == 0 && toUpload == 0) {
    rescan();
    return;
  }
  if (backupUrl.empty()) {
    changeState(std::unique_ptr<State>(new BackupDisabledState(*this)));
    return;
  }
  if (toUpload == 0) {
    complete();
    return;
  }
  const ModelView model = viewModel();
  // The offline view waits for the connection, unless it reaches the
  // devices at home: the backup goes on there as signed in.
  if (model.connectionType == Model::ConnectionNone || (model.state == ModelState::Cached && !model.devicesAtHome)) {
    changeState(std::unique_ptr<State>(new WaitingForConnectionState(*this)));
    return;
  }
  if (model.connectionType == Model::ConnectionWiFi || useCellular) {
    connectBackupDevice();
    return;
  }
  changeState(std::unique_ptr<State>(new WaitingForWiFiConnectionState(*this)));
}

void BackupManager::decideAfterScan(const std::string& backupUrl, bool useCellular) {
  std::size_t toUpload = 0;
  {
    AssetLock lock(m_assetMutex);
    toUpload = m_toUpload.size();
  }
  if (backupUrl.empty()) {
    changeState(std::unique_ptr<State>(new BackupDisabledState(*this)));
    return;
  }
  if (toUpload == 0) {
    complete();
    return;
  }
  // Unlike updateState(), the Model's state is not looked at here.
  const ModelView model = viewModel();
  if (model.connectionType == Model::ConnectionNone) {
    changeState(std::unique_ptr<State>(new WaitingForConnectionState(*this)));
    return;
  }
  if (model.connectionType == Model::ConnectionWiFi || useCellular) {
    connectBackupDevice();
    return;
  }
  changeState(std::unique_ptr<State>(new WaitingForWiFiConnectionState(*this)));
}

void BackupManager::complete() {
  forgetLoggedFailure();  // nothing is left to fail: a failure after this is news
  changeState(std::unique_ptr<State>(new BackupCompletedState(*this)));
  // What changed while the backup was busy (a photo that settled, one that
  // changed after its listing) is listed now, not at the next periodic
  // listing.
  if (m_listingDue.exchange(false)) rescan();
}

void BackupManager::retry() {
  // The backup folder stays the user's choice whatever failed (a folder that
  // is gone, a full device, access refused): the failure is shown until its
  // cause is gone, and only the user changes the folder.
  const Error error = lastError();
  if (error.type == 2 && error.code > 3) return;
  updateState();
}
