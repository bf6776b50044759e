#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "cloud/cloud_settings.h"
#include "cloud/device_info.h"
#include "cloud/errors.h"

// Client of the cloud account service: sign-in and sign-out, the account's
// device list, device records through the management relay, sessions, web
// links, upload and direct device addresses.
//
// Synchronous: every operation runs and blocks on the caller's thread; any
// number of threads may call at once. The session cookie and the stored
// credentials are guarded by one lock inside the client (held only to copy
// them, never during a network exchange); the connection state and the cancel
// flag are atomic. After logout() every request throws operation_cancelled
// before anything is sent, until the next login(). Only an https base address
// is used: with any other, every request throws std::runtime_error before
// anything is sent (login() gives false). Failures are the HTTP client's
// errors, znl_error and operation_cancelled, all std::runtime_error.
// The destructor waits until no request is in flight.
class HalvioClient {
 public:
  enum ConnectionState : std::int32_t { Disconnected = 0, Connecting = 1, Connected = 2, Disconnecting = 3 };

  explicit HalvioClient(const CloudSettings& settings = CloudSettings());
  ~HalvioClient();
  HalvioClient(const HalvioClient&) = delete;
  HalvioClient& operator=(const HalvioClient&) = delete;

  // Signs in; true when the service answered 200 or 302. Never throws a
  // runtime error: refusal, transport failures and cancellation give false and
  // keep the credentials of the previous sign-in. State 1, then 2 or 0.
  bool login(const std::string& user, const std::string& password);
  // Why the last login() gave false: the transport or TLS error, or the
  // service's refusal with its HTTP status; empty after a successful one.
  std::string lastLoginError() const;
  // The HTTP status with which the service refused the last login(); 0 when
  // it did not answer one (no connection, TLS failure, a reply that is not
  // HTTP, cancellation) or the sign-in worked. Only 401 says that the user
  // name or the password is wrong.
  int lastLoginStatus() const;
  // The last login() failed because the service could not be reached: it
  // did not answer within the time limit, nothing took the connection
  // (refused, no route), or the connection ended under the request or
  // before its reply was whole (a TLS handshake cut included). Never for an
  // answer: a refusal, a certificate that is not trusted, a reply that is
  // not HTTP. False after a successful sign-in.
  bool lastLoginUnreached() const;
  // Signs out (errors ignored), clears cookie and credentials (the account
  // name stays) and cancels the client. State 3, then 0.
  void logout();
  ConnectionState connectionState() const;
  // "Basic " + base64 of "user:password" of the last successful sign-in.
  std::string authorization() const;
  std::string userName() const;
  std::string password() const;
  // The peer-network account name reported by the service.
  std::string accountName() const;

  // The account's devices in reply order; falls back to the peer networks when
  // the service answers the device list with an error. A transport or parse
  // failure throws: the result is never a partial list.
  std::vector<DeviceInfo> getDevices(bool onLocalNetwork);
  // Refreshes accountName() from the service; errors propagate.
  void requestUserName();
  // Removes the device from the account (own or a friend's); never throws a
  // runtime error.
  void removeDevice(const DeviceInfo& info);
  // Fills model, serial, firmware, online and (on the local network) the LAN
  // address through the management relay; false only without a cloud id.
  // A request that failed is logged and not thrown: the record keeps what it
  // had (the LAN address "" when the search's own requests failed); failure,
  // when given, receives the cause of the first one ("the cloud service at
  // H:P did not answer within 15 s"), else stays as it was. notFound, when
  // given, receives why none of the addresses the device lists was it
  // ("127.0.0.2: connection refused"; several joined by "; "), empty when
  // it lists none; it stays as it was when one was. waiting, when given, is
  // told what the request waits for before each part of it (the service,
  // then each address's check: localCheckWaitText), on the caller's thread.
  using Waiting = std::function<void(const std::string& what)>;
  bool requestDeviceInfo(DeviceInfo& info, bool onLocalNetwork, std::string* failure = nullptr,
                         std::string* notFound = nullptr, const Waiting& waiting = Waiting());
  // Absolute path of the share on the device; "/data/" + share when the device
  // cannot tell. Throws std::invalid_argument for a share name that is empty,
  // "." or "..", or holds '/', '\\' or NUL.
  std::string getSharePath(const DeviceInfo& info, const std::string& share);
  // Where a file for the device is uploaded: the device's own address when its
  // LAN address is known, else the service's address of a new I/O session.
  std::string uploadUrl(const DeviceInfo& info, std::string* token = nullptr);
  // Creates a web link to the file at path on the device; visits or expiry
  // (ms since 1970) of 0 or less mean no limit.
  std::string createWebLink(const DeviceInfo& info, std::int32_t visits, std::int64_t expiry,
                            const std::string& password, bool notify, const std::string& path);

  boost::signals2::signal<void(ConnectionState)> stateChanged;

  class _impl;
  // The implementation, for the cloud library's own parts and its tests.
  _impl& implementation() { return *d_; }

 private:
  std::unique_ptr<_impl> d_;
};

// RFC 4648 base64 with padding, no line breaks.
std::string base64Encode(const std::string& text);
