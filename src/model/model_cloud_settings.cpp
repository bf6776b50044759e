/*
 * Keeps one process-wide copy of the cloud settings, replaced and read whole under one mutex, so a
 * concurrent reader never gets a half-written mixture.
 */
#include "cloud/cloud_settings.h"
#include "model/model.h"

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

namespace {

struct SettingsStore {
  boost::mutex mutex;  // guards settings
  CloudSettings settings;
};

SettingsStore& store() {
  static SettingsStore* s = new SettingsStore();  // never destroyed: read by late Models
  return *s;
}

}  // namespace

void Model::setCloudSettings(const CloudSettings& settings) {
  SettingsStore& s = store();
  boost::lock_guard<boost::mutex> lock(s.mutex);
  s.settings = settings;
}

CloudSettings Model::cloudSettings() {
  SettingsStore& s = store();
  boost::lock_guard<boost::mutex> lock(s.mutex);
  // The returned copy is made before the lock guard releases the mutex.
  return s.settings;
}
