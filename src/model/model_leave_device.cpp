#include "model/model.h"

#include <exception>

#include <boost/thread/locks.hpp>

#include "cloud/halvio_client.h"
#include "model/device.h"
#include "model/tasks_queue.h"
#include "p2p/p2p_manager.h"
#include "platform/log.h"

// Leaving a device: it is out of the list (and announced so) at once; the
// removal from the account or the peer network and the save follow on the
// Model's own queue, one at a time.

void Model::leaveDevice(std::size_t index) {
  boost::shared_ptr<Model> self = m_self.lock();
  boost::lock_guard<boost::recursive_mutex> lock(m_devicesMutex);
  if (index >= m_devices.size()) {
    HALVIO_LOG("Model: no device at index " << index << " to leave (" << m_devices.size() << " known)");
    return;
  }
  boost::shared_ptr<Device> device = m_devices[index];
  Model* model = this;
  m_tasks->addTask(
      [self, model, device] {
        try {
          const DeviceInfo info = device->info();
          if (!info.cloudId.empty()) {
            model->m_cloud->removeDevice(info);
          } else if (model->m_p2p) {
            // Known only as a member of the peer network.
            model->m_p2p->leaveNetwork(device->id().c_str());
          }
        } catch (const std::exception& e) {
          HALVIO_LOG("Model: leaving device " << halvio::quotedForLog(device->id())
                                              << " failed: " << halvio::quotedForLog(e.what()));
        }
        // The device is out of the list either way; the database follows it.
        model->saveDevices();
      },
      "Leave device");
  m_devices.erase(m_devices.begin() + static_cast<std::ptrdiff_t>(index));
  devicesChanged(m_devices);
}

bool Model::leaveDevice(const boost::shared_ptr<Device>& device) {
  boost::lock_guard<boost::recursive_mutex> lock(m_devicesMutex);
  for (std::size_t i = 0; device && i < m_devices.size(); ++i) {
    if (m_devices[i] == device) {
      leaveDevice(i);
      return true;
    }
  }
  HALVIO_LOG("Model: the device to leave is no longer in the list");
  return false;
}
