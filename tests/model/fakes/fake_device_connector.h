#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include "model/device.h"
#include "model/device_connector.h"

namespace halvio {
namespace test {

// A connector that answers with a chosen type and address, can throw, and can
// hold the connect action until release() so a test can act while a device is
// connecting.
class FakeDeviceConnector : public DeviceConnector {
 public:
  std::int32_t type = 3;
  std::string address = "192.0.2.10";
  bool throwOnConnect = false;
  // Run inside the actions, on the device's worker, with no lock of the fake
  // held: events dispatched here reach the machine while it is Connecting or
  // Disconnecting, before the action's own result.
  std::function<void(Device&)> duringConnect;
  std::function<void(Device&)> duringDisconnect;

  std::int32_t connect(Device& device, std::string& out) override {
    if (duringConnect) duringConnect(device);
    std::unique_lock<std::mutex> lock(m_mutex);
    ++connects;
    stateDuringConnect = device.state();
    m_entered = true;
    m_cond.notify_all();
    m_cond.wait(lock, [this] { return !m_hold; });
    if (throwOnConnect) throw std::runtime_error("connect exploded");
    out = address;
    return type;
  }
  void disconnect(Device& device) override {
    if (duringDisconnect) duringDisconnect(device);
    std::lock_guard<std::mutex> lock(m_mutex);
    ++disconnects;
    stateDuringDisconnect = device.state();
  }

  // Makes the next connect actions wait until release().
  void hold() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold = true;
    m_entered = false;
  }
  void waitUntilEntered() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this] { return m_entered; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold = false;
    m_cond.notify_all();
  }

  int connects = 0;
  int disconnects = 0;
  int stateDuringConnect = -1;
  int stateDuringDisconnect = -1;

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_hold = false;
  bool m_entered = false;
};

}  // namespace test
}  // namespace halvio
