#include "model/device_impl.h"

#include "platform/log.h"

// Bodies of the share-list tasks. Until the share enumeration and the stored
// shares are wired in they leave the list as it is.

void Device::_impl::requestShares() {
  HALVIO_LOG("Device: share-list request is not available yet");
}

void Device::_impl::readShares() {
  HALVIO_LOG("Device: reading stored shares is not available yet");
}
