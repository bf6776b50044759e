#include "model/model_device_directory.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include "model/device.h"
#include "model/device_impl.h"
#include "model/model.h"

namespace {

// Blocks until the device has left Connecting: the attempt another caller
// started has produced its result. An interruption point.
void waitWhileConnecting(Device& device) {
  struct Wake {
    boost::mutex mutex;
    boost::condition_variable cond;
  };
  boost::shared_ptr<Wake> wake = boost::make_shared<Wake>();
  // The machine stores the new state before it announces it, and the slot
  // takes the mutex before waking, so a state read under the mutex cannot miss
  // the change.
  boost::signals2::scoped_connection subscription = device.stateChanged.connect([wake](Device&) {
    { boost::lock_guard<boost::mutex> lock(wake->mutex); }
    wake->cond.notify_all();
  });
  boost::unique_lock<boost::mutex> lock(wake->mutex);
  while (device.state() == Device::Connecting) wake->cond.wait(lock);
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
      waitWhileConnecting(device);
    }
    if (!device.isConnected()) throw std::runtime_error("Cannot connect to device");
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
  return Account{Model::peerUserName(), Model::peerPassword()};
}
