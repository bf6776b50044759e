/*
 * Holds the installed directory in one process-wide slot guarded by its mutex.
 */
#include "smb/device_directory.h"

#include <mutex>
#include <utility>

namespace {

struct Slot {
  std::mutex mutex;
  std::shared_ptr<DeviceDirectory> directory;
};

Slot& slot() {
  static Slot* s = new Slot();  // never destroyed: download threads may outlive main
  return *s;
}

}  // namespace

void DeviceDirectory::install(std::shared_ptr<DeviceDirectory> directory) {
  Slot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The old directory may be destroyed here under the lock, so its destructor must not call
  // install() or installed().
  s.directory = std::move(directory);
}

std::shared_ptr<DeviceDirectory> DeviceDirectory::installed() {
  Slot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.directory;
}
