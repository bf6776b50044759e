#pragma once

#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <boost/filesystem.hpp>

#include "cloud/cloud_settings.h"
#include "doubles/cloud/cloud_service_double.h"
#include "doubles/cloud/test_pki.h"
#include "doubles/support/loopback_server.h"
#include "peers/temp_dir.h"
#include "support/host_names.h"

namespace halvio::test {

// A CA and a server certificate for the cloud's host name and 127.0.0.1,
// and the cloud double over TLS with them; settings() points a client at it
// by that name (support/host_names.h) with the product's time limit.
struct CloudBed {
  TempDir dir{"halvio-cloud"};
  TestCa ca{dir.path()};
  TestCertificate cert = ca.issue("cloud", cloudCertificateNames("127.0.0.1"));
  std::unique_ptr<CloudServiceDouble> service;

  CloudBed() {
    CloudServiceDouble::Options options;
    options.certFile = cert.certFile;
    options.keyFile = cert.keyFile;
    service.reset(new CloudServiceDouble(options));
  }

  // "HOST:PORT" of the service as causes name it.
  std::string hostPort() const { return settings().baseUrl.substr(std::string("https://").size()); }

  CloudSettings settings() const {
    CloudSettings s;
    s.baseUrl = cloudBaseUrl("127.0.0.1", service->port());
    s.caFile = ca.caFile();
    // The product's own limit: these exchanges must succeed, and a short
    // limit here would race a TLS handshake on a loaded machine. Tests of
    // silence set their own.
    s.timeout = std::chrono::seconds(15);
    return s;
  }
};

// The account's one device, "Home NAS" (user name nas_1, id 1), at an
// address nothing here reaches: a run of halvio-core on the cellular network
// ends at its connect step at the latest.
inline void addUnreachableHomeNas(CloudServiceDouble& service) {
  CloudDevice device;
  device.username = "nas_1";
  device.alias = "Home NAS";
  device.id = "1";
  service.addDevice(device);
}

// A service on 127.0.0.1 that accepts every connection and never answers:
// nothing is read or written until it is destroyed.
struct SilentService {
  std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(server.port()); }
  // True once a client has connected, false when none has within limit.
  bool waitForConnection(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return connected.wait_for(lock, limit, [this] { return connections > 0; });
  }

  std::mutex mutex;
  std::condition_variable connected;
  int connections = 0;
  // Last: made after what its connections use, and gone (its workers joined)
  // before it.
  LoopbackServer server{"silent service", [this](int) {
                          {
                            std::lock_guard<std::mutex> lock(mutex);
                            ++connections;
                          }
                          connected.notify_all();
                          pollfd stop{server.wakeFd(), POLLIN, 0};
                          while (!server.stopping()) ::poll(&stop, 1, -1);
                        }};
};

// levels nested "<x>" elements, closed again.
inline std::string nestedElements(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += "<x>";
  for (std::size_t i = 0; i < levels; ++i) text += "</x>";
  return text;
}

}  // namespace halvio::test
