#pragma once

#include <cstdint>
#include <string>

// The record the cloud account service keeps of a device, held by each Device
// and filled by the cloud client (device list, management relay). A plain value:
// its owner guards it; none of the helpers below takes a lock.
struct DeviceInfo {
  struct Firmware {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t patch = 0;
  };

  std::string alias;        // display name given by the owner
  std::string userName;     // the device's account name: its id and key everywhere
  std::string model;
  std::string cloudId;      // the service's identifier of the device
  std::string serial;
  std::string lanAddress = "-1";  // "-1" not known; "" searched, nothing found
  std::string smbUser;      // user name for SMB
  Firmware firmware;
  bool isOwner = false;     // the signed-in user owns the device
  std::int32_t online = 3;  // 0 signed out, 1 online, 2 offline, 3 unknown

  // False while the LAN address is "-1" (out is left as it was); otherwise
  // copies it into out (possibly empty: searched, nothing found) and returns true.
  bool getLocalAddress(std::string& out) const;
  // Forgets the LAN address ("-1").
  void resetLocalAddress();
  // Reads "6.2.4" or "V6.2.4-T200" from the first digit on, split at '.', '-'
  // and blanks, into major, minor and patch, storing each right after it is
  // read. Throws std::invalid_argument for a text without a digit (record
  // unchanged) or with fewer than three numeric pieces (earlier numbers stay).
  void setFirmwareVersion(const std::string& text);
};

// True for the maker's routers with attached storage (by model, case-blind, or
// firmware major 1); their device commands go through the gateway on port 8081.
bool isRouterModel(const DeviceInfo& info);
