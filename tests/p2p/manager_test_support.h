#pragma once

// The peer-to-peer manager against the peer-network doubles on loopback: the
// control server (with its scripted devices), the event server, the
// notification server and the directory web service over TLS. Every signal
// the manager emits is recorded in order.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "doubles/cloud/test_pki.h"
#include "doubles/peernet/directory/directory_double.h"
#include "doubles/peernet/peernet_double.h"
#include "p2p/conn_test_support.h"
#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_params.h"
#include "p2p/core/p2p_session.h"
#include "p2p/core/peerconn.h"
#include "p2p/directory/pnws.h"
#include "p2p/manager/p2p_manager_impl.h"
#include "p2p/p2p_test_support.h"
#include "p2p/util/p2p_log.h"

namespace halvio::test {

// Every signal of a manager, as text, in emission order.
class SignalLog {
 public:
  void attach(P2PManager& manager) {
    manager.loginStarted.connect([this](const char* user) { add("loginStarted " + std::string(user)); });
    manager.loginFinished.connect([this](int code) { add("loginFinished " + std::to_string(code)); });
    manager.logoutStarted.connect([this] { add("logoutStarted"); });
    manager.logoutFinished.connect([this](int code) { add("logoutFinished " + std::to_string(code)); });
    manager.peerDisconnected.connect([this](const char* peer) { add("peerDisconnected " + std::string(peer)); });
    manager.sessionStopped.connect([this] { add("sessionStopped"); });
    manager.peerConnecting.connect([this](const char* peer) { add("peerConnecting " + std::string(peer)); });
    manager.peerConnected.connect(
        [this](const char* peer, bool ok) { add("peerConnected " + std::string(peer) + (ok ? " 1" : " 0")); });
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(entries_);
    return out;
  }
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  int count(const std::string& entry) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& e : entries_) n += e == entry;
    return n;
  }

 private:
  void add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

class ManagerBed : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "secret";
  static constexpr const char* kIdentifier = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

  static void SetUpTestSuite() {
    char pattern[] = "/tmp/halvio-manager-XXXXXX";
    dir_ = mkdtemp(pattern);
    ca_ = new TestCa(dir_, "manager-test");
    certificate_ = new TestCertificate(ca_->issue("localhost", {"DNS:localhost", "IP:127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    delete certificate_;
    delete ca_;
    std::filesystem::remove_all(dir_);
  }

  void SetUp() override {
    p2p_timings& t = p2p_timing();
    t.request_timeout_ms = 1500;
    t.reregister_pause_ms = 100;
    t.poll_step_ms = 10;
    t.ready_step_ms = 10;
    t.rs_pause_ms = 50;
    t.rs_pause_pending_ms = 20;
    t.alive_tick_ms = 50;
    t.ev_login_wait_ms = 1000;
    t.busy_min_ms = 10;
    t.busy_step_ms = 10;
    t.hello_timeout_ms = 300;
    t.accept_ready_ms = 3000;
    t.connect_ready_ms = 3000;
    t.reverse_wait_ms = 200;
    // A control channel idle this long is closed, and a stop then sends no
    // unregister: a login or cycle slowed by a loaded machine must not cross it.
    t.idle_close_ms = 600000;
    // Answers must come within it on a loaded machine too (the whole
    // exchange, a TLS handshake against a large CA bundle included); tests of
    // a silent directory set their own.
    pnws_options options;
    options.timeout_ms = 10000;
    pnws_set_options(options);
    directory_ = std::make_unique<DirectoryDouble>(*certificate_, kUser, sha1Hex(kPassword));
    control_.addUser(node(), sha1Hex(kPassword));
    control_.setLineNotifier([this](const std::string&) { events_.sendEvents(); });
  }

  void TearDown() override {
    manager_.reset();
    // The manager installs the stack's layers for every context made after
    // it (process-wide): put back what was there for the suites that follow.
    p2p_set_layers(layers_before_);
    directory_.reset();
    peerconn_stop(peerconn_stop_mode::disconnect_members);
    peerconn_stop(peerconn_stop_mode::close_sessions);
    peerconn_cleanup();
    p2p_params_defaults();
    pnws_set_options(pnws_options{});
    p2p_timing_restore();
    p2p_timings& t = p2p_timing();
    t.request_timeout_ms = 3000;
    t.reregister_pause_ms = 2000;
    t.hello_timeout_ms = 3000;
    t.reverse_wait_ms = 11000;
    t.rs_pause_ms = 1000;
    t.rs_pause_pending_ms = 500;
    t.alive_tick_ms = 500;
    t.ev_login_wait_ms = 3000;
    t.idle_close_ms = 10000;
  }

  static std::string node(const std::string& user = kUser) { return "_SUB_" + user + "_" + kIdentifier; }

  P2PManagerSettings settings() const {
    P2PManagerSettings s;
    s.control_host = "127.0.0.1";
    s.control_port = control_.port();
    s.event_host = "127.0.0.1";
    s.event_port = events_.port();
    s.notification_host = "127.0.0.1";
    s.notification_port = notify_.port();
    s.directory_address = directory_->address();
    s.registration_address = "https://localhost/peernetwork/services/MirelNetsRegWebServiceV2";
    s.directory_ca_file = ca_->caFile();
    s.device_identifier = [] { return std::string(kIdentifier); };
    return s;
  }

  // Makes the manager (with these settings) and records its signals.
  P2PManagerImpl& make(const P2PManagerSettings& s) {
    manager_ = std::make_unique<P2PManagerImpl>(s);
    signals_.attach(*manager_);
    links_.install(manager_->context());
    return *manager_;
  }
  P2PManagerImpl& make() { return make(settings()); }

  // Signs in with the default credentials; true on 0.
  bool signIn() {
    manager_->login(kUser, kPassword);
    return manager_->state() == P2PManager::LoggedIn;
  }

  int commandCount(int command) const {
    int n = 0;
    for (int c : control_.commands()) n += c == command;
    return n;
  }
  std::vector<DirectoryRequest> directoryRequests(const std::string& operation) const {
    std::vector<DirectoryRequest> out;
    for (const DirectoryRequest& r : directory_->requests())
      if (r.operation == operation) out.push_back(r);
    return out;
  }

  static inline std::string dir_;
  static inline TestCa* ca_ = nullptr;
  const p2p_layer_ops* layers_before_ = p2p_layers();
  static inline TestCertificate* certificate_ = nullptr;

  PeernetControlDouble control_;
  PeernetLineDouble events_;
  PeernetLineDouble notify_{PeernetLineNumbers{61, 62, 63, 64, "notification"}};
  std::unique_ptr<DirectoryDouble> directory_;
  SignalLog signals_;
  LinkRecorder links_;
  std::unique_ptr<P2PManagerImpl> manager_;
};

}  // namespace halvio::test
