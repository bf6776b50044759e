#include "model/model_device_directory.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "model/device.h"
#include "model/device_impl.h"
#include "model/model.h"

namespace {

// "Cannot connect to device", with why: the device's own cause, else what
// keeps it from connecting (a device waiting for a sign-in says which).
std::string notConnectedText(const Device& device) {
  const std::string cause = device.connectError();
  if (!cause.empty()) return "Cannot connect to device: " + cause;
  if (device.state() != Device::SignedOut) return "Cannot connect to device";
  const boost::shared_ptr<Model> model = Model::existing();
  const std::string outage = model ? model->serviceOutage() : std::string();
  if (!outage.empty())
    return "Cannot connect to device: " + device.name() + " waits for a sign-in, and the cloud service is not reached (" +
           outage + ")";
  return "Cannot connect to device: " + device.name() + " waits for a sign-in";
}

class ModelEntry : public DeviceDirectory::Entry {
 public:
  explicit ModelEntry(boost::shared_ptr<Device> device) : m_device(std::move(device)) {}

  std::string smbUser() const override { return m_device->info().smbUser; }

  void connect() override {
    Device& device = *m_device;
    // On the device's own event worker the connect runs inline and a device
    // still connecting could never finish while this thread waits.
    if (!device.connect(true) && device.state() == Device::Connecting && !device.impl().onEventWorker()) {
      device.waitWhileConnecting();
    }
    if (!device.isConnected()) throw std::runtime_error(notConnectedText(device));
  }

  std::string address() const override { return m_device->ip(); }

  void unreachable(const std::string& cause) override { m_device->connectionLost(cause); }

  void answered(bool guestForAccount) override { m_device->answeredOverSmb(guestForAccount); }

 private:
  const boost::shared_ptr<Device> m_device;
};

}  // namespace

std::shared_ptr<DeviceDirectory::Entry> ModelDeviceDirectory::find(const std::string& key) {
  const boost::shared_ptr<Model> model = Model::existing();  // no Model: no device is known
  boost::shared_ptr<Device> device = model ? model->findDevice(key.c_str()) : boost::shared_ptr<Device>();
  if (!device) return nullptr;
  return std::make_shared<ModelEntry>(device);
}

DeviceDirectory::Account ModelDeviceDirectory::account() {
  const boost::shared_ptr<Model> model = Model::existing();
  if (!model) return Account{Model::peerUserName(), Model::peerPassword()};
  const Model::DeviceAccount account = model->deviceAccount();
  return Account{account.user, account.password};
}
