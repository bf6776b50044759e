#pragma once

#include <memory>
#include <string>

#include "smb/device_directory.h"

// The Model's devices as the SMB library's device connections see them:
// a key names the device of the process-wide Model with that id (none when
// there is no Model), the account is the Model's account for devices
// (Model::deviceAccount: the kept peer-network account once this run's
// device list is known, the account's sign-in before), and a connect
// connects the device through its state machine:
// - disconnected (or disconnecting): its connect attempt runs and is waited
//   for (Device::connect with waiting);
// - connecting: the attempt another caller started is waited for, unless
//   the caller is the device's own event worker (which runs that attempt);
// - anything else: nothing is asked.
// The device counts as reached only when it is connected afterwards; when it
// is not, the error names the device's cause ("Cannot connect to device:
// Home NAS cannot be reached: ...").
class ModelDeviceDirectory : public DeviceDirectory {
 public:
  std::shared_ptr<Entry> find(const std::string& key) override;
  Account account() override;
};
