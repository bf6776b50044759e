#include "smb/device_connection.h"

#include <memory>
#include <utility>

#include <boost/system/system_error.hpp>

#include "platform/text_conversions.h"
#include "platform/url.h"
#include "smb/connection_factory.h"
#include "smb/device_directory.h"
#include "smb/negotiate.h"
#include "smb/smb_error.h"

using com_tobrant::Buffer;
using com_tobrant::SMBConnection;

namespace {

// Addresses inside the tunnel's network begin with these two characters.
bool isTunnelAddress(const std::string& host) { return host.compare(0, 2, "5.") == 0; }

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

  const std::shared_ptr<DeviceDirectory> directory = DeviceDirectory::installed();
  device_ = directory ? directory->find(host_) : nullptr;
  accountCredentials_ = false;
  if (const std::shared_ptr<DeviceDirectory::Entry> device = device_) {
    device->connect();
    host = device->address();
    if (user.empty()) {
      // The device's own SMB user, else the account's user, with the
      // account's password either way.
      const DeviceDirectory::Account account = directory->account();
      user = device->smbUser();
      if (user.empty()) user = account.user;
      password = account.password;
      accountCredentials_ = true;
    }
  }
  // A key no device has keeps the URL's own credentials: the account's never
  // go to an address nobody vouched for.

  const std::string transportUrl = Url::compose(scheme, user, password, host, port, path);
  replaceTransport(com_tobrant::makeConnection(
      transportUrl, isTunnelAddress(host) ? com_tobrant::Transport::Tunnel : com_tobrant::Transport::System));
  if (ioTimeout_) transport_->setIoTimeout(*ioTimeout_);
  transport_->setIdleReplies(idleReplies_);
}

void DeviceConnection::replaceTransport(std::unique_ptr<SMBConnection> next) {
  std::unique_ptr<SMBConnection> old;
  {
    std::lock_guard<std::mutex> lock(transportMutex_);
    old = std::move(transport_);
    transport_ = std::move(next);
    if (transport_ && aborted()) transport_->abort();
  }
  // old goes here, outside the lock: its destructor may still talk to the
  // device, and abort() must never wait for that.
}

void DeviceConnection::abort() {
  SMBConnection::abort();
  std::lock_guard<std::mutex> lock(transportMutex_);
  if (transport_) transport_->abort();
}

void DeviceConnection::setIdleReplies(bool idle) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  SMBConnection::setIdleReplies(idle);
  if (transport_) transport_->setIdleReplies(idle);
}

void DeviceConnection::setIoTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ioTimeout_ = timeout;
  if (transport_) transport_->setIoTimeout(timeout);
}

void DeviceConnection::connect() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (aborted()) com_tobrant::throwExchangeAborted("connect");
  if (!transport_) createTransport();
  try {
    transport_->connect();
  } catch (const com_tobrant::SMBError&) {
    // The device answered (a refusal, a bad reply): it is reachable.
    replaceTransport(nullptr);
    clearIds();
    throw;
  } catch (const std::exception& e) {
    // Its address did not answer: the device is not connected any more. It
    // may be reached on another address next time: look it up again
    // instead of retrying this one.
    // A connect given up (abort) says nothing about the device.
    if (device_ && !aborted()) device_->unreachable(e.what());
    replaceTransport(nullptr);
    clearIds();
    throw;
  } catch (...) {
    replaceTransport(nullptr);
    clearIds();
    throw;
  }
  uid_ = transport_->uid();
  tid_ = transport_->tid();
  sessionKey_ = transport_->sessionKey();
  maxMpxCount_ = transport_->maxMpxCount();  // transfers keep up to that many requests in flight
  // Whether the device takes the pass-through levels is its own to say (a
  // rename that replaces in one step asks it).
  using com_tobrant::capability::kInfoLevelPassthru;
  capabilities = (capabilities & ~kInfoLevelPassthru) | (transport_->capabilities & kInfoLevelPassthru);
  if (device_) device_->answered(accountCredentials_ && transport_->guestSession());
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
  replaceTransport(nullptr);
}

void DeviceConnection::write(const Buffer& buffer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!transport_) com_tobrant::throwSMBError(-1, "Not connected");
  try {
    transport_->write(buffer);
  } catch (const boost::system::system_error& e) {
    dropLostTransport(e.what());
    throw;
  } catch (...) {
    clearIds();
    throw;
  }
}

void DeviceConnection::read(Buffer& buffer) {
  com_tobrant::ReplyDeadline deadline;
  readWithin(buffer, deadline);
}

void DeviceConnection::readWithin(Buffer& buffer, com_tobrant::ReplyDeadline& deadline) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!transport_) com_tobrant::throwSMBError(-1, "Not connected");
  try {
    transport_->readWithin(buffer, deadline);
  } catch (const boost::system::system_error& e) {
    dropLostTransport(e.what());
    throw;
  } catch (...) {
    clearIds();
    throw;
  }
}

void DeviceConnection::dropLostTransport(const std::string& cause) {
  // The socket failed under an exchange (no answer within its limit, a
  // reset, the tunnel gone): the device is not connected any more, as when
  // a connect finds no answer, and the next connect looks it up again. A
  // stop says nothing about the device.
  if (device_ && !aborted()) device_->unreachable(cause);
  replaceTransport(nullptr);
  clearIds();
}

void installDeviceConnections() {
  com_tobrant::setConnectionCreator([](const std::string& url) -> std::unique_ptr<SMBConnection> {
    return std::make_unique<DeviceConnection>(url);
  });
}
