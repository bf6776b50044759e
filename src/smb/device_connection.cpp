#include "smb/device_connection.h"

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
#include "platform/url.h"
#include "smb/connection_factory.h"
#include "smb/smb_error.h"
#include "platform/text_conversions.h"

using com_tobrant::Buffer;
using com_tobrant::SMBConnection;

namespace {

// Addresses inside the tunnel's network begin with these two characters.
bool isTunnelAddress(const std::string& host) { return host.compare(0, 2, "5.") == 0; }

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

// Makes sure the device is connected, connecting it (and waiting for the
// result) when it is disconnected, or waiting for an attempt under way.
void connectDevice(Device& device) {
  // On the device's own event worker the connect runs inline and a device
  // still connecting could never finish while this thread waits.
  if (!device.connect(true) && device.state() == Device::Connecting && !device.impl().onEventWorker()) {
    waitWhileConnecting(device);
  }
  if (!device.isConnected()) throw std::runtime_error("Cannot connect to device");
}

}  // namespace

DeviceConnection::DeviceConnection(const std::string& url) : SMBConnection(url), url_(url) {}

DeviceConnection::~DeviceConnection() = default;

void DeviceConnection::clearIds() {
  tid_ = 0;
  uid_ = 0;
  sessionKey_ = 0;
}

void DeviceConnection::createTransport() {
  std::string scheme, user, password, host, port, path;
  Url::parse(url_, scheme, user, password, host, port, path);
  // setUser/setPassword may have replaced the URL's credentials (the guest
  // pass of the share enumeration does).
  user = com_tobrant::utf32ToUtf8(user_);
  password = com_tobrant::utf32ToUtf8(password_);

  const boost::shared_ptr<Model> model = Model::existing();  // no Model: no device is known
  if (boost::shared_ptr<Device> device = model ? model->findDevice(host_.c_str()) : boost::shared_ptr<Device>()) {
    if (user.empty()) {
      user = device->info().smbUser;
      password = Model::peerPassword();
    }
    connectDevice(*device);
    host = device->ip();
    if (user.empty()) {
      user = Model::peerUserName();
      password = Model::peerPassword();
    }
  }
  // A key the Model does not know keeps the URL's own credentials: the
  // account's never go to an address nobody vouched for.

  const std::string transportUrl = Url::compose(scheme, user, password, host, port, path);
  transport_ = com_tobrant::makeConnection(
      transportUrl, isTunnelAddress(host) ? com_tobrant::Transport::Tunnel : com_tobrant::Transport::System);
}

void DeviceConnection::connect() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!transport_) createTransport();
  try {
    transport_->connect();
  } catch (...) {
    // The device may be reached on another address next time: look it up
    // again instead of retrying this one.
    transport_.reset();
    clearIds();
    throw;
  }
  uid_ = transport_->uid();
  tid_ = transport_->tid();
  sessionKey_ = transport_->sessionKey();
  maxMpxCount_ = transport_->maxMpxCount();  // transfers keep up to that many requests in flight
}

void DeviceConnection::disconnect() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!transport_) {
    clearIds();
    return;
  }
  try {
    transport_->disconnect();
  } catch (...) {
    clearIds();  // the transport's session is gone with its socket
    throw;
  }
  uid_ = transport_->uid();
  tid_ = transport_->tid();
  transport_.reset();
}

void DeviceConnection::write(const Buffer& buffer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!transport_) com_tobrant::throwSMBError(-1, "Not connected");
  try {
    transport_->write(buffer);
  } catch (...) {
    clearIds();
    throw;
  }
}

void DeviceConnection::read(Buffer& buffer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!transport_) com_tobrant::throwSMBError(-1, "Not connected");
  try {
    transport_->read(buffer);
  } catch (...) {
    clearIds();
    throw;
  }
}

void installDeviceConnections() {
  com_tobrant::setConnectionCreator([](const std::string& url) -> std::unique_ptr<SMBConnection> {
    return std::make_unique<DeviceConnection>(url);
  });
}
