#pragma once

#include "model/model_state.h"

// The five sign-in states. Only what differs from ModelState's "do nothing" is
// overridden.

// Signed out: entry signs out the devices an offline view reached.
class InitialState : public ModelState {
 public:
  explicit InitialState(Model& model) : ModelState(model, Initial) {}
  void enter() override;
};

// Offline view: entry reaches the stored devices at home when the service
// was not reached on a local network (Model::reachesDevicesOffline). When
// the phone has a network again and both kept peer credentials are set,
// queues a peer-network sign-in with them (Model::restartTunnel); the
// caller does not wait for it. Losing every network signs out the devices
// it reached.
class CachedState : public ModelState {
 public:
  explicit CachedState(Model& model) : ModelState(model, Cached) {}
  void enter() override;
  void onConnectionTypeChanged(std::int32_t type) override;
};

// Signing in: the cloud result moves the Model on (3; else 1 for the stored
// user when there is no network or the service was not reached; else 0).
class LoginState : public ModelState {
 public:
  explicit LoginState(Model& model) : ModelState(model, Login) {}
  void onLoginFinished(bool success) override;
};

// Signed in: entry takes over the devices an offline view reached, keeps
// the peer-network credentials and refreshes the device list; losing the
// network switches to the offline view.
class OnlineState : public ModelState {
 public:
  explicit OnlineState(Model& model) : ModelState(model, Online) {}
  void enter() override;
  void onConnectionTypeChanged(std::int32_t type) override;
};

// Signing out: making it empties the kept peer-network credentials at once.
class LogoutState : public ModelState {
 public:
  explicit LogoutState(Model& model);
};
