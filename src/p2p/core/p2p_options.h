#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct p2p_context;

// Per-context options that steer how peer connections are made. Set by name
// from the owner's thread and read by connection threads: every field is an
// atomic.
struct p2p_options {
  std::atomic<std::uint8_t> rescan_devices{1};           // kept; nothing reads it
  std::atomic<std::uint8_t> encryption{0};
  std::atomic<std::uint8_t> arp_set{1};                  // kept; nothing reads it
  std::atomic<std::uint8_t> reuse_connection_method{1};
  std::atomic<std::int32_t> num_connection_tries{8};
  std::atomic<std::uint8_t> connection_reverse{1};
  std::atomic<std::int32_t> num_firewalls{2};            // kept; nothing reads it
  std::atomic<std::int32_t> forward_port{-1};
  std::atomic<std::uint8_t> connection_check_data{1};
  std::atomic<std::int32_t> connection_data_num{1};
  std::atomic<std::uint8_t> pref_lan_conn_method{0};
  std::atomic<std::int32_t> connection_method_type{0};
  std::atomic<std::uint8_t> report_as_lan_conn_method{0};
  std::atomic<std::int32_t> peer_route_type{1};
  std::atomic<std::int32_t> connection_try_mask{0};
};

// Sets an option of the context (one-byte options take 1 for any non-zero
// value). Besides the options above it knows "connection_mtu" (accepted, no
// effect) and "firewall" (the router's rule mode). Returns 0; -1 for a name
// it does not know (nothing changes). A null name does nothing and returns 0.
int p2p_set_ctx_param_int(p2p_context* context, const char* name, int value);
