#pragma once

#include <functional>
#include <string>

#include "p2p/core/p2p_params.h"
#include "p2p/directory/pnws.h"

// Where the manager finds the peer-network services. Every host is a setting:
// the defaults are the service's shipped endpoints; the program takes them
// from its options and a test bed points them at its doubles.
inline constexpr const char* P2P_DEFAULT_NOTIFICATION_HOST = "notify.halvio.net";
inline constexpr int P2P_MANAGER_DEFAULT_PORT = 443;

struct P2PManagerSettings {
  std::string control_host = P2P_DEFAULT_CONTROL_HOST;  // the control server (peer broker)
  int control_port = P2P_MANAGER_DEFAULT_PORT;
  std::string event_host = P2P_DEFAULT_EVENT_HOST;
  int event_port = P2P_MANAGER_DEFAULT_PORT;
  std::string notification_host = P2P_DEFAULT_NOTIFICATION_HOST;
  int notification_port = P2P_MANAGER_DEFAULT_PORT;
  // The directory web service (https only) and the CA bundle that signs its
  // certificate (empty: the system's store).
  std::string directory_address = PNWS_DEFAULT_SERVICE_ADDRESS;
  std::string registration_address = PNWS_DEFAULT_REGISTRATION_ADDRESS;
  std::string directory_ca_file;
  // How long a directory request may wait on the service, for each wait and
  // for the whole exchange (the caller's time limit); 0: the directory
  // client's own (pnws_options).
  int directory_timeout_ms = 0;
  // How long one whole exchange with the control server may take (connect,
  // request, the reply's head and body: the caller's time limit); 0: the
  // channel's own (the core's request time-out).
  int control_timeout_ms = 0;
  // How long connectPeer may take to open a tunnel, all its tries together
  // (a device connect's limit); 0: no limit of its own.
  int connect_timeout_ms = 15000;
  // The identifier that makes this installation's node name; null: the one
  // kept in the program's data folder (deviceIdentifier()).
  std::function<std::string()> device_identifier;
};
