/*
 * Passes the public calls on to the implementation. Operations hold a RequestCount for their whole
 * length, which is what the destructor's wait relies on, so a new operation needs one too. Plain
 * getters take no count; they copy their value under the lock or read the atomic state.
 */
#include "cloud/halvio_client.h"

#include "cloud/detail/halvio_client_impl.h"

// The implementation receives this while d_ is still unset, so its constructor must not call back
// into methods that use d_. The signal is declared before d_ and already exists.
HalvioClient::HalvioClient(const CloudSettings& settings) : d_(new _impl(this, settings)) {}

// Waits for every operation in flight before the implementation goes; then the
// implementation is released before the signal.
HalvioClient::~HalvioClient() { d_->waitUntilIdle(); }

bool HalvioClient::login(const std::string& user, const std::string& password) {
  _impl::RequestCount count(*d_);
  return d_->login(user, password);
}

// Each getter locks separately, so two calls in a row may describe different sign-ins if another
// thread signs in between.
std::string HalvioClient::lastLoginError() const {
  std::lock_guard<std::mutex> lock(d_->m_mutex);
  return d_->m_loginError;
}

int HalvioClient::lastLoginStatus() const {
  std::lock_guard<std::mutex> lock(d_->m_mutex);
  return d_->m_loginStatus;
}

bool HalvioClient::lastLoginUnreached() const {
  std::lock_guard<std::mutex> lock(d_->m_mutex);
  return d_->m_loginUnreached;
}

void HalvioClient::logout() {
  _impl::RequestCount count(*d_);
  d_->logout();
}

HalvioClient::ConnectionState HalvioClient::connectionState() const {
  // The cast relies on the implementation storing the same numbers as the enum.
  return static_cast<ConnectionState>(d_->m_state.load());
}

std::string HalvioClient::authorization() const {
  std::lock_guard<std::mutex> lock(d_->m_mutex);
  return d_->m_authorization;
}

std::string HalvioClient::userName() const { return d_->userNameCopy(); }

std::string HalvioClient::password() const {
  std::lock_guard<std::mutex> lock(d_->m_mutex);
  return d_->m_password;
}

std::string HalvioClient::accountName() const { return d_->accountNameCopy(); }

std::vector<DeviceInfo> HalvioClient::getDevices(bool onLocalNetwork) {
  // One count spans both attempts, so the client does not look idle between the first request and
  // the fallback.
  _impl::RequestCount count(*d_);
  try {
    return d_->getAllDevices(onLocalNetwork);
  } catch (const znl_error&) {
    // Only an error reply leads here. A reply without a result throws a plain runtime_error and a
    // cancelled client operation_cancelled; both pass to the caller.
    return d_->getNetworkDevices(onLocalNetwork);
  }
}



void HalvioClient::requestUserName() {
  _impl::RequestCount count(*d_);
  d_->requestUserName();
}

void HalvioClient::removeDevice(const DeviceInfo& info) {
  _impl::RequestCount count(*d_);
  d_->removeDevice(info);
}

bool HalvioClient::requestDeviceInfo(DeviceInfo& info, bool onLocalNetwork, std::string* failure,
                                     std::string* notFound, const Waiting& waiting) {
  _impl::RequestCount count(*d_);
  return d_->requestDeviceInfo(info, onLocalNetwork, failure, notFound, waiting);
}

std::string HalvioClient::getSharePath(const DeviceInfo& info, const std::string& share) {
  _impl::RequestCount count(*d_);
  return d_->getSharePath(info, share);
}

std::string HalvioClient::uploadUrl(const DeviceInfo& info, std::string* token) {
  _impl::RequestCount count(*d_);
  return d_->uploadUrl(info, token);
}

std::string HalvioClient::createWebLink(const DeviceInfo& info, std::int32_t visits, std::int64_t expiry,
                                        const std::string& password, bool notify, const std::string& path) {
  // The returned string is complete before the count is released.
  _impl::RequestCount count(*d_);
  return d_->createWebLink(info, visits, expiry, password, notify, path);
}
