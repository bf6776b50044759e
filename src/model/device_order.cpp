/*
 * Sorts devices on a snapshot of their names, so a rename during the sort cannot upset the
 * comparisons.
 */
#include "model/device_order.h"

#include <algorithm>
#include <string>

#include "model/device.h"
#include "model/name_order.h"

bool deviceNameLess(const Device& a, const Device& b) {
  return bytesLess(a.name(), b.name());
}

void sortDevices(std::vector<boost::shared_ptr<Device>>& devices) {
  // Names are copied once each: name() takes the device's field lock.
  std::vector<std::pair<std::string, boost::shared_ptr<Device>>> keyed;
  keyed.reserve(devices.size());
  for (auto& device : devices) keyed.emplace_back(device->name(), device);
  // Devices of equal name keep their incoming order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return bytesLess(a.first, b.first); });
  // keyed owns a pointer to every device, so overwriting devices[i] loses none.
  for (std::size_t i = 0; i < keyed.size(); ++i) devices[i] = std::move(keyed[i].second);
}
