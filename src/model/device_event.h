#pragma once

#include <cstdint>

// One event of a device's connection state machine. The kinds carry the
// system's event names.
struct DeviceEvent {
  enum Kind : std::int32_t {
    start_connect,        // connect the device
    connect_finished,     // value: connection type, 0 failure, 1 relay, 2 VPN, 3 LAN
    login_finished,       // value: peer-network sign-in result, 0 success
    logout_started,       // the peer-network sign-out has started
    start_disconnect,     // disconnect the device
    disconnect_finished,  // the device's connection is gone
  };
  static constexpr int kKinds = 6;

  Kind kind;
  std::int32_t value = 0;
};
