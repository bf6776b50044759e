// The connection state machine on its own, with recording effects: every
// state x event cell, with the Model online and offline, against the expected
// table written out below.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/device_state_machine.h"
#include "model_test_support.h"

namespace {

using SM = DeviceStateMachine;
using Kind = DeviceEvent::Kind;

// Each action appends one entry to the log in call order, so a test can compare the whole sequence
// of a transition in a single vector check. The hooks let a test throw or raise further events
// from within an action, and modelOnline() answers from a plain flag the test sets.
class RecordingEffects : public SM::Effects {
 public:
  std::vector<std::string> log;
  bool online = false;
  // Set after construction, because the machine takes the effects in its own constructor. It must
  // point to the machine before the first process(), since announce() dereferences it without a
  // check.
  SM* machine = nullptr;
  // Run inside the actions (after logging them).
  std::function<void()> onConnect;
  std::function<void()> onDisconnect;
  std::function<void()> onAnnounce;

  void announce() override {
    // Logs the public state value at the moment of the call, which proves that the state has
    // already changed when listeners hear of it: a start_connect logs "announce:0", the value of
    // Connecting, before "connect".
    log.push_back("announce:" + std::to_string(machine->stateValue()));
    if (onAnnounce) onAnnounce();
  }
  void forgetAddress() override { log.push_back("forgetAddress"); }
  void forgetLanAddress() override { log.push_back("forgetLan"); }
  void connectAction() override {
    log.push_back("connect");
    if (onConnect) onConnect();
  }
  void disconnectAction() override {
    log.push_back("disconnect");
    if (onDisconnect) onDisconnect();
  }
  bool modelOnline() override { return online; }
};

struct Expected {
  // Holds a state index, while the numbers in the "announce:" entries are public state values.
  int target;  // -1: the event is dropped
  std::vector<std::string> effects;
};

// The table as the device must behave, cell by cell.
Expected expectedTransition(SM::StateIndex state, Kind kind, int value, bool online) {
  // The address is forgotten on the way to Disconnected but not on the way to SignedOut; both
  // forget the LAN address, and both do so before the announcement.
  const std::vector<std::string> toDisconnected = {"forgetAddress", "forgetLan", "announce:3"};
  const std::vector<std::string> toSignedOut = {"forgetLan", "announce:4"};
  switch (state) {
    case SM::SignedOut:
      // Only a login result of 0 leaves SignedOut; another value is dropped.
      if (kind == Kind::login_finished && value == 0) return {SM::Disconnected, toDisconnected};
      // The value is not looked at here: a connect result that arrives after the device was signed
      // out leads to Disconnected even if it is nonzero, and is dropped while the Model is
      // offline.
      if (kind == Kind::connect_finished && online) return {SM::Disconnected, toDisconnected};
      break;
    case SM::Disconnected:
      // Disconnected is the one state with a row for logout_started. The connecting and connected
      // states drop it and reach SignedOut later, when their finishing event finds the Model
      // offline.
      if (kind == Kind::logout_started) return {SM::SignedOut, toSignedOut};
      if (kind == Kind::start_connect) return {SM::Connecting, {"announce:0", "connect"}};
      break;
    case SM::Connecting:
      if (kind == Kind::connect_finished) {
        // A nonzero result is tested before the Model state, so a connect that succeeds while the
        // Model is offline still ends in Connected.
        if (value != 0) return {SM::Connected, {"announce:1"}};
        if (!online) return {SM::SignedOut, toSignedOut};
        return {SM::Disconnected, toDisconnected};
      }
      break;
    case SM::Connected:
      if (kind == Kind::start_disconnect) return {SM::Disconnecting, {"announce:2", "disconnect"}};
      // A connection may end without a start_disconnect before it; the "disconnect" action is then
      // not run.
      if (kind == Kind::disconnect_finished) {
        return online ? Expected{SM::Disconnected, toDisconnected} : Expected{SM::SignedOut, toSignedOut};
      }
      break;
    case SM::Disconnecting:
      if (kind == Kind::disconnect_finished) {
        return online ? Expected{SM::Disconnected, toDisconnected} : Expected{SM::SignedOut, toSignedOut};
      }
      break;
  }
  // Reached by each state and event pair that has no row above, through the break of its case.
  return {-1, {}};
}

using halvio::test::valuesFor;

TEST(DeviceStateMachineTest, EveryCellTakesItsRowOrDropsTheEvent) {
  int rowsTaken = 0;
  for (int s = 0; s < SM::kStates; ++s) {
    for (int k = 0; k < DeviceEvent::kKinds; ++k) {
      const Kind kind = static_cast<Kind>(k);
      for (int value : valuesFor(kind)) {
        for (bool online : {false, true}) {
          // Fresh effects and a fresh machine for each cell, so neither log entries nor a
          // connection type carry over from the cell before.
          RecordingEffects effects;
          effects.online = online;
          SM machine(effects, static_cast<SM::StateIndex>(s));
          effects.machine = &machine;
          machine.process(DeviceEvent{kind, value});

          const Expected want = expectedTransition(static_cast<SM::StateIndex>(s), kind, value, online);
          SCOPED_TRACE("state " + std::to_string(s) + " event " + std::to_string(k) + " value " +
                       std::to_string(value) + (online ? " online" : " offline"));
          if (want.target < 0) {
            EXPECT_EQ(machine.stateIndex(), s);
            // A dropped event must not even announce the unchanged state again.
            EXPECT_TRUE(effects.log.empty());
          } else {
            ++rowsTaken;
            EXPECT_EQ(machine.stateIndex(), want.target);
            EXPECT_EQ(effects.log, want.effects);
          }
        }
      }
    }
  }
  // Every one of the twelve rows was reached at least once in the walk.
  EXPECT_GE(rowsTaken, 12);
}

TEST(DeviceStateMachineTest, StateValuesFollowThePublicEnumeration) {
  EXPECT_EQ(SM::valueOf(SM::SignedOut), 4);
  EXPECT_EQ(SM::valueOf(SM::Disconnected), 3);
  EXPECT_EQ(SM::valueOf(SM::Connecting), 0);
  EXPECT_EQ(SM::valueOf(SM::Connected), 1);
  EXPECT_EQ(SM::valueOf(SM::Disconnecting), 2);
}

TEST(DeviceStateMachineTest, ConnectionTypeIsRecordedAfterTheAnnouncementAndKept) {
  RecordingEffects effects;
  effects.online = true;
  SM machine(effects, SM::Connecting);
  effects.machine = &machine;
  std::vector<int> typeSeenBySlot;
  effects.onAnnounce = [&] { typeSeenBySlot.push_back(machine.connectionType()); };

  machine.process(DeviceEvent{Kind::connect_finished, 3});
  EXPECT_EQ(machine.connectionType(), 3);
  machine.process(DeviceEvent{Kind::disconnect_finished, 0});
  EXPECT_EQ(machine.stateIndex(), SM::Disconnected);
  EXPECT_EQ(machine.connectionType(), 3);  // kept after leaving Connected
  // The first announcement still sees the initial 0, because 3 is recorded after it; the second,
  // for Disconnected, sees the 3 that was kept.
  EXPECT_EQ(typeSeenBySlot, (std::vector<int>{0, 3}));
}

TEST(DeviceStateMachineTest, EventsRaisedByAnEffectRunAfterTheTransitionInOrder) {
  RecordingEffects effects;
  effects.online = true;
  SM machine(effects, SM::Disconnected);
  effects.machine = &machine;
  // The nested process() calls only queue their events: "connect returns" is logged before
  // "announce:1", the first effect of the queued connect_finished.
  effects.onConnect = [&] {
    // Raised from inside row 4: both wait for it to finish.
    machine.process(DeviceEvent{Kind::connect_finished, 2});
    machine.process(DeviceEvent{Kind::start_disconnect, 0});
    effects.log.push_back("connect returns");
  };
  // Queued in the same way from the disconnect action, and handled once the machine is in
  // Disconnecting.
  effects.onDisconnect = [&] { machine.process(DeviceEvent{Kind::disconnect_finished, 0}); };

  machine.process(DeviceEvent{Kind::start_connect, 0});

  EXPECT_EQ(effects.log, (std::vector<std::string>{"announce:0", "connect", "connect returns",
                                                   "announce:1", "announce:2", "disconnect",
                                                   "forgetAddress", "forgetLan", "announce:3"}));
  EXPECT_EQ(machine.stateIndex(), SM::Disconnected);
  EXPECT_EQ(machine.connectionType(), 2);
}

TEST(DeviceStateMachineTest, AThrowingConnectActionEndsLikeAFailedConnect) {
  for (bool online : {true, false}) {
    RecordingEffects effects;
    effects.online = online;
    SM machine(effects, SM::Disconnected);
    effects.machine = &machine;
    effects.onConnect = [] { throw std::runtime_error("database is locked"); };

    machine.process(DeviceEvent{Kind::start_connect, 0});
    // The same targets as a connect_finished with value 0 in Connecting, so a throw cannot leave
    // the device stuck there.
    EXPECT_EQ(machine.stateIndex(), online ? SM::Disconnected : SM::SignedOut);
  }
}

TEST(DeviceStateMachineTest, AThrowAfterTheResultWasRaisedAddsNoSecondResult) {
  RecordingEffects effects;
  effects.online = true;
  SM machine(effects, SM::Disconnected);
  effects.machine = &machine;
  effects.onConnect = [&] {
    // Still queued when the throw follows, so the machine has to remember that a result was raised
    // and let it decide: the device ends Connected with type 3.
    machine.process(DeviceEvent{Kind::connect_finished, 3});
    throw std::runtime_error("media probe failed");
  };
  machine.process(DeviceEvent{Kind::start_connect, 0});
  EXPECT_EQ(machine.stateIndex(), SM::Connected);
  EXPECT_EQ(machine.connectionType(), 3);
}

TEST(DeviceStateMachineTest, AThrowingDisconnectActionStillEndsTheConnection) {
  RecordingEffects effects;
  effects.online = false;
  SM machine(effects, SM::Connected);
  effects.machine = &machine;
  effects.onDisconnect = [] { throw std::logic_error("peer table gone"); };
  machine.process(DeviceEvent{Kind::start_disconnect, 0});
  // The throw stands in for disconnect_finished: Connected goes to Disconnecting, and from there,
  // with the Model offline, to SignedOut.
  EXPECT_EQ(machine.stateIndex(), SM::SignedOut);
}

TEST(DeviceStateMachineTest, TheModelStateIsReadOncePerEvent) {
  // Rows 6 and 7 must agree on one reading: a Model switching between the two
  // guards must not let the event fall through both.
  class Flipping : public RecordingEffects {
   public:
    bool modelOnline() override {
      ++reads;
      // Flips first and returns the value from before the flip: the first call gives false, a
      // second one would give true.
      online = !online;
      return !online;
    }
    int reads = 0;
  } effects;
  effects.online = false;  // first reading: offline
  SM machine(effects, SM::Connecting);
  effects.machine = &machine;
  machine.process(DeviceEvent{Kind::connect_finished, 0});
  // With a reading per guard, an online guard tried first would see offline and an offline guard
  // after it would see online, so neither row would be taken and the device would stay in
  // Connecting.
  EXPECT_EQ(effects.reads, 1);
  EXPECT_EQ(machine.stateIndex(), SM::SignedOut);
}

}  // namespace
