/*
 * Drives a device's connection state from a constant table of rows, each naming a source state, an
 * event, a guard, the effects to run and a target. process() is the entry point: it hands one
 * event to run(), then drains whatever the effects queued meanwhile. run() asks findRow() for the
 * matching row, stores the target and carries out the effects through the Effects interface. When
 * an effect throws, recover() may queue a substitute result, which the same draining loop then
 * picks up.
 */
#include "model/device_state_machine.h"

#include <exception>
#include <iterator>

#include "platform/log.h"

namespace {

using Index = DeviceStateMachine::StateIndex;
using Kind = DeviceEvent::Kind;

// Code0 and TypeSet test the event's own value, zero and non-zero; the two Model guards ask the
// Effects object instead.
enum class Guard { None, Code0, TypeSet, ModelOnline, ModelNotOnline };
enum class Effect { Announce, ForgetAddress, ForgetLanAddress, RecordType, ConnectAction, DisconnectAction };

struct Row {
  Index source;
  Kind event;
  Guard guard;
  Effect effects[3];
  // Must match the number of effects listed: a row with two leaves the third slot
  // zero-initialised, which reads as Announce, so looping over the whole array would announce
  // twice.
  int effectCount;
  Index target;
};

// The transition table; rows of one cell stay together, in priority order.
const Row kRows[] = {
    {Index::SignedOut, Kind::login_finished, Guard::Code0,
     {Effect::ForgetAddress, Effect::ForgetLanAddress, Effect::Announce}, 3, Index::Disconnected},
    {Index::SignedOut, Kind::connect_finished, Guard::ModelOnline,
     {Effect::ForgetAddress, Effect::ForgetLanAddress, Effect::Announce}, 3, Index::Disconnected},
    {Index::Disconnected, Kind::logout_started, Guard::None,
     {Effect::ForgetLanAddress, Effect::Announce}, 2, Index::SignedOut},
    {Index::Disconnected, Kind::start_connect, Guard::None,
     {Effect::Announce, Effect::ConnectAction}, 2, Index::Connecting},
    {Index::Connecting, Kind::connect_finished, Guard::TypeSet,
     {Effect::Announce, Effect::RecordType}, 2, Index::Connected},
    {Index::Connecting, Kind::connect_finished, Guard::ModelNotOnline,
     {Effect::ForgetLanAddress, Effect::Announce}, 2, Index::SignedOut},
    {Index::Connecting, Kind::connect_finished, Guard::ModelOnline,
     {Effect::ForgetAddress, Effect::ForgetLanAddress, Effect::Announce}, 3, Index::Disconnected},
    {Index::Connected, Kind::start_disconnect, Guard::None,
     {Effect::Announce, Effect::DisconnectAction}, 2, Index::Disconnecting},
    {Index::Connected, Kind::disconnect_finished, Guard::ModelOnline,
     {Effect::ForgetAddress, Effect::ForgetLanAddress, Effect::Announce}, 3, Index::Disconnected},
    {Index::Connected, Kind::disconnect_finished, Guard::None,
     {Effect::ForgetLanAddress, Effect::Announce}, 2, Index::SignedOut},
    {Index::Disconnecting, Kind::disconnect_finished, Guard::ModelOnline,
     {Effect::ForgetAddress, Effect::ForgetLanAddress, Effect::Announce}, 3, Index::Disconnected},
    {Index::Disconnecting, Kind::disconnect_finished, Guard::None,
     {Effect::ForgetLanAddress, Effect::Announce}, 2, Index::SignedOut},
};

// Reads the Model's state at most once per event, so the rows of one cell
// agree on it.
class OnlineOnce {
 public:
  // Made afresh for each event in run(), so an answer never carries over to the next event.
  explicit OnlineOnce(DeviceStateMachine::Effects& effects) : m_effects(effects) {}
  bool get() {
    if (!m_known) {
      m_online = m_effects.modelOnline();
      m_known = true;
    }
    return m_online;
  }

 private:
  DeviceStateMachine::Effects& m_effects;
  bool m_known = false;
  bool m_online = false;
};

// Asks the Model only when a row with a Model guard is reached; a start_connect in Disconnected is
// settled without it.
bool guardHolds(Guard guard, const DeviceEvent& event, OnlineOnce& online) {
  switch (guard) {
    case Guard::None:
      return true;
    case Guard::Code0:
      return event.value == 0;
    case Guard::TypeSet:
      return event.value != 0;
    case Guard::ModelOnline:
      return online.get();
    case Guard::ModelNotOnline:
      return !online.get();
  }
  return false;
}

// Returns the first row that fits, so order matters within a cell: in Connected,
// disconnect_finished goes to Disconnected when the Model is online, and only otherwise falls
// through to the unguarded row to SignedOut. Null means the event is dropped.
const Row* findRow(Index state, const DeviceEvent& event, OnlineOnce& online) {
  for (const Row& row : kRows) {
    if (row.source != state || row.event != event.kind) continue;
    if (guardHolds(row.guard, event, online)) return &row;
  }
  return nullptr;
}

}  // namespace

// Entering the initial state runs no effects, so nothing is announced for it.
DeviceStateMachine::DeviceStateMachine(Effects& effects, StateIndex initial)
    : m_effects(effects), m_index(initial) {}

// The table is indexed by StateIndex, so its order must follow that enum: Connecting is 2 and
// gives 0. An index out of range reports 4, as signed out does.
std::int32_t DeviceStateMachine::valueOf(StateIndex index) {
  // Device::State values: 0 connecting, 1 connected, 2 disconnecting,
  // 3 disconnected, 4 signed out.
  static const std::int32_t kValues[kStates] = {4, 3, 0, 1, 2};
  return index >= 0 && index < kStates ? kValues[index] : 4;
}

void DeviceStateMachine::process(const DeviceEvent& event) {
  if (m_busy) {
    // An effect of the running transition raised this event; the outermost process() call takes it
    // up once that transition is over.
    m_pending.push_back(event);
    return;
  }
  run(event);
  while (!m_pending.empty()) {
    // Copied and removed before it runs: recover() searches the queue, and an event still at the
    // front would pass for a result yet to come.
    const DeviceEvent next = m_pending.front();
    m_pending.pop_front();
    run(next);
  }
}

void DeviceStateMachine::run(const DeviceEvent& event) {
  OnlineOnce online(m_effects);
  const Row* row = findRow(stateIndex(), event, online);
  if (!row) return;
  m_busy = true;
  // Stored before the effects also for the sake of recover(), which judges by the target state
  // what result is awaited.
  m_index.store(row->target);
  try {
    for (int i = 0; i < row->effectCount; ++i) {
      switch (row->effects[i]) {
        case Effect::Announce:
          m_effects.announce();
          break;
        case Effect::ForgetAddress:
          m_effects.forgetAddress();
          break;
        case Effect::ForgetLanAddress:
          m_effects.forgetLanAddress();
          break;
        case Effect::RecordType:
          // Never zero here, as the only row with this effect is guarded by TypeSet.
          m_connectionType.store(event.value);
          break;
        case Effect::ConnectAction:
          m_effects.connectAction();
          break;
        case Effect::DisconnectAction:
          m_effects.disconnectAction();
          break;
      }
    }
  } catch (const std::exception& e) {
    HALVIO_LOG("Device: a transition failed: " << halvio::quotedForLog(e.what()));
    recover();
  } catch (...) {
    HALVIO_LOG("Device: a transition failed with an unknown error");
    recover();
  }
  m_busy = false;
}

// Acts only in the two states that wait for a result. If connectAction() throws, the state is
// already Connecting, so connect_finished with 0 is queued; TypeSet then fails and the Model's
// state decides between SignedOut and Disconnected.
void DeviceStateMachine::recover() {
  Kind awaited;
  DeviceEvent result{Kind::connect_finished, 0};
  switch (stateIndex()) {
    case Connecting:
      awaited = Kind::connect_finished;
      break;
    case Disconnecting:
      awaited = Kind::disconnect_finished;
      result.kind = Kind::disconnect_finished;
      break;
    // No result is awaited in the other states: the target state stands and the effects after the
    // failed one are skipped.
    default:
      return;
  }
  // A real result already queued wins; adding a second would feed a stale event to a later state.
  for (const DeviceEvent& pending : m_pending) {
    if (pending.kind == awaited) return;
  }
  m_pending.push_back(result);
}
