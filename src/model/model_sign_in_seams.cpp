#include "model/model.h"

#include "platform/log.h"

// Entry points of the sign-in, sign-out and device-list refresh that the state
// objects and the peer-to-peer wiring call. Until that work lands they only log,
// so a Model can run (and be tested) without it; they change nothing.

void Model::refreshDevices() {
  HALVIO_LOG("Model: device-list refresh is not available yet");
}

void Model::onP2PLoginFinished(int code) {
  HALVIO_LOG("Model: peer-network sign-in finished with " << code << " (not handled yet)");
}

void Model::onP2PLogoutStarted() {
  HALVIO_LOG("Model: peer-network sign-out started (not handled yet)");
}
