#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "model/device_event.h"

// The connection state machine of one device, as a transition table with
// run-to-completion processing:
// - rows with the same source state and event form a cell and are tried in
//   order; the first whose guard holds is taken; an event with no cell, or
//   whose guards all fail, is dropped without any effect or signal;
// - the current state becomes the row's target first, then the row's effects
//   run in order (so they already see the target state);
// - an event raised by an effect while a transition runs is queued and
//   processed after it, in the order raised, before the outermost process()
//   returns.
//
// Threads: process() runs only on the device's event-queue worker (one event
// at a time), so the pending queue and the busy flag need no lock. The state
// and the connection type are atomic so other threads may read them.
//
// Failures: an exception leaving an effect is caught and logged. When the
// machine is then left in Connecting (or Disconnecting) with no result of the
// action queued, a connect_finished with type 0 (or a disconnect_finished) is
// queued, so the device never waits for ever for a result that will not come.
class DeviceStateMachine {
 public:
  // Internal state index; SignedOut is the initial state.
  enum StateIndex : std::int32_t {
    SignedOut = 0,
    Disconnected = 1,
    Connecting = 2,
    Connected = 3,
    Disconnecting = 4,
  };
  static constexpr int kStates = 5;

  // What the transitions do to the device. Called on the worker thread.
  class Effects {
   public:
    virtual ~Effects() = default;
    virtual void announce() = 0;          // emit the device's stateChanged
    virtual void forgetAddress() = 0;     // the device's address := empty
    virtual void forgetLanAddress() = 0;  // the record's LAN address := "-1"
    virtual void connectAction() = 0;
    virtual void disconnectAction() = 0;
    // The Model lets devices be used at this moment: it is signed in
    // (Online), or its offline view reaches the devices at home without
    // the cloud service (Model::devicesUsable).
    virtual bool modelOnline() = 0;
  };

  explicit DeviceStateMachine(Effects& effects, StateIndex initial = SignedOut);

  void process(const DeviceEvent& event);

  StateIndex stateIndex() const { return static_cast<StateIndex>(m_index.load()); }
  // The public state value the current state reports (Device::State).
  std::int32_t stateValue() const { return valueOf(stateIndex()); }
  // Recorded on every entry into Connected; kept after leaving it.
  std::int32_t connectionType() const { return m_connectionType.load(); }

  static std::int32_t valueOf(StateIndex index);

 private:
  void run(const DeviceEvent& event);
  void recover();

  Effects& m_effects;
  std::atomic<std::int32_t> m_index;
  std::atomic<std::int32_t> m_connectionType{0};
  std::deque<DeviceEvent> m_pending;  // worker thread only
  bool m_busy = false;                // worker thread only
};
