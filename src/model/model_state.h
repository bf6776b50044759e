#pragma once

#include <cstdint>

class Model;

// A state of the Model's sign-in state machine (Model::State). The Model keeps
// the installed state by a shared pointer and every caller of a state
// operation holds its own, so a state may switch the Model's state from inside
// its own operation: the object stays alive until that operation returns.
//
// Operations run on the caller's thread. enter, onConnectionTypeChanged and
// onLoginFinished run with no Model lock held and may switch the state; exit
// runs inside the switch (under the Model's state lock) and must not.
class ModelState {
 public:
  enum Value : std::int32_t {
    Initial = 0,  // signed out
    Cached = 1,   // offline view of a known user
    Login = 2,    // signing in
    Online = 3,   // signed in
    Logout = 4,   // signing out
  };

  ModelState(Model& model, Value value) : m_model(model), m_value(value) {}
  virtual ~ModelState() = default;
  ModelState(const ModelState&) = delete;
  ModelState& operator=(const ModelState&) = delete;

  virtual void enter() {}
  virtual void exit(Value next) { (void)next; }
  // type is a Model::ConnectionType_t.
  virtual void onConnectionTypeChanged(std::int32_t type) { (void)type; }
  // success: the cloud sign-in succeeded.
  virtual void onLoginFinished(bool success) { (void)success; }

  Value value() const { return m_value; }

 protected:
  Model& m_model;
  const Value m_value;
};
