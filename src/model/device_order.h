#pragma once

#include <vector>

#include <boost/shared_ptr.hpp>

class Device;

// The order of every device list the Model holds or announces: by name,
// comparing bytes as unsigned values; a name that is a prefix of another comes
// first ("B", "a", "ab", "b"). Equal names have no defined order.
bool deviceNameLess(const Device& a, const Device& b);
void sortDevices(std::vector<boost::shared_ptr<Device>>& devices);
