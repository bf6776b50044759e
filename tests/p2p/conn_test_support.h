#pragma once

// A running session's context against the peer-network double, for the
// tests of peer connections: registered on the control channel, the session
// marked running, short waits, and a link seam that records each link that
// reaches the hello exchange and plays the rest of the data path (statuses up
// to 15 and the connected message).
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <dirent.h>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "doubles/peernet/peernet_double.h"
#include "p2p/core/p2p_conn.h"
#include "p2p/core/p2p_conn_messages.h"
#include "p2p/core/p2p_conn_open.h"
#include "p2p/core/p2p_conn_table.h"
#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_context.h"
#include "p2p/core/p2p_control.h"
#include "p2p/core/p2p_options.h"
#include "p2p/core/p2p_params.h"
#include "p2p/p2p_test_support.h"

namespace halvio::test {

// The number of threads of this process.
inline int threadCount() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
  }
  return count;
}

// One link that reached the hello exchange.
struct SeenLink {
  std::string peer;
  int sock = -1;
  int link_role = -1;
  int transport = -1;
  std::string addr;
  int port = 0;
};

class LinkRecorder {
 public:
  std::vector<SeenLink> links() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return links_;
  }
  bool waitForLinks(std::size_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return links_.size() >= n; });
  }
  std::atomic<bool> hello_ok{true};
  std::atomic<int> in_service{0};

  void install(p2p_context* context) {
    context->link_ops.owner = this;
    context->link_ops.hello = [](p2pconn* record, int sock, int role, int transport, const char* addr, int port,
                                 void* owner) {
      auto* self = static_cast<LinkRecorder*>(owner);
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->links_.push_back({record->peer, sock, role, transport, addr, port});
      }
      self->changed_.notify_all();
      return self->hello_ok.load();
    };
    context->link_ops.in_service = [](p2pconn* record, void* owner) {
      auto* self = static_cast<LinkRecorder*>(owner);
      ++self->in_service;
      for (int status = 12; status <= 15; ++status) p2pconn_set_status(record, status);
      p2pconn_send_connected(record);
      while (!p2pconn_failed(record) && !record->context->stopping)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      --self->in_service;
    };
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<SeenLink> links_;
};

class ConnFixture : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPeer = "dev1";

  void SetUp() override {
    // These contexts are built on no layers (a test adds its own): a table an
    // earlier test of the process left installed would be freed under it.
    EXPECT_EQ(nullptr, p2p_layers()) << "an earlier test left the stack's layers installed";
    p2p_set_layers(nullptr);
    context_ = p2p_new();
    p2p_init(context_);
    p2p_timings& t = p2p_timing();
    t.request_timeout_ms = 1500;
    t.reregister_pause_ms = 100;
    t.poll_step_ms = 10;
    t.ready_step_ms = 10;
    t.accept_ready_ms = 400;
    t.connect_ready_ms = 1500;
    t.reverse_wait_ms = 200;
    t.busy_min_ms = 10;
    t.busy_step_ms = 10;
    t.hello_timeout_ms = 300;
    p2p_set_param_str("peer_host", "127.0.0.1");
    p2p_set_param_int("peer_port", server_.port());
    context_->server_addr = "127.0.0.1";
    server_.addUser(kUser, sha1Hex("secret"));
    ASSERT_EQ(0, p2p_set_credentials(context_, kUser, "secret"));
    ASSERT_EQ(0, p2p_register(context_, false, P2P_CONTROL_CHANNEL));
    p2p_set_ctx_param_int(context_, "reuse_connection_method", 0);
    context_->state = 2;
    links_.install(context_);
  }

  void TearDown() override {
    context_->state = 5;
    p2pconn_stop_all(context_);
    p2p_close_channel(context_, P2P_CONTROL_CHANNEL);
    p2p_destroy(context_);
    delete context_;
    p2p_params_defaults();
    p2p_timings& t = p2p_timing();
    t.request_timeout_ms = 3000;
    t.reregister_pause_ms = 2000;
    t.hello_timeout_ms = 3000;
    t.reverse_wait_ms = 11000;
    p2p_timing_restore();
  }

  // A server line for this user about the peer.
  std::string line(const std::string& fields) const {
    return std::string("username=") + kUser + "&peer=" + kPeer + "&" + fields;
  }
  int dispatch(const std::string& fields) { return p2p_dispatch_command(context_, line(fields) + "\n"); }

  std::future<int> openAsync(int family, p2p_conn_info* info = nullptr) {
    return std::async(std::launch::async,
                      [this, family, info] { return p2p_open(context_, kPeer, "app", family, nullptr, nullptr, info); });
  }

  // The connect requests (command 2) the double received, in order.
  std::vector<PeernetRequest> requests(int command) const {
    std::vector<PeernetRequest> out;
    for (const PeernetRequest& request : server_.requests())
      if (request.command() == command) out.push_back(request);
    return out;
  }
  static std::string field(const PeernetRequest& request, const char* key) {
    auto found = request.fields.find(key);
    return found == request.fields.end() ? std::string("(none)") : found->second;
  }

  // The record's status (-1 without a record).
  int statusOf(const char* peer = kPeer) {
    p2pconn* record = p2pconn_find_lock(context_, peer, false, 1);
    if (record == nullptr) return -1;
    int status;
    {
      std::lock_guard<std::recursive_mutex> lock(record->status_lock);
      status = record->status;
    }
    p2pconn_unlock(record, 1);
    return status;
  }
  bool waitForStatus(int status, int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
      if (statusOf() >= status) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  PeernetControlDouble server_;
  p2p_context* context_ = nullptr;
  LinkRecorder links_;
};

}  // namespace halvio::test
