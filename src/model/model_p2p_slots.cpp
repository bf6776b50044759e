#include "model/model.h"

#include "model/device.h"

// The Model's slots on the peer-to-peer manager that need no more than the
// device list. They run on the manager's threads.

void Model::onP2PLoginStarted(const char* user) {
  (void)user;
}

void Model::onP2PLogoutFinished(int code) {
  (void)code;
}

void Model::onPeerDisconnected(const char* peer) {
  if (peer) forgetRouteKind(peer);
  if (boost::shared_ptr<Device> device = findDevice(peer)) device->disconnectFinished();
}

void Model::onP2PSessionStopped() {
  setState(hasActiveUser() ? State::Cached : State::Initial);
}
