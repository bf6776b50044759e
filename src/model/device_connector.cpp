/*
 * Keeps the process's one connector in a slot built on first use, its mutex ordering replacements
 * against reads.
 */
#include "model/device_connector.h"

#include <utility>

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

namespace {

struct Slot {
  boost::mutex mutex;
  boost::shared_ptr<DeviceConnector> connector;
};

Slot& slot() {
  static Slot* s = new Slot();  // never destroyed: device workers may outlive main
  return *s;
}

}  // namespace

void DeviceConnector::install(boost::shared_ptr<DeviceConnector> connector) {
  Slot& s = slot();
  boost::lock_guard<boost::mutex> lock(s.mutex);
  // A replaced connector with no other owner is destroyed here, mutex held, so its destructor must
  // not call install() or installed().
  s.connector = std::move(connector);
}

boost::shared_ptr<DeviceConnector> DeviceConnector::installed() {
  Slot& s = slot();
  boost::lock_guard<boost::mutex> lock(s.mutex);
  return s.connector;
}
