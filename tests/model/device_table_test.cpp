// Every state x event cell of the connection state machine, on a real Device
// with the real Model online and offline: the device is brought into each
// state, the event is handed to it, and every announcement (state, address,
// LAN address) is compared with the expected table. Connecting and
// Disconnecting are reached from inside the fake connector's actions, so the
// event is processed before the action's own result.
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "cloud/cloud_settings.h"
#include "fakes/fake_device_connector.h"
#include "fakes/test_home.h"
#include "model/device.h"
#include "model/device_impl.h"
#include "model/model.h"
#include "model_test_support.h"

namespace {

using halvio::test::FakeDeviceConnector;
using halvio::test::TestHome;
using Kind = DeviceEvent::Kind;

const char kAddress[] = "10.0.0.5";
const char kLan[] = "10.0.0.6";

struct Snapshot {
  int state;
  std::string ip;
  std::string lan;
  bool operator==(const Snapshot& o) const { return state == o.state && ip == o.ip && lan == o.lan; }
};

std::ostream& operator<<(std::ostream& os, const Snapshot& s) {
  return os << "{" << s.state << "," << s.ip << "," << s.lan << "}";
}

struct TableRow {
  bool taken = false;
  int target = 0;
  bool forgetAddress = false;
  bool forgetLan = false;
  bool connectAction = false;
  bool disconnectAction = false;
};

// The table, in public state values (4 signed out, 3 disconnected,
// 0 connecting, 1 connected, 2 disconnecting).
TableRow expectedRow(int state, Kind kind, int value, bool online) {
  TableRow toDisconnected{true, Device::Disconnected, true, true};
  TableRow toSignedOut{true, Device::SignedOut, false, true};
  switch (state) {
    case Device::SignedOut:
      if (kind == Kind::login_finished && value == 0) return toDisconnected;
      if (kind == Kind::connect_finished && online) return toDisconnected;
      break;
    case Device::Disconnected:
      if (kind == Kind::logout_started) return toSignedOut;
      if (kind == Kind::start_connect) return TableRow{true, Device::Connecting, false, false, true};
      break;
    case Device::Connecting:
      if (kind == Kind::connect_finished) {
        if (value != 0) return TableRow{true, Device::Connected};
        return online ? toDisconnected : toSignedOut;
      }
      break;
    case Device::Connected:
      if (kind == Kind::start_disconnect) return TableRow{true, Device::Disconnecting, false, false, false, true};
      if (kind == Kind::disconnect_finished) return online ? toDisconnected : toSignedOut;
      break;
    case Device::Disconnecting:
      if (kind == Kind::disconnect_finished) return online ? toDisconnected : toSignedOut;
      break;
    default:
      break;
  }
  return TableRow{};
}

// The announcements the events must cause, actions' results included.
std::vector<Snapshot> simulate(int state, std::vector<DeviceEvent> events, bool online) {
  std::vector<Snapshot> out;
  Snapshot now{state, kAddress, kLan};
  for (std::size_t i = 0; i < events.size(); ++i) {
    const TableRow row = expectedRow(now.state, events[i].kind, events[i].value, online);
    if (!row.taken) continue;
    now.state = row.target;
    if (row.forgetAddress) now.ip.clear();
    if (row.forgetLan) now.lan = "-1";
    out.push_back(now);
    // The fake connector answers 3 with the same address; the disconnect
    // action reports its end at once.
    if (row.connectAction) events.push_back(DeviceEvent{Kind::connect_finished, 3});
    if (row.disconnectAction) events.push_back(DeviceEvent{Kind::disconnect_finished, 0});
  }
  return out;
}

using halvio::test::valuesFor;

class DeviceTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every switch to Online refreshes the device list: let that fail at once
    // (nothing listens, no CA bundle to load) instead of looking the
    // service's name up for each cell.
    CloudSettings unreachable;
    unreachable.baseUrl = "https://127.0.0.1:1";
    unreachable.caFile = "/nonexistent/ca.pem";
    Model::setCloudSettings(unreachable);
    model = Model::instance();
  }
  void TearDown() override {
    DeviceConnector::install(nullptr);
    Model::setCloudSettings(CloudSettings());
  }

  TestHome home;
  Model* model = nullptr;
};

TEST_F(DeviceTableTest, EveryCellBehavesAsTheTableSays) {
  const int states[] = {Device::SignedOut, Device::Disconnected, Device::Connecting, Device::Connected,
                        Device::Disconnecting};
  for (int state : states) {
    for (int k = 0; k < DeviceEvent::kKinds; ++k) {
      const Kind kind = static_cast<Kind>(k);
      for (int value : valuesFor(kind)) {
        for (bool online : {false, true}) {
          SCOPED_TRACE("state " + std::to_string(state) + " event " + std::to_string(k) + " value " +
                       std::to_string(value) + (online ? " online" : " offline"));
          model->setState(online ? Model::State::Online : Model::State::Initial);
          auto connector = boost::make_shared<FakeDeviceConnector>();
          connector->type = Device::Lan;
          connector->address = kAddress;
          DeviceConnector::install(connector);

          boost::shared_ptr<Device> device = makeDevice("dev", "");
          auto prime = [&] {
            device->impl().setAddress(kAddress);
            DeviceInfo info = device->info();
            info.lanAddress = kLan;
            device->setInfo(info);
          };
          bool armed = false;  // written and read on the device's worker only
          std::vector<Snapshot> seen;
          boost::signals2::scoped_connection probe = device->stateChanged.connect([&](Device& d) {
            if (armed) seen.push_back(Snapshot{d.state(), d.ip(), d.info().lanAddress});
          });
          const DeviceEvent event{kind, value};
          std::vector<DeviceEvent> events{event};

          if (state != Device::SignedOut) {
            device->impl().dispatch_event(DeviceEvent{Kind::login_finished, 0}, true);
          }
          if (state == Device::Connected || state == Device::Disconnecting) {
            ASSERT_TRUE(device->connect(true));
            ASSERT_EQ(device->state(), Device::Connected);
          }
          prime();

          if (state == Device::Connecting) {
            // Inside the connect action the device is Connecting; the action's
            // own result (type 3) follows the event.
            connector->duringConnect = [&](Device& d) {
              if (armed) return;  // once: a later connect of the same cell is plain
              armed = true;
              d.impl().dispatch_event(event, false);
            };
            events.push_back(DeviceEvent{Kind::connect_finished, 3});
            ASSERT_TRUE(device->connect(true));
          } else if (state == Device::Disconnecting) {
            connector->duringDisconnect = [&](Device& d) {
              if (armed) return;
              armed = true;
              d.impl().dispatch_event(event, false);
            };
            events.push_back(DeviceEvent{Kind::disconnect_finished, 0});
            ASSERT_TRUE(device->disconnect(true));
          } else {
            device->impl().dispatch_event(
                DeviceEvent{Kind::login_finished, 1}, true);  // dropped everywhere: a no-op barrier
            armed = true;  // the worker is idle: no task reads it now
            device->impl().dispatch_event(event, true);
          }

          EXPECT_EQ(seen, simulate(state, events, online));
          probe.disconnect();
        }
      }
    }
  }
}

}  // namespace
