// Connecting the backup device: the device whose key is the backup URL's host.

#include <chrono>

#include "backup/backup_manager.h"
#include "backup/backup_states.h"
#include "model/device.h"
#include "model/model.h"
#include "platform/url.h"

void BackupManager::doConnectBackupDevice() {
  changeState(std::unique_ptr<State>(new ConnectingToDeviceState(*this)));
  const boost::shared_ptr<Device> device = backupDevice();
  if (!device) {
    changeState(std::unique_ptr<State>(new BackupDisabledState(*this)));
    return;
  }
  const bool connected = connectWithinLimit(*device);
  if (closing()) return;
  if (connected) {
    changeState(std::unique_ptr<State>(new BackupCompletedState(*this)));
    uploadNextAsset();
  } else {
    // The device's own words for why it could not be connected, when it has them.
    changeState(std::unique_ptr<State>(new ErrorState(*this, Error(2, 3, device->connectError()))));
  }
}

boost::shared_ptr<Device> BackupManager::backupDevice() const {
  std::string scheme, user, password, host, port, path;
  Url::parse(backupUrl(), scheme, user, password, host, port, path);
  const boost::shared_ptr<Model> model = Model::existing();
  if (!model || host.empty()) return boost::shared_ptr<Device>();
  return model->findDevice(host.c_str());
}

bool BackupManager::connectWithinLimit(Device& device) {
  // A device that is busy with a connection of its own (or, while the Model is
  // online, still waiting for the peer-network sign-in) is given time up to
  // the limit; any other device that stays unconnected has failed.
  const auto deadline = std::chrono::steady_clock::now() + m_settings.deviceConnectLimit;
  for (;;) {
    device.connect(true);
    if (device.isConnected()) return true;
    const Device::State now = device.state();
    const boost::shared_ptr<Model> model = Model::existing();
    const bool signingIn = now == Device::SignedOut && model && model->state() == ModelState::Online;
    if (now != Device::Connecting && now != Device::Disconnecting && !signingIn) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (waitForClosing(std::chrono::milliseconds(50))) return false;
  }
}
