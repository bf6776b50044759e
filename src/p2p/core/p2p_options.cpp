/*
 * Sets one option of a context by its text name. The name is looked up in a table of one-byte
 * options, then in a table of 32-bit ones, and then compared with the few names that need a
 * minimum, a derived timing or a router call. The first match ends the call.
 */
#include "p2p/core/p2p_options.h"

#include <cstring>

#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_context.h"
#include "p2p/util/p2p_log.h"

namespace {

// Pairs a name with a pointer to member, so one constant table serves the options of every
// context.
struct byte_option {
  const char* name;
  std::atomic<std::uint8_t> p2p_options::*field;
};
struct int_option {
  const char* name;
  std::atomic<std::int32_t> p2p_options::*field;
};

constexpr byte_option kByteOptions[] = {
    {"rescan_devices", &p2p_options::rescan_devices},
    {"encryption", &p2p_options::encryption},
    {"arp_set", &p2p_options::arp_set},
    {"reuse_connection_method", &p2p_options::reuse_connection_method},
    {"connection_reverse", &p2p_options::connection_reverse},
    {"connection_check_data", &p2p_options::connection_check_data},
    {"pref_lan_conn_method", &p2p_options::pref_lan_conn_method},
    {"report_as_lan_conn_method", &p2p_options::report_as_lan_conn_method},
};
// Values for these names are stored as given; a forward_port below 1 makes the session start
// without a listener.
constexpr int_option kIntOptions[] = {
    {"num_firewalls", &p2p_options::num_firewalls},
    {"forward_port", &p2p_options::forward_port},
    {"connection_method_type", &p2p_options::connection_method_type},
    {"peer_route_type", &p2p_options::peer_route_type},
    {"connection_try_mask", &p2p_options::connection_try_mask},
};

}  // namespace

int p2p_set_ctx_param_int(p2p_context* context, const char* name, int value) {
  if (name == nullptr || context == nullptr) return 0;
  p2p_logl(P2P_LOG_DETAIL, "Setting int p2p parameter %s %d\n", name, value);
  p2p_options& options = context->options;
  if (std::strcmp(name, "encryption") == 0) p2p_logl(P2P_LOG_DETAIL, "Setting encryption %d\n", value);
  if (std::strcmp(name, "forward_port") == 0) p2p_logl(P2P_LOG_INFO, "P2P Connection Port %d\n", value);
  for (const auto& option : kByteOptions) {
    if (std::strcmp(name, option.name) == 0) {
      (options.*option.field) = value != 0 ? 1 : 0;
      return 0;
    }
  }
  for (const auto& option : kIntOptions) {
    if (std::strcmp(name, option.name) == 0) {
      (options.*option.field) = value;
      return 0;
    }
  }
  if (std::strcmp(name, "num_connection_tries") == 0) {
    // A value under the minimum keeps the former count, yet the call returns 0 because the name is
    // known.
    if (value >= P2P_MIN_CONNECTION_TRIES) options.num_connection_tries = value;
    return 0;
  }
  if (std::strcmp(name, "connection_data_num") == 0) {
    if (value >= P2P_MIN_DATA_NUM) {
      options.connection_data_num = value;
      p2p_timings& t = p2p_timing();
      // The check time follows the count: if the factor were 2 and the unit 50 ms, a count of 3
      // would give 300 ms.
      t.data_check_ms = value * t.data_check_factor * t.data_check_unit_ms;
    }
    return 0;
  }
  if (std::strcmp(name, "connection_mtu") == 0) return 0;
  if (std::strcmp(name, "firewall") == 0) {
    const p2p_layer_ops* layers = p2p_layers();
    // Without a layer table, this function in it or a router, the value is dropped and the call
    // still returns 0.
    if (layers != nullptr && layers->router_set_rule_mode != nullptr && context->router != nullptr)
      layers->router_set_rule_mode(context->router, value != 0 ? 1 : 0);
    return 0;
  }
  p2p_logl(P2P_LOG_WARNING, "Unknown p2p parameter %s\n", name);
  return -1;
}
