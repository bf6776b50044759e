/*
 * Lets a test drive a complete session inside one process and check what its owner was told. The
 * fixture registers a user with the control double, points the global parameters at both doubles'
 * ports and swaps the context's link hooks for a seam, so links need no real peer. Starting the
 * session passes the same recorder to the application and adapter tables, which merges their
 * callbacks into one ordered list of texts that tests wait on or compare. Timings and parameters
 * are process-wide, so they are put back after each test.
 */
#pragma once

// A whole session against the peer-network double: the control server and
// the event server of the double on loopback, a context built on the real
// adapter (the process's user-space stack) and the real packet router, short
// waits, and an owner that records every callback in the order it came.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "doubles/peernet/peernet_double.h"
#include "p2p/adapter/p2p_adapter.h"
#include "p2p/conn_test_support.h"
#include "p2p/util/p2p_time.h"
#include "p2p/core/p2p_conn.h"
#include "p2p/core/p2p_conn_messages.h"
#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_context.h"
#include "p2p/core/p2p_layers.h"
#include "p2p/core/p2p_options.h"
#include "p2p/core/p2p_params.h"
#include "p2p/core/p2p_session.h"
#include "p2p/p2p_test_support.h"
#include "p2p/util/p2p_log.h"

namespace halvio::test {

// The session owner: each callback becomes one text, in arrival order.
class SessionOwner {
 public:
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  bool has(const std::string& call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& seen : calls_)
      if (seen == call) return true;
    return false;
  }
  // Searches the whole history, so a call that arrived before the wait also counts. To wait for a
  // second occurrence of the same text, call clear() first, or the old entry satisfies it at once.
  // Returns false on timeout.
  bool waitFor(const std::string& call, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs with mutex_ already held, so it scans the list itself: calling has() here
    // would lock the same non-recursive mutex twice.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (const std::string& seen : calls_)
        if (seen == call) return true;
      return false;
    });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  // The lock is released before the notify so that a woken waiter can take it at once. All waiters
  // are woken because each may be waiting for a different text.
  void add(std::string call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(std::move(call));
    }
    changed_.notify_all();
  }

  // The pointer must have been a SessionOwner* when it became void*, as &owner_ is in start(); the
  // cast back checks nothing.
  static SessionOwner* of(void* owner) { return static_cast<SessionOwner*>(owner); }

  // The tables handed to p2p_start.
  static const p2p_app_ops* appOps() {
    // Built once on first use and kept until the process ends, so the pointer stays valid for any
    // session. The lambdas capture nothing, which lets them convert to plain function pointers;
    // their state comes in through owner.
    static const p2p_app_ops ops = [] {
      p2p_app_ops table;
      // Only the peer and the spec are recorded, for example "incoming_open dev9 77#0#0#0". Both
      // must be non-null to be joined into a string.
      table.on_incoming_open = [](const char* peer, const char* spec, int, const char*, p2p_context*, void* owner) {
        of(owner)->add(std::string("incoming_open ") + peer + " " + spec);
      };
      table.on_peer_closing = [](const char* peer, const char* connection, int origin, p2p_context*, void* owner) {
        of(owner)->add(std::string("peer_closing ") + peer + " " + connection + " " + std::to_string(origin));
      };
      table.on_peer_closed = [](const char* peer, const char* connection, int origin, p2p_context*, void* owner) {
        of(owner)->add(std::string("peer_closed ") + peer + " " + connection + " " + std::to_string(origin));
      };
      table.on_server_disconnected = [](p2p_context*, void* owner) { of(owner)->add("server_disconnected"); };
      table.on_server_connected = [](p2p_context*, void* owner) { of(owner)->add("server_connected"); };
      table.on_stopping = [](int reason, p2p_context*, void* owner) {
        of(owner)->add("stopping " + std::to_string(reason));
      };
      table.on_stopped = [](p2p_context*, void* owner) { of(owner)->add("stopped"); };
      table.on_register_error = [](const char* text, void* owner) {
        of(owner)->add(std::string("register_error ") + text);
      };
      return table;
    }();
    return &ops;
  }
  static const p2p_adapter_ops* adapterOps() {
    // Filled by position, so the entries must stay in the order of the struct's fields.
    static const p2p_adapter_ops ops = {
        [](p2p_adapter*, void* owner) { of(owner)->add("adapter_opened"); },
        [](const char* address, const char* mask, const char* gateway, int mtu, p2p_adapter*, void* owner) {
          // The brackets keep an empty gateway visible as "[]" in the recorded text.
          of(owner)->add(std::string("adapter_configured ") + address + " " + mask + " [" + gateway + "] " +
                         std::to_string(mtu));
          return 0;
        },
        [](p2p_adapter*, void* owner) { of(owner)->add("adapter_closed"); },
    };
    return &ops;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;
};

// Every message of the core's log at or above a level, kept for a test.
class SessionLog {
 public:
  explicit SessionLog(int level) {
    set_debug("debug", level);
    // The sink captures this and may run on the session's threads, hence the lock around lines_.
    previous_ = log_set_sink([this](int, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(text);
    });
  }
  // Puts the earlier sink back before lines_ and mutex_ are destroyed. Nested logs must end in
  // reverse order, since each reinstates the sink it found.
  ~SessionLog() {
    log_set_sink(previous_);
    set_debug("debug", 5);
  }
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;
  // The messages that begin with prefix, in order.
  std::vector<std::string> starting(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    // A line shorter than the prefix simply compares unequal, and an empty prefix matches every
    // line. Trailing newlines are kept, as in "Recvd command = 7\n".
    for (const std::string& line : lines_)
      if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  p2p_log_sink previous_;
};

// The timing values the session tests shrink, restored at the end.
struct SessionTimings {
  SessionTimings() {
    p2p_timings& t = p2p_timing();
    t.request_timeout_ms = 1500;
    t.reregister_pause_ms = 50;
    t.poll_step_ms = 10;
    t.rs_pause_ms = 50;
    t.rs_pause_pending_ms = 20;
    t.alive_tick_ms = 20;
    t.ready_step_ms = 10;
    t.accept_ready_ms = 3000;
    t.connect_ready_ms = 3000;
    t.reverse_wait_ms = 200;
    t.hello_timeout_ms = 300;
    t.ev_login_wait_ms = 1000;
  }
  ~SessionTimings() {
    p2p_timings& t = p2p_timing();
    t.request_timeout_ms = 3000;
    t.reregister_pause_ms = 2000;
    t.rs_pause_ms = 1000;
    t.rs_pause_pending_ms = 500;
    t.alive_tick_ms = 500;
    // The constructor leaves the idle values alone, but a derived fixture may shrink them, for
    // example to 3 units of 100 ms for a 300 ms limit, so they are reset here too.
    t.idle_unit_ms = 15000;
    t.idle_units = 3;
    t.reverse_wait_ms = 11000;
    t.hello_timeout_ms = 3000;
    t.ev_login_wait_ms = 3000;
    p2p_timing_restore();
  }
};

// A link seam standing in for the data path: the hello succeeds and the link
// is brought into service up to the connected phase; while keepReceiving is
// set the link counts as receiving (its idle time goes back to 0).
class ServiceSeam {
 public:
  std::atomic<bool> keepReceiving{false};
  // Links currently inside the in_service hook; it falls back to 0 once their threads have left
  // the loop.
  std::atomic<int> inService{0};

  // The context keeps a pointer to this seam, so the seam must outlive the links.
  void install(p2p_context* context) {
    context->link_ops.owner = this;
    context->link_ops.hello = [](p2pconn*, int, int, int, const char*, int, void*) { return true; };
    // Blocks the calling thread for as long as the link is in service; returning ends the service.
    context->link_ops.in_service = [](p2pconn* record, void* owner) {
      auto* self = static_cast<ServiceSeam*>(owner);
      ++self->inService;
      for (int status = 12; status <= 16; ++status) p2pconn_set_status(record, status);
      p2pconn_send_connected(record);
      // Checked about every 5 ms, so a failed link or a stopping context is noticed quickly and a
      // stop is not held up.
      while (!p2pconn_failed(record) && !record->context->stopping) {
        if (self->keepReceiving) record->last_recv_ms = mono_ms();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      --self->inService;
    };
  }
};

// Derived fixtures that override SetUp must call this one first, because it creates the context
// and fills in the parameters.
class SessionFixture : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "secret";
  static constexpr const char* kTunnelIp = "5.6.7.8";

  void SetUp() override {
    // The double is given the SHA-1 hex of the password, while start() passes the plain text.
    server_.addUser(kUser, sha1Hex(kPassword));
    server_.setTunnelAddress(kTunnelIp, "255.0.0.0");
    server_.setLineNotifier([this](const std::string&) { events_.sendEvents(); });
    p2p_install_layers();
    context_ = p2p_new();
    ASSERT_EQ(0, p2p_init(context_));  // restores the default parameters: set ours after it
    p2p_set_param_str("peer_host", "127.0.0.1");
    p2p_set_param_int("peer_port", server_.port());
    p2p_set_param_str("event_host", "127.0.0.1");
    p2p_set_param_int("event_port", events_.port());
    // A fatal failure here skips the test body, yet TearDown still runs.
    ASSERT_NE(nullptr, context_->adapter);
    ASSERT_NE(nullptr, context_->router);
    p2p_set_ctx_param_int(context_, "reuse_connection_method", 0);
    seam_.install(context_);
  }

  // The stop comes first so that the session ends before its context is destroyed and freed. It
  // may be the second stop, as some tests stop the session themselves.
  void TearDown() override {
    p2p_stop(context_);
    p2p_destroy(context_);
    delete context_;
    p2p_set_layers(nullptr);
    p2p_params_defaults();
  }

  int start() {
    return p2p_start(context_, kUser, kPassword, SessionOwner::appOps(), &owner_, SessionOwner::adapterOps(),
                     &owner_);
  }
  std::string myIp() {
    // 16 bytes hold the longest dotted IPv4 address, 15 characters and the terminator. A result of
    // "unset" would mean the call reported success without writing an address.
    char ip[16] = "unset";
    return p2p_get_my_ip(context_, ip, sizeof ip) == 0 ? std::string(ip) : std::string("none");
  }
  bool adapterUp() { return p2p_adapter_is_up(static_cast<p2p_adapter*>(context_->adapter)); }
  // Tests take this number first and then look for growth, such as one more poll than before.
  int count(int command) const {
    int n = 0;
    for (int seen : server_.commands()) n += seen == command ? 1 : 0;
    return n;
  }
  // The context is back where it was before the start.
  void expectIdle() {
    // After a stop begun by the server, "stopped" can reach the owner before the state is idle, so
    // wait for the idle state before calling this.
    EXPECT_EQ(P2P_STATE_IDLE, context_->state.load());
    EXPECT_EQ(-1, context_->start_stage.load());
    EXPECT_EQ("none", myIp());
    EXPECT_FALSE(adapterUp());
    EXPECT_EQ(-1, context_->control_fd.load());
    EXPECT_EQ(-1, context_->event_fd.load());
    EXPECT_EQ(-1, context_->forward_fd.load());
    EXPECT_EQ("", p2p_param_tunnel_address());
  }

  // Members are destroyed in reverse order, so the timings, declared first, are restored only
  // after the doubles are gone.
  SessionTimings timings_;
  PeernetLineDouble events_;  // before the server, whose notifier calls it
  PeernetControlDouble server_;
  SessionOwner owner_;
  ServiceSeam seam_;
  // Freed by TearDown, not by a destructor.
  p2p_context* context_ = nullptr;
};

}  // namespace halvio::test
