#pragma once

// A signed-in Model in front of a simulated account: the cloud account
// service double (TLS, test CA), one device "dev-a" whose HTTP side answers on
// 127.0.0.2 (port 10000 names its serial), and a scripted peer-to-peer
// manager. The device's SMB and media servers are the test's own.
//
// Members are destroyed in reverse order: the Model (TestHome) goes before the
// peer-to-peer manager it points at, and before the doubles it talks to.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "doubles/cloud/cloud_service_double.h"
#include "doubles/cloud/test_pki.h"
#include "doubles/device_http/device_http_double.h"
#include "fakes/fake_p2p_manager.h"
#include "fakes/test_home.h"
#include "cloud/cloud_settings.h"
#include "model/device.h"
#include "model/media_server_client.h"
#include "model/model.h"
#include "p2p/core/p2p_conn_info.h"
#include "peers/silent_port.h"
#include "peers/smbd_server.h"
#include "peers/temp_dir.h"
#include "support/host_names.h"

namespace halvio::test {

// Polls until done() or the limit; true when done() held.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The fake manager with scripted peer connections: a reachable peer gets a
// tunnel connection reported with routeKind; a connection already open is
// only counted again and its record is not filled (as the real manager does).
class ScriptedP2PManager : public FakeP2PManager {
 public:
  bool connectPeer(const char* peer, p2p_conn_info* info) override {
    std::lock_guard<std::mutex> lock(m_peerMutex);
    ++m_connectCalls;
    if (!m_reachable) return false;
    if (m_open.insert(peer ? peer : "").second && info) info->method = m_routeKind;
    return true;
  }
  bool isPeerConnected(const char* peer) override {
    std::lock_guard<std::mutex> lock(m_peerMutex);
    return m_open.count(peer ? peer : "") != 0;
  }
  void disconnectPeer(const char* peer) override {
    std::lock_guard<std::mutex> lock(m_peerMutex);
    m_open.erase(peer ? peer : "");
    ++m_disconnectCalls;
  }
  std::string peerAddress(const char* peer) override {
    std::lock_guard<std::mutex> lock(m_peerMutex);
    return m_open.count(peer ? peer : "") ? m_address : std::string();
  }

  void script(bool reachable, std::int32_t routeKind, const std::string& address = "5.0.0.7") {
    std::lock_guard<std::mutex> lock(m_peerMutex);
    m_reachable = reachable;
    m_routeKind = routeKind;
    m_address = address;
  }
  int connectCalls() {
    std::lock_guard<std::mutex> lock(m_peerMutex);
    return m_connectCalls;
  }
  int disconnectCalls() {
    std::lock_guard<std::mutex> lock(m_peerMutex);
    return m_disconnectCalls;
  }

 private:
  std::mutex m_peerMutex;
  bool m_reachable = false;
  std::int32_t m_routeKind = 0;
  std::string m_address = "5.0.0.7";
  std::set<std::string> m_open;
  int m_connectCalls = 0;
  int m_disconnectCalls = 0;
};

// The media server's exchange limit while it lives, for the clients made
// meanwhile (a device makes its client at its first connect); the default
// 15 s again afterwards.
class MediaExchangeLimit {
 public:
  explicit MediaExchangeLimit(std::chrono::seconds limit) { MediaServerClient::setExchangeLimit(limit); }
  ~MediaExchangeLimit() { MediaServerClient::setExchangeLimit(std::chrono::seconds(15)); }
  MediaExchangeLimit(const MediaExchangeLimit&) = delete;
  MediaExchangeLimit& operator=(const MediaExchangeLimit&) = delete;
};

class OnlineDeviceBed {
 public:
  static constexpr const char* kDeviceId = "dev-a";
  static constexpr const char* kDeviceAddress = "127.0.0.2";
  static constexpr const char* kSmbUser = "nasuser";
  static constexpr const char* kPassword = "secret";  // the account's; the device's SMB password too

  // lanLinks: whether the device's management daemon lists its LAN address
  // (127.0.0.2) through the relay; without it the device is only reachable
  // through the tunnel.
  // The options of a real smbd for the device: its address, its SMB account
  // and the one share given.
  static SmbdOptions smbdOptions(SmbdShare share) {
    SmbdOptions options;
    options.address = kDeviceAddress;
    options.user = kSmbUser;
    options.password = kPassword;
    options.share = std::move(share);
    return options;
  }

  explicit OnlineDeviceBed(bool lanLinks = true) {
    CloudServiceDouble::Options options;
    options.certFile = m_cert.certFile;
    options.keyFile = m_cert.keyFile;
    options.user = "alice";
    options.password = kPassword;
    m_cloud.reset(new CloudServiceDouble(options));
    m_cloudPort = m_cloud->port();
    m_cloudUrl = cloudBaseUrl("127.0.0.1", m_cloudPort);

    CloudDevice device;
    device.username = kDeviceId;
    device.alias = "Home NAS";
    device.model = "NX200";
    device.id = "c1";
    device.serial = "SN0001";
    device.smbUsername = kSmbUser;
    device.withSmbUsername = true;
    device.owner = "alice";
    if (lanLinks) device.links = {{kDeviceAddress, "up"}};
    m_cloud->addDevice(device);

    DeviceHttpDouble::Options http;
    http.address = kDeviceAddress;
    http.serial = "SN0001";
    http.management = false;
    http.tokens = m_cloud->tokenRegistry();
    m_deviceHttp.reset(new DeviceHttpDouble(http));
  }

  // Points the Model at the double, starts its network side on Wi-Fi and
  // signs in; returns once the device is usable (disconnected) or the limit
  // passed.
  Model* signIn() {
    CloudSettings settings;
    settings.baseUrl = m_cloudUrl;
    settings.caFile = m_ca.caFile();
    settings.timeout = std::chrono::milliseconds(3000);
    Model::setCloudSettings(settings);
    Model::setP2PManagerFactory([this]() -> P2PManager* { return &p2p; });
    Model* model = Model::instance();
    model->start(Model::ConnectionWiFi);
    model->login("alice", kPassword);
    boost::shared_ptr<Device> device = model->findDevice(kDeviceId);
    if (device) waitUntil([&] { return device->state() == Device::Disconnected; });
    return model;
  }

  ~OnlineDeviceBed() { Model::setP2PManagerFactory({}); }

  CloudServiceDouble& cloud() { return *m_cloud; }
  // Ends the cloud service double: its port is closed from then on (cloud()
  // must not be used any more).
  void stopCloud() { m_cloud.reset(); }
  // Ends it and drops every SYN to its port from then on.
  void dropCloudPort() {
    m_cloud.reset();
    m_silence = std::make_unique<SilentPort>("127.0.0.1", m_cloudPort);
  }
  // Its host name resolves no more, and no name server is reachable (only
  // where the service is reached by its name); showCloudName undoes it.
  void hideCloudName() { removeHost(kCloudHostName); }
  void showCloudName() { setHostAddress(kCloudHostName, "127.0.0.1"); }
  std::uint16_t cloudPort() const { return m_cloudPort; }
  // "cloud.halvio.test:PORT" (or "127.0.0.1:PORT"): the service as causes
  // name it.
  std::string cloudHostPort() const { return m_cloudUrl.substr(std::string("https://").size()); }
  // Ends the device's HTTP side: nothing answers on its port 10000 (nor 80).
  void stopDeviceHttp() { m_deviceHttp.reset(); }

  ScriptedP2PManager p2p;  // outlives the Model

 private:
  TempDir m_dir{"h10bed"};
  TestCa m_ca{m_dir.path()};
  TestCertificate m_cert = m_ca.issue("cloud", cloudCertificateNames("127.0.0.1"));
  std::unique_ptr<CloudServiceDouble> m_cloud;
  std::uint16_t m_cloudPort = 0;
  std::string m_cloudUrl;
  std::unique_ptr<SilentPort> m_silence;
  std::unique_ptr<DeviceHttpDouble> m_deviceHttp;

 public:
  TestHome home;  // the Model goes first
};

}  // namespace halvio::test
