#pragma once

#include <cstdint>
#include <string>

#include "model/device_connector.h"

// How a device is reached, through the process-wide Model:
// - connect: when the device's online state is unknown (3) or its LAN address
//   is not known ("-1"), the Model first refreshes its cloud record
//   (Model::updateDeviceInfo: waits for the first device-list fetch, asks the
//   cloud service, and on a local network finds the LAN address through the
//   management relay and the port-10000 check). A LAN address gives type 3
//   (LAN); otherwise the tunnel is asked for the device's peer address
//   (Model::resolveDeviceAddress: type 1 relay or 2 VPN). No address throws a
//   runtime error naming the device and why the tunnel did not help (the
//   peer network's sign-in failure, or the manager's cause), which the
//   device keeps as its connectError().
// - disconnect: the Model closes the device's peer connection (done for every
//   device, also one reached on the LAN, which has none).
//
// Both run on the device's event-queue worker inside its state machine, under
// the device's connect mutex, and may block for cloud requests and the tunnel.
// Errors of the Model's calls (a database failure while the refreshed record
// is saved) reach the device's action, which counts the connect as failed.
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
