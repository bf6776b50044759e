#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

class Device;

// The part of a device's connect and disconnect actions that reaches outside
// the device: finding an address (LAN or tunnel) and closing the peer
// connection. One connector serves every device of the process; install()
// replaces it (tests hand in fakes). With none installed every connect fails
// (type 0) and a disconnect closes nothing.
//
// Both operations run on the device's event-queue worker, inside the state
// machine, with the device's connect mutex held; they may block. They must not
// wait on a dispatch to the same device.
class DeviceConnector {
 public:
  virtual ~DeviceConnector() = default;

  // Finds the address through which the device is reached now. Returns the
  // connection type (1 relay, 2 VPN, 3 LAN) with address set, or 0 when none
  // was found (address then unused). May throw; the device then counts the
  // connect as failed.
  virtual std::int32_t connect(Device& device, std::string& address) = 0;
  // Closes the device's peer connection, if it has one.
  virtual void disconnect(Device& device) = 0;

  // Thread-safe; the previous connector stays alive while an action uses it.
  static void install(boost::shared_ptr<DeviceConnector> connector);
  static boost::shared_ptr<DeviceConnector> installed();
};
