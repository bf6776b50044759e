#include "model/device_impl.h"

#include <exception>

#include <boost/thread/locks.hpp>

#include "model/device_connector.h"
#include "platform/log.h"

// The connect action (entered Connecting) and the disconnect action (entered
// Disconnecting). Both raise their result from inside the transition, so the
// machine processes it right after the action has returned.

void Device::_impl::connectDevice() {
  boost::lock_guard<boost::mutex> lock(m_connectMutex);
  if (m_machine.stateValue() == Device::Connected) return;
  std::int32_t type = 0;
  std::string address;
  setConnectError(std::string());
  if (boost::shared_ptr<DeviceConnector> connector = DeviceConnector::installed()) {
    try {
      type = connector->connect(m_owner, address);
    } catch (const std::exception& e) {
      HALVIO_LOG("Device " << m_id << ": connect failed: " << e.what());
      setConnectError(*e.what() ? e.what() : "the connect failed without a message");
      type = 0;
    }
  }
  if (type != 0) setAddress(address);
  m_owner.connectFinished(type);
  // The result is processed after this action returns, so the device still
  // reports connecting while its media server is looked for.
  if (type != 0) probeMediaServer();
}

std::string Device::connectError() const { return m_impl->connectError(); }

std::string Device::_impl::connectError() const {
  boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
  return m_connectError;
}

void Device::_impl::setConnectError(const std::string& text) {
  boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
  m_connectError = text;
}

void Device::_impl::disconnectDevice() {
  boost::lock_guard<boost::mutex> lock(m_connectMutex);
  if (boost::shared_ptr<DeviceConnector> connector = DeviceConnector::installed()) {
    try {
      connector->disconnect(m_owner);
    } catch (const std::exception& e) {
      HALVIO_LOG("Device " << m_id << ": closing the peer connection failed: " << e.what());
    }
  }
  m_owner.disconnectFinished();
}
