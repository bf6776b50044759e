#pragma once

#include <exception>
#include <utility>

#include "platform/log.h"

namespace halvio::backup_detail {

// Emits a signal of the backup manager. A subscriber's exception is logged and
// goes no further: failures never leave the manager as exceptions.
template <class Signal, class... Args>
void announce(const char* what, Signal& signal, Args&&... args) {
  try {
    signal(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    HALVIO_LOG("Backup: a subscriber of " << what << " failed: " << e.what());
  }
}

}  // namespace halvio::backup_detail
