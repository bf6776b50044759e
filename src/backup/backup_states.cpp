/*
 * Decides how the backup's states answer a change of the Model's state, and announces or logs what
 * entering and leaving a state means. The handlers switch nothing themselves: they return a
 * Reaction for the caller to act on.
 */
#include "backup/backup_states.h"

#include "backup/detail/announce.h"
#include "platform/log.h"

using halvio::backup_detail::announce;

BackupManager::State::Reaction InitState::handleModelState(ModelState::Value modelState) {
  return modelState == ModelState::Online ? UpdateState : None;
}

BackupManager::State::Reaction WaitingForConnectionState::handleModelState(ModelState::Value modelState) {
  return modelState == ModelState::Online ? UpdateState : None;
}

BackupManager::State::Reaction WaitingForWiFiConnectionState::handleModelState(ModelState::Value modelState) {
  return modelState == ModelState::Online ? UpdateState : None;
}

BackupManager::State::Reaction WaitingForLoginState::handleModelState(ModelState::Value modelState) {
  if (modelState == ModelState::Online) return Rescan;
  if (modelState == ModelState::Initial) return SwitchToInit;
  return None;
}

void UploadingState::enter() { announce("uploadStarted", m_manager.uploadStarted, m_manager, m_photo); }

// Reports false unless setSuccess() ran while this state was current, which is why uploadOverSmb
// calls it before uploadNextAsset can replace the state.
void UploadingState::exit() { announce("uploadFinished", m_manager.uploadFinished, m_manager, m_photo, m_success); }

void ErrorState::enter() {
  if (!m_manager.isNewFailure(m_error)) return;  // logged already
  // The message is redacted before it is quoted; an empty one adds no colon after, say, "(error 1,
  // code -1)".
  HALVIO_LOG("Backup: failed (error "
             << m_error.type << ", code " << m_error.code << ")"
             << halvio::quotedForLog(
                    (m_error.message.empty() ? "" : ": " + halvio::redact(m_error.message))));
}
