#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <tinyxml.h>

#include "cloud/halvio_client.h"
#include "cloud/http_client.h"

// The implementation of HalvioClient. Locks: m_mutex guards the cookie jar and
// the credential fields; m_requestsMutex with m_requestsDone counts requests in
// flight; m_state and m_cancelled are atomic. No lock is held during a network
// exchange or while stateChanged is emitted.
class HalvioClient::_impl {
 public:
  _impl(HalvioClient* owner, const CloudSettings& settings);
  // Counts one request in flight for as long as it lives; the destructor waits
  // until none is left. Held across a whole exchange, reply parsing included.
  class RequestCount {
   public:
    explicit RequestCount(_impl& client);
    ~RequestCount();
    RequestCount(const RequestCount&) = delete;
    RequestCount& operator=(const RequestCount&) = delete;

   private:
    _impl& client_;
  };

  // Waits until no request is in flight.
  ~_impl();
  void waitUntilIdle();

  // --- sign-in (sign_in.cpp)
  // Sends request (a POST with its body set) to the service's base address
  // and path (joined with one slash, serviceUrl) with the session cookies,
  // then reads status line and headers and keeps every Set-Cookie. Throws
  // std::runtime_error for a base address that is not https and
  // operation_cancelled after sign-out, both before sending; and the errors
  // of throwNamed.
  void post(http::client& request, const std::string& path);
  // After a failure of request: when a wait of its exchange ran out, throws
  // std::runtime_error "the cloud service at HOST:PORT did not answer within
  // N s" (the address as the client connected, the limit of the exchange);
  // returns otherwise. Every request has the settings' time limit for the
  // whole exchange (httpOptions).
  // who: how the peer is named (empty: the cloud service, serviceName).
  void throwIfSilent(const http::client& request, const std::string& who = std::string()) const;
  // After a failure of request: when its reply was cut off (the service
  // closed the connection inside the head, before the announced length or
  // before the last chunk), throws std::runtime_error "the cloud service at
  // HOST:PORT closed the connection before its reply was whole"; returns
  // otherwise. Called after throwIfSilent, which names a silent service first.
  void throwIfCutOff(const http::client& request, const std::string& who = std::string()) const;
  // Inside a catch block for a failure of request: throws it again named
  // after the service ("the cloud service at HOST:PORT"): silent
  // (throwIfSilent), cut off (throwIfCutOff), a request that could not be
  // sent with its cause (a TLS handshake that failed and why), or a reply
  // that is not valid HTTP with the HTTP client's words ("Invalid response
  // header", "Invalid status line", ...); a name that does not resolve or a
  // connection that fails as std::system_error (its code kept) whose text
  // begins with the peer's name ("the cloud service at H:P: connect:
  // Connection refused"). An invalid URL and a stop (operation_canceled) are
  // thrown again as they are.
  // peer names another peer than the cloud service (a device).
  [[noreturn]] void throwNamed(const http::client& request, const std::string& peer = std::string()) const;
  static std::string serviceName(const http::client& request);
  // Whether error, which ended request, says the service was not reached
  // (see HalvioClient::lastLoginUnreached).
  static bool notReached(const http::client& request, const std::runtime_error& error);
  // The same from the settings' base address (before or without a request).
  std::string serviceName() const;
  // The name=value pairs of the reply's valid Set-Cookie fields.
  static std::map<std::string, std::string> cookiesOf(const http::response& response);
  // The reply's whole body; failures as throwNamed.
  std::vector<char>& readWholeBody(http::client& request, const std::string& peer = std::string()) const;
  void checkBaseAddress() const;
  void checkCancelled() const;
  bool login(const std::string& user, const std::string& password);
  void logout();
  http::options httpOptions() const;

  // --- requests and the device list (cloud_request.cpp, device_list.cpp)
  // The head of a reply as a failure names it: its status and, for a
  // redirect, where it pointed (no redirect is followed).
  struct ReplyHead {
    int status = 0;
    std::string location;
  };
  // Posts the envelope and returns the reply's result element inside doc, or
  // null when the reply has none (also for a body that halvio::parseXml
  // refuses or TinyXML cannot read); head (optional) receives the reply's
  // status and Location.
  TiXmlElement* cloudRequest(const std::string& path, const std::string& moniker, const std::string& method,
                             const std::string& type, const std::string& body, TiXmlDocument& doc,
                             ReplyHead* head = nullptr);
  std::vector<DeviceInfo> getAllDevices(bool onLocalNetwork);
  std::vector<DeviceInfo> getNetworkDevices(bool onLocalNetwork);
  void getDeviceByName(DeviceInfo& info, bool onLocalNetwork);
  void requestUserName();
  void removeDevice(const DeviceInfo& info);

  // --- sessions and addresses (sessions.cpp, direct_url.cpp)
  std::pair<std::string, std::string> initIOSession(const std::string& cloudId);
  std::string initLocalSession(const std::string& cloudId);
  std::string createWebLink(const DeviceInfo& info, std::int32_t visits, std::int64_t expiry,
                            const std::string& password, bool notify, const std::string& path);
  std::string uploadUrl(const DeviceInfo& info, std::string* token);
  // Throws std::runtime_error before any request when the LAN address is not
  // known or empty.
  std::string directUrl(const DeviceInfo& info, const std::string& command, std::string* token);

  // --- management relay (znl_relay.cpp, share_path.cpp)
  TiXmlElement* getZnl(const std::string& cloudId, const std::string& document, TiXmlDocument& doc);
  bool requestDeviceInfo(DeviceInfo& info, bool onLocalNetwork, std::string* failure = nullptr,
                         std::string* notFound = nullptr, const HalvioClient::Waiting& waiting = {});
  void findLocalAddress(DeviceInfo& info, std::string* failure = nullptr, std::string* notFound = nullptr,
                        const HalvioClient::Waiting& waiting = {});
  std::string getSharePath(const DeviceInfo& info, const std::string& share);

  std::string userNameCopy() const;
  std::string accountNameCopy() const;

  const CloudSettings m_settings;
  std::map<std::string, std::string> m_cookie;  // session cookies: name -> value
  std::string m_userName;
  std::string m_authorization;
  std::string m_accountName;
  std::string m_password;
  std::string m_loginError;  // why the last login failed; empty after a success
  int m_loginStatus = 0;     // HTTP status of the last refusal; 0 otherwise
  bool m_loginUnreached = false;  // see HalvioClient::lastLoginUnreached
  mutable std::mutex m_mutex;
  std::atomic<std::int32_t> m_state{0};
  std::atomic<bool> m_cancelled{false};
  HalvioClient* const m_owner;
  std::mutex m_requestsMutex;
  std::condition_variable m_requestsDone;
  std::int32_t m_activeRequests = 0;

 private:
  void setState(ConnectionState state);
  void keepCookies(const http::response& response);
  std::string cookieHeader() const;
};
