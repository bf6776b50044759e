#pragma once

#include <cstdint>
#include <string>

#include "model/device_connector.h"

// How a device is reached, through the process-wide Model:
// - connect: a record that is fresh (online state known) and names a LAN
//   address gives type 3 (LAN) at once, without any request. Otherwise, on a
//   local network, a LAN address known from before (the record's, or the last
//   one a record named or a connect reached, also in an earlier run:
//   Device::_impl::lastLanAddress) is tried at once: the device answers there
//   as itself (Model::deviceAnswersAt: its port 10000 names the serial the
//   last device list gave, within the check's own 2 s) gives type 3 without
//   asking the cloud service, so a device at home is reached whatever the
//   service does. An address whose check failed is tried first again only
//   once a connect confirmed it; signed in, it is tried after the service's
//   record (when that gave no other). Not signed in (the offline view that
//   reaches the devices at home, Model::reachesDevicesOffline) nothing more
//   is tried: no cloud request, no tunnel, and the cause names the check's
//   result and the service's outage. Else, when the
//   online state is unknown (3) or the record's LAN address is not known
//   ("-1"), the Model refreshes the cloud record (Model::updateDeviceInfo:
//   waits for the first device-list fetch, asks the cloud service, and on a
//   local network finds the LAN address through the management relay and the
//   port-10000 check); a LAN address it gives is type 3. Otherwise the tunnel
//   is asked for the device's peer address (Model::resolveDeviceAddress:
//   type 1 relay or 2 VPN). No address throws a runtime error naming the
//   device, why the local network did not help (not there; no answer at the
//   address tried; the cloud service's own failure where the search for the
//   address needed it) and why the tunnel did not (the peer network's
//   sign-in failure, or the manager's cause), which the device keeps as its
//   connectError(). Before each of its waits (the check at an address, the
//   cloud service, each check of its search, the tunnel) the connect names
//   it as the device's connectWaitingFor().
// - disconnect: the Model closes the device's peer connection (done for every
//   device, also one reached on the LAN, which has none).
//
// Both run on the device's event-queue worker inside its state machine, under
// the device's connect mutex, and may block for the local check, cloud
// requests and the tunnel (each bounded by its own limit). Errors of the
// Model's calls reach the device's action, which counts the connect as
// failed.
class ModelDeviceConnector : public DeviceConnector {
 public:
  std::int32_t connect(Device& device, std::string& address) override;
  void disconnect(Device& device) override;
};

// Installs the Model's device connector (unless a connector is installed
// already, as tests do) and its device directory, and makes the SMB library's
// connections device connections. Called when the Model starts its network
// side.
void installDeviceConnect();
