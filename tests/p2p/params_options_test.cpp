// Parameters, per-context options and the context's construction: each name
// changes exactly what it stands for.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_context.h"
#include "p2p/core/p2p_evclient.h"
#include "p2p/core/p2p_options.h"
#include "p2p/core/p2p_params.h"
#include "p2p/util/p2p_log.h"
#include "p2p/util/proxy.h"
#include "p2p/p2p_test_support.h"

using halvio::test::LogCapture;

namespace {

// Checks that the parameter and option setters change what they should, and that a context's parts
// are built once and released once. The fixture installs a layer table whose callbacks count into
// g_layers, then builds a context; the tests set names and compare whole option snapshots, so a
// stray write to a neighbouring field shows up too. Parameters, proxy settings, layers and log
// level are process-wide, so what one test sets has to be put back before the next one runs.
struct LayerCounts {
  int adapters = 0, adapters_freed = 0, routers = 0, routers_freed = 0;
  std::vector<int> rule_modes;
};
// The callbacks in kTestLayers capture nothing, so they report through this global. It has to be
// reset before a context is built, or counts from an earlier test would add up.
LayerCounts g_layers;
// The addresses of these two serve as non-null handles for the adapter and the router; the numbers
// in them are not read here.
int g_adapter_token = 1;
int g_router_token = 2;

// Filled by position, so the order must follow the fields of p2p_layer_ops: create and free the
// adapter, a call that just returns 0, create and free the router, then the rule mode.
const p2p_layer_ops kTestLayers = {
    [](p2p_context*) -> void* { ++g_layers.adapters; return &g_adapter_token; },
    [](void*) { ++g_layers.adapters_freed; },
    [](void*, const char*, const char*) { return 0; },
    [](p2p_context*) -> void* { ++g_layers.routers; return &g_router_token; },
    [](void*) { ++g_layers.routers_freed; },
    [](void*, int on) { g_layers.rule_modes.push_back(on); },
};

// A snapshot of every option, to see that one name changes one field.
std::vector<long> snapshot(const p2p_options& o) {
  // The order is a contract: Case::index and the literal lists in OptionsTable count positions
  // from 0, so a field added in the middle shifts them. The last entry, 15, is the process-wide
  // data-check time, included because "connection_data_num" changes it along with field 9.
  return {o.rescan_devices,         o.encryption,          o.arp_set,
          o.reuse_connection_method, o.num_connection_tries, o.connection_reverse,
          o.num_firewalls,          o.forward_port,        o.connection_check_data,
          o.connection_data_num,    o.pref_lan_conn_method, o.connection_method_type,
          o.report_as_lan_conn_method, o.peer_route_type,  o.connection_try_mask,
          p2p_timing().data_check_ms};
}

class ContextTest : public ::testing::Test {
 protected:
  // The layers go in before p2p_init, which creates the adapter and the router through them.
  void SetUp() override {
    g_layers = LayerCounts();
    p2p_set_layers(&kTestLayers);
    context_ = p2p_new();
    ASSERT_EQ(0, p2p_init(context_));
  }
  // The context is destroyed while the layer table is still installed, since its adapter and
  // router are freed through those callbacks. p2p_destroy leaves the object itself readable, hence
  // the separate delete. The log level is put back explicitly because a test may have changed it.
  void TearDown() override {
    p2p_destroy(context_);
    delete context_;
    p2p_set_layers(nullptr);
    p2p_params_defaults();
    set_debug("debug", 5);
  }
  p2p_context* context_ = nullptr;
};

// The cases run on one context and add up: the expectation starts from the snapshot just before
// the call, not from the defaults.
TEST_F(ContextTest, OptionsTable) {
  struct Case {
    const char* name;
    int value;
    int index;   // which field of the snapshot changes (-1: none)
    long expect; // its new value
  };
  // Accepted values differ from the defaults, so a lost write is noticed. The two
  // "num_connection_tries" rows belong together: 4 replaces the default 8, then 3 is refused and 4
  // stays.
  const Case cases[] = {
      {"rescan_devices", 0, 0, 0},
      {"encryption", 7, 1, 1},  // one-byte options take 1 for any non-zero value
      {"arp_set", 0, 2, 0},
      {"reuse_connection_method", 0, 3, 0},
      {"num_connection_tries", 4, 4, 4},
      {"num_connection_tries", 3, -1, 0},  // below 4: unchanged
      {"connection_reverse", 0, 5, 0},
      {"num_firewalls", 5, 6, 5},
      {"forward_port", 8080, 7, 8080},
      {"connection_check_data", 0, 8, 0},
      {"connection_data_num", 0, -1, 0},  // below 1: neither option nor time
      {"pref_lan_conn_method", 1, 10, 1},
      {"connection_method_type", 2, 11, 2},
      {"report_as_lan_conn_method", -1, 12, 1},
      {"peer_route_type", 0, 13, 0},
      {"connection_try_mask", 0x14, 14, 0x14},
      {"connection_mtu", 9000, -1, 0},  // accepted, no effect
  };
  EXPECT_EQ((std::vector<long>{1, 0, 1, 1, 8, 1, 2, -1, 1, 1, 0, 0, 0, 1, 0, 1200}), snapshot(context_->options));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
    std::vector<long> expected = snapshot(context_->options);
    // Index -1 leaves the expectation equal to the state before the call.
    if (c.index >= 0) expected[static_cast<std::size_t>(c.index)] = c.expect;
    // The result says whether the name is known, not whether the value was taken: a refused 3 for
    // "num_connection_tries" also returns 0.
    EXPECT_EQ(0, p2p_set_ctx_param_int(context_, c.name, c.value));
    EXPECT_EQ(expected, snapshot(context_->options));
  }
  // "connection_data_num" also sets the data-check time.
  std::vector<long> expected = snapshot(context_->options);
  expected[9] = 3;
  // 3 gives 3600 ms, three times the 1200 ms that go with the default of 1.
  expected[15] = 3600;
  EXPECT_EQ(0, p2p_set_ctx_param_int(context_, "connection_data_num", 3));
  EXPECT_EQ(expected, snapshot(context_->options));

  // Unknown names are an error and change nothing; a null name does nothing.
  EXPECT_EQ(-1, p2p_set_ctx_param_int(context_, "no_such_option", 1));
  // "debug" is known to the process-wide setter but not to this one.
  EXPECT_EQ(-1, p2p_set_ctx_param_int(context_, "debug", 1));
  EXPECT_EQ(0, p2p_set_ctx_param_int(context_, nullptr, 1));
  EXPECT_EQ(expected, snapshot(context_->options));

  // "firewall" switches the router's rule mode.
  EXPECT_EQ(0, p2p_set_ctx_param_int(context_, "firewall", 5));
  EXPECT_EQ(0, p2p_set_ctx_param_int(context_, "firewall", 0));
  // Any non-zero value reaches the router as 1: the 5 arrives as 1, the 0 as 0.
  EXPECT_EQ((std::vector<int>{1, 0}), g_layers.rule_modes);
}

// The steps build on each other, so their order matters: port 4443, for instance, is set early and
// checked again after the refused calls.
TEST_F(ContextTest, ProcessWideParameters) {
  // Defaults.
  EXPECT_EQ(P2P_DEFAULT_CONTROL_HOST, p2p_param_control_host());
  EXPECT_EQ(P2P_DEFAULT_EVENT_HOST, p2p_param_event_host());
  EXPECT_EQ(443, p2p_param_peer_port());
  EXPECT_EQ(8100, p2p_param_event_port());

  // "strict_connection" and "peer_port" depend on order.
  EXPECT_EQ(0, p2p_set_param_int("strict_connection", 1));
  EXPECT_EQ(0, p2p_set_param_int("peer_port", 443));
  // In strict mode a request for 443 is stored as 80. The swap happens when the port is set, not
  // when it is read: with strict turned on afterwards, the second half below still reads 443.
  EXPECT_EQ(80, p2p_param_peer_port());
  p2p_params_defaults();
  EXPECT_EQ(0, p2p_set_param_int("peer_port", 443));
  EXPECT_EQ(0, p2p_set_param_int("strict_connection", 1));
  EXPECT_EQ(443, p2p_param_peer_port());
  EXPECT_EQ(0, p2p_set_param_int("strict_connection", 2));
  EXPECT_FALSE(p2p_param_strict()) << "strict exactly when the value is 1";
  EXPECT_EQ(0, p2p_set_param_int("peer_port", 4443));
  EXPECT_EQ(4443, p2p_param_peer_port());

  // "server_host" sets control, Host header and event host; "peer_host" only the control host.
  EXPECT_EQ(0, p2p_set_param_str("server_host", "a.example"));
  EXPECT_EQ("a.example", p2p_param_control_host());
  EXPECT_EQ("a.example", p2p_param_host_header());
  EXPECT_EQ("a.example", p2p_param_event_host());
  EXPECT_EQ(0, p2p_set_param_str("peer_host", "b.example"));
  EXPECT_EQ("b.example", p2p_param_control_host());
  // The Host header follows "peer_host" as well; the event host alone keeps the earlier name.
  EXPECT_EQ("b.example", p2p_param_host_header());
  EXPECT_EQ("a.example", p2p_param_event_host());
  EXPECT_EQ(0, p2p_set_param_str("event_host", "c.example"));
  EXPECT_EQ("b.example", p2p_param_control_host());
  EXPECT_EQ("c.example", p2p_param_event_host());
  EXPECT_EQ(0, p2p_set_param_int("event_port", 9100));
  EXPECT_EQ(9100, p2p_param_event_port());
  EXPECT_EQ(0, p2p_set_param_str("base_dir", "/tmp"));

  // "proxy_type" 1 without a user gives the empty user; a given user stays.
  EXPECT_EQ(0, p2p_set_param_int("proxy_type", 1));
  EXPECT_TRUE(proxy_in_use());
  // A fatal check, because the next line dereferences the optional.
  ASSERT_TRUE(proxy_snapshot(proxy_global()).user.has_value());
  EXPECT_EQ("", *proxy_snapshot(proxy_global()).user);
  EXPECT_EQ(0, p2p_set_param_str("proxy_user", "carol"));
  // Setting type 1 again must not overwrite the user with the empty one.
  EXPECT_EQ(0, p2p_set_param_int("proxy_type", 1));
  EXPECT_EQ("carol", *proxy_snapshot(proxy_global()).user);
  EXPECT_EQ(0, p2p_set_param_str("proxy_host", "proxy.example"));
  EXPECT_EQ(0, p2p_set_param_int("proxy_port", 3128));
  EXPECT_EQ("proxy.example", proxy_snapshot(proxy_global()).host);
  EXPECT_EQ(3128, proxy_snapshot(proxy_global()).port);
  EXPECT_EQ(0, p2p_set_param_int("proxy_type", 0));
  EXPECT_FALSE(proxy_in_use());

  // "debug" sets the log level.
  EXPECT_EQ(0, p2p_set_param_int("debug", 3));
  EXPECT_EQ(3, p2p_debug_level());

  // Per-context options and unknown names are errors here; nothing changes.
  EXPECT_EQ(-1, p2p_set_param_int("reuse_connection_method", 0));
  EXPECT_EQ(1, context_->options.reuse_connection_method);
  EXPECT_EQ(-1, p2p_set_param_int("no_such_parameter", 1));
  EXPECT_EQ(-1, p2p_set_param_str("no_such_parameter", "x"));
  // The text setter does not convert numbers: "peer_port" is unknown to it and the port stays
  // 4443.
  EXPECT_EQ(-1, p2p_set_param_str("peer_port", "80"));
  EXPECT_EQ(4443, p2p_param_peer_port());
  EXPECT_EQ(0, p2p_set_param_str(nullptr, "x"));
  EXPECT_EQ(0, p2p_set_param_int(nullptr, 1));

  // The defaults routine restores the hosts, ports and strict mode.
  p2p_params_defaults();
  EXPECT_EQ(P2P_DEFAULT_CONTROL_HOST, p2p_param_control_host());
  EXPECT_EQ(P2P_DEFAULT_EVENT_HOST, p2p_param_event_host());
  EXPECT_EQ(443, p2p_param_peer_port());
  EXPECT_EQ(8100, p2p_param_event_port());
  // A null value clears the user. TearDown does not reset the proxy settings directly, so this
  // test empties them itself before the next one starts.
  p2p_set_param_str("proxy_user", nullptr);
  EXPECT_FALSE(p2p_param_proxy_user_given());
  proxy_cleanup();
  proxy_init();
}

// Level 0 lets even the least important messages into the capture. Each secret is checked twice:
// its value must be missing and the line with its name present, so a log that stayed silent would
// not pass.
TEST_F(ContextTest, SettingLinesMaskSecrets) {
  LogCapture log(0);
  p2p_set_param_str("proxy_password", "hunter2-secret");
  p2p_set_param_str("proxy_host", "proxy.example");
  p2p_set_param_str("enc_wrap_key", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  p2p_set_ctx_param_int(context_, "encryption", 1);
  p2p_set_ctx_param_int(context_, "forward_port", 7000);
  const std::string text = log.all();
  // Searching for the beginning of the value also catches a line that prints just part of it.
  EXPECT_EQ(std::string::npos, text.find("hunter2"));
  EXPECT_NE(std::string::npos, text.find("Setting parameter proxy_password"));
  EXPECT_EQ(std::string::npos, text.find("00112233"));
  EXPECT_NE(std::string::npos, text.find("Setting parameter enc_wrap_key"));
  EXPECT_NE(std::string::npos, text.find("Setting parameter proxy_host proxy.example"));
  EXPECT_NE(std::string::npos, text.find("Setting encryption 1"));
  EXPECT_NE(std::string::npos, text.find("P2P Connection Port 7000"));
  proxy_cleanup();
  proxy_init();
}

// The set level is a lower bound: at 3, messages 0 to 2 are dropped while 3 and 4 pass.
TEST_F(ContextTest, LogLevelFilters) {
  LogCapture log(3);
  for (int level = 0; level <= 4; ++level) p2p_logl(level, "level %d\n", level);
  EXPECT_EQ("level 3\nlevel 4\n", log.all());
}

TEST_F(ContextTest, InitBuildsAndDestroyReleasesEveryPart) {
  // A completed p2p_init leaves the stage at 12; p2p_destroy sets it to -1, and a further destroy
  // then finds nothing to release.
  EXPECT_EQ(12, context_->init_stage);
  EXPECT_EQ(1, g_layers.adapters);
  EXPECT_EQ(1, g_layers.routers);
  ASSERT_NE(nullptr, context_->event_client);
  EXPECT_EQ(31, context_->event_client->commands[0]);
  EXPECT_EQ("event", context_->event_client->key);
  EXPECT_NE(nullptr, context_->engines.encoders);
  EXPECT_EQ(0, context_->state);
  EXPECT_TRUE(context_->events_inactive);

  // The credentials carry the SHA-1 digest, never the password.
  ASSERT_EQ(0, p2p_set_credentials(context_, "alice", "abc"));
  // The digest is written out, so the check does not rest on the code's own hashing.
  EXPECT_EQ("a9d6c8324dd7c13bf798e82164c14c0bfe27f39f", context_->password);

  p2p_destroy(context_);
  EXPECT_EQ(-1, context_->init_stage);
  EXPECT_EQ(1, g_layers.adapters_freed);
  EXPECT_EQ(1, g_layers.routers_freed);
  EXPECT_EQ(nullptr, context_->event_client);
  EXPECT_TRUE(context_->password.empty());
  // A second destroy releases nothing.
  p2p_destroy(context_);
  EXPECT_EQ(1, g_layers.adapters_freed);
  EXPECT_EQ(1, g_layers.routers_freed);
  // TearDown destroys a third time: still nothing.
}

// Not a ContextTest, because that fixture would run p2p_init. The counting layers are installed
// all the same, so a free of something never created would be seen.
TEST(ContextUninitialised, DestroyReleasesNothing) {
  g_layers = LayerCounts();
  p2p_set_layers(&kTestLayers);
  p2p_context* context = p2p_new();
  p2p_destroy(context);
  EXPECT_EQ(-1, context->init_stage);
  EXPECT_EQ(0, g_layers.adapters_freed);
  EXPECT_EQ(0, g_layers.routers_freed);
  delete context;
  p2p_set_layers(nullptr);
}

}  // namespace
