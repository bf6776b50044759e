#pragma once

// The ten states of the backup manager. Only what differs from
// BackupManager::State's "do nothing" is overridden. enter and exit run inside
// BackupManager::changeState with the state mutex held.

#include "backup/backup_error.h"
#include "backup/backup_manager.h"

class InitState : public BackupManager::State {
 public:
  explicit InitState(BackupManager& manager) : State(manager, Init) {}
  Reaction handleModelState(ModelState::Value modelState) override;
};

class ScanningState : public BackupManager::State {
 public:
  explicit ScanningState(BackupManager& manager) : State(manager, Scanning) {}
};

class WaitingForConnectionState : public BackupManager::State {
 public:
  explicit WaitingForConnectionState(BackupManager& manager) : State(manager, WaitingForConnection) {}
  Reaction handleModelState(ModelState::Value modelState) override;
};

class WaitingForWiFiConnectionState : public BackupManager::State {
 public:
  explicit WaitingForWiFiConnectionState(BackupManager& manager) : State(manager, WaitingForWiFiConnection) {}
  Reaction handleModelState(ModelState::Value modelState) override;
};

class WaitingForLoginState : public BackupManager::State {
 public:
  explicit WaitingForLoginState(BackupManager& manager) : State(manager, WaitingForLogin) {}
  Reaction handleModelState(ModelState::Value modelState) override;
};

class ConnectingToDeviceState : public BackupManager::State {
 public:
  explicit ConnectingToDeviceState(BackupManager& manager) : State(manager, ConnectingToDevice) {}
};

// Uploading one photo: entering announces uploadStarted(photo), leaving
// uploadFinished(photo, success).
class UploadingState : public BackupManager::State {
 public:
  UploadingState(BackupManager& manager, AssetPtr photo) : State(manager, Uploading), m_photo(std::move(photo)) {}
  void enter() override;
  void exit() override;

  const AssetPtr& photo() const { return m_photo; }
  // Set under the state mutex by the upload that succeeded.
  void setSuccess() { m_success = true; }

 private:
  AssetPtr m_photo;
  bool m_success = false;
};

class BackupCompletedState : public BackupManager::State {
 public:
  explicit BackupCompletedState(BackupManager& manager) : State(manager, BackupCompleted) {}
};

class ErrorState : public BackupManager::State {
 public:
  ErrorState(BackupManager& manager, const ::Error& error) : State(manager, Error), m_error(error) {}
  const ::Error& error() const { return m_error; }
  // Logs the error with its cause, unless the same failure was logged last
  // and no photo has gone up since (nor was the backup switched off).
  void enter() override;

 private:
  ::Error m_error;
};

class BackupDisabledState : public BackupManager::State {
 public:
  explicit BackupDisabledState(BackupManager& manager) : State(manager, BackupDisabled) {}
};
