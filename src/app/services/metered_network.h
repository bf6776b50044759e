#pragma once

#include <functional>
#include <string>

namespace halvio::app {

// Whether this computer can be on a metered network at all: it has a mobile
// broadband modem (a network interface of device type "wwan", or named
// "wwan..."), the only kind of network the reachability reports as cellular.
// Read from sysClassNet (one folder per interface). Any thread.
bool meteredNetworkPossible(const std::string& sysClassNet = "/sys/class/net");

// The check the screens use: meteredNetworkPossible() unless a test installs
// its own.
bool meteredNetworkPossibleHere();
void setMeteredNetworkCheckForTests(std::function<bool()> check);

}  // namespace halvio::app
