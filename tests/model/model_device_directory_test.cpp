// The Model's devices behind the SMB library's device connections: a
// DeviceConnection against a real smbd (NT1) on the device's address
// 127.0.0.2, with devices in the Model whose connect action is a fake
// connector: which credentials and address reach the transport, devices that
// do not connect, a connect that meets a device already connecting, tunnel
// addresses, and what a failed transport leaves behind.
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "model/db/db_helper.h"
#include "model/device.h"
#include "fakes/fake_device_connector.h"
#include "fakes/test_home.h"
#include "model/model.h"
#include "model/model_device_directory.h"
#include "peers/smbd_server.h"
#include "smb/device_connection.h"
#include "smb/nt_create.h"
#include "smb/smb_error.h"
#include "platform/text_conversions.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

const char kAddress[] = "127.0.0.2";
const char kSmbUser[] = "nasuser";
const char kPeerUser[] = "alice-p2p";
const char kPeerPassword[] = "peer-pw";

// (Named apart from the device beds' waitUntil, which may share this file's
// unity batch.)
bool holdsWithin20s(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string text(const std::wstring& wide) { return com_tobrant::utf32ToUtf8(wide); }

// Opens the share's root folder: one exchange on the connection.
void touchShare(com_tobrant::SMBConnection& connection) {
  com_tobrant::SMBNTCreateRequest request(L"", com_tobrant::nt_create::kGenericRead, com_tobrant::nt_create::kShareRead,
                                          com_tobrant::nt_create::kFileOpen, 0);
  request.send(connection);
}

class ModelDeviceDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    SmbdOptions options;
    options.address = kAddress;
    options.user = kSmbUser;
    options.password = kPeerPassword;
    // Guests (unknown users, no user) may use the share, so a connection
    // succeeds whatever credentials it carries and the test can look at them.
    options.share = SmbdShare{"data", {}, false, {"guest ok = yes"}};
    m_smbd.reset(new SmbdServer(options));
    m_smbd->start();

    m_connector = boost::make_shared<FakeDeviceConnector>();
    m_connector->address = kAddress;
    DeviceConnector::install(m_connector);
    DeviceDirectory::install(std::make_shared<ModelDeviceDirectory>());
    storeDevices({"dev-a", "dev-b"});
    Model::setPeerCredentials(kPeerUser, kPeerPassword);
    setSmbUser("dev-a", kSmbUser);
  }
  void TearDown() override {
    DeviceDirectory::install(nullptr);
    DeviceConnector::install(nullptr);
    Model::setPeerCredentials("", "");
  }

  // Puts the devices into the database and makes a Model that reads them.
  void storeDevices(const std::vector<std::string>& ids) {
    {
      std::vector<boost::shared_ptr<Device>> devices;
      for (const std::string& id : ids) devices.push_back(makeDevice(id, ""));
      DbHelper db;
      db.saveDevices(devices);
    }
    Model::destroyInstance();
    Model::instance();
  }
  boost::shared_ptr<Device> device(const char* id) { return Model::instance()->findDevice(id); }
  void setSmbUser(const char* id, const std::string& user) {
    DeviceInfo info = device(id)->info();
    info.smbUser = user;
    device(id)->setInfo(info);
  }
  // Signed out -> disconnected, as the peer-network sign-in does.
  void makeUsable(const char* id) {
    device(id)->loginFinished(0);
    ASSERT_TRUE(holdsWithin20s([&] { return device(id)->state() == Device::Disconnected; }));
  }
  // An address that did not answer drops the device by itself (it may be
  // reached on another one next time); its disconnect runs on the device's
  // own thread.
  bool waitUntilDropped(const char* id) {
    return holdsWithin20s([&] {
      const Device::State state = device(id)->state();
      return state == Device::Disconnected || state == Device::SignedOut;
    });
  }

  TestHome m_home;
  std::unique_ptr<SmbdServer> m_smbd;
  boost::shared_ptr<FakeDeviceConnector> m_connector;
};

TEST_F(ModelDeviceDirectoryTest, FillsCredentialsOnlyForKnownDevicesAndUsesTheirAddress) {
  makeUsable("dev-a");
  makeUsable("dev-b");
  struct Case {
    const char* url;
    const wchar_t* setUser;  // SMBConnection::setUser before connecting, when set
    const char* user;
    const char* password;
    const char* host;
  };
  const Case cases[] = {
      // No user: the device's SMB user name with the kept peer password.
      {"smb://dev-a/data", nullptr, kSmbUser, kPeerPassword, kAddress},
      // The URL's own user and password; only the host is replaced.
      {"smb://visitor:pw2@dev-a/data", nullptr, "visitor", "pw2", kAddress},
      // A user set before connecting wins over the device's.
      {"smb://dev-a/data", L"Guest", "Guest", "", kAddress},
      // A device without SMB user name: the kept peer user and password.
      {"smb://dev-b/data", nullptr, kPeerUser, kPeerPassword, kAddress},
      // A key the Model does not know is an address: no account credentials.
      {"smb://127.0.0.2/data", nullptr, "", "", kAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    DeviceConnection connection(c.url);
    if (c.setUser) connection.setUser(c.setUser);
    ASSERT_NO_THROW(connection.connect()) << m_smbd->log();
    ASSERT_NE(nullptr, connection.transport());
    EXPECT_EQ(c.user, text(connection.transport()->user()));
    EXPECT_EQ(c.password, text(connection.transport()->password()));
    EXPECT_EQ(c.host, connection.transport()->host());
    EXPECT_EQ("data", connection.transport()->share());
    EXPECT_NE(0, connection.tid());
    EXPECT_EQ(connection.transport()->tid(), connection.tid());
    EXPECT_EQ(connection.transport()->uid(), connection.uid());
    EXPECT_NO_THROW(touchShare(connection));
    connection.disconnect();
    EXPECT_EQ(nullptr, connection.transport());
    EXPECT_EQ(0, connection.tid());
  }
  EXPECT_EQ(2, m_connector->connects);  // each device connected once, then used at once
}

TEST_F(ModelDeviceDirectoryTest, TheAccountsPasswordReallyLogsOnAsTheDevicesUser) {
  makeUsable("dev-a");
  Model::setPeerCredentials(kPeerUser, "wrong");
  DeviceConnection refused("smb://dev-a/data");
  try {
    refused.connect();
    FAIL() << "logged on with a wrong password";
  } catch (const com_tobrant::SMBError& e) {
    EXPECT_EQ(0xC000006Du, static_cast<std::uint32_t>(e.code()));
  }
  EXPECT_EQ(nullptr, refused.transport());
}

TEST_F(ModelDeviceDirectoryTest, DevicesThatAreNotConnectedFail) {
  // Signed out: not waited for, no connect attempt.
  DeviceConnection signedOut("smb://dev-a/data");
  EXPECT_THROW(
      {
        try {
          signedOut.connect();
        } catch (const std::runtime_error& e) {
          // The device's cause follows the words every caller shows.
          EXPECT_STREQ("Cannot connect to device: dev-a waits for a sign-in", e.what());
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(0, m_connector->connects);

  // Disconnected, and its connect attempt finds no address.
  makeUsable("dev-a");
  m_connector->type = 0;
  DeviceConnection failing("smb://dev-a/data");
  EXPECT_THROW(failing.connect(), std::runtime_error);
  EXPECT_EQ(nullptr, failing.transport());
  EXPECT_EQ(1, m_connector->connects);
  EXPECT_THROW(failing.write(com_tobrant::Buffer(4, 0)), com_tobrant::SMBError);
}

TEST_F(ModelDeviceDirectoryTest, AConnectMeetingADeviceAlreadyConnectingWaitsForItsOutcome) {
  struct Case {
    std::int32_t type;
    bool connects;
  };
  for (const Case& c : {Case{3, true}, Case{0, false}}) {
    SCOPED_TRACE(c.type);
    makeUsable("dev-a");
    m_connector->type = c.type;
    m_connector->hold();
    ASSERT_TRUE(device("dev-a")->connect(false));  // e.g. the file browser
    m_connector->waitUntilEntered();

    std::atomic<bool> done{false};
    std::atomic<bool> connected{false};
    std::string failure;
    DeviceConnection download("smb://dev-a/data");
    std::thread downloader([&] {
      try {
        download.connect();
        connected = true;
      } catch (const std::exception& e) {
        failure = e.what();
      }
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load()) << "did not wait: " << failure;
    m_connector->release();
    downloader.join();
    EXPECT_EQ(c.connects, connected.load()) << failure;
    if (!c.connects) {
      EXPECT_EQ("Cannot connect to device: dev-a cannot be reached: no address was found for it", failure);
    } else {
      EXPECT_NE(0, download.tid());
      download.disconnect();
      ASSERT_TRUE(device("dev-a")->disconnect(true));
    }
  }
  EXPECT_EQ(2, m_connector->connects);  // the waiting connection started none of its own
}

TEST_F(ModelDeviceDirectoryTest, TunnelAddressesGoThroughTheTunnelTransport) {
  struct Case {
    const char* address;
    bool tunnel;
  };
  for (const Case& c : {Case{"5.1.2.3", true}, Case{"55.1.2.3", false}}) {
    SCOPED_TRACE(c.address);
    makeUsable("dev-a");
    m_connector->address = c.address;
    DeviceConnection connection("smb://dev-a/data");
    try {
      connection.connect();
      ADD_FAILURE() << "connected";
    } catch (const std::exception& e) {
      // Each transport tried the address and found no route: the tunnel's
      // stack has no interface up here, the system has only loopback.
      EXPECT_EQ(std::string(e.what()).rfind("connect", 0), 0u) << e.what();
    }
    EXPECT_EQ(nullptr, connection.transport());
    ASSERT_TRUE(waitUntilDropped("dev-a"));
  }
}

TEST_F(ModelDeviceDirectoryTest, ATransportFailureClearsTheIds) {
  makeUsable("dev-a");
  DeviceConnection connection("smb://dev-a/data");
  connection.connect();
  ASSERT_NE(0, connection.tid());

  m_smbd->kill();
  EXPECT_ANY_THROW(touchShare(connection));
  EXPECT_EQ(0, connection.tid());  // users connect again instead of sending on it
  EXPECT_EQ(0, connection.uid());
  // A transport that failed without an SMB answer marks the device not
  // connected: it is connected again before the next session.
  ASSERT_TRUE(waitUntilDropped("dev-a"));

  m_smbd->start();
  makeUsable("dev-a");
  connection.connect();
  EXPECT_NE(0, connection.tid());
  EXPECT_NO_THROW(touchShare(connection));
}

TEST_F(ModelDeviceDirectoryTest, AFailedConnectDropsTheTransportAndTheNextOneUsesTheNewAddress) {
  makeUsable("dev-a");
  m_connector->address = "127.0.0.3";  // nothing listens there
  DeviceConnection connection("smb://dev-a/data");
  EXPECT_ANY_THROW(connection.connect());
  EXPECT_EQ(nullptr, connection.transport());
  EXPECT_EQ(0, connection.tid());

  // The device is reached on another address now.
  ASSERT_TRUE(waitUntilDropped("dev-a"));
  makeUsable("dev-a");
  m_connector->address = kAddress;
  ASSERT_NO_THROW(connection.connect()) << m_smbd->log();
  ASSERT_NE(nullptr, connection.transport());
  EXPECT_EQ(kAddress, connection.transport()->host());
  EXPECT_NO_THROW(touchShare(connection));
}

// Lines of log that contain part.
int linesWith(const std::string& log, const std::string& part) {
  int count = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find(part) != std::string::npos) ++count;
  return count;
}

// A device whose SMB server cannot be reached while several users ask for
// it again and again (a retry timer, several screens): each cause is logged
// once, until the device answers over SMB again, which is said once and
// announced; from then on a new outage is logged again. A bare connect is
// no answer.
TEST_F(ModelDeviceDirectoryTest, ACauseThatStaysIsLoggedOnceUntilTheDeviceAnswersAgain) {
  makeUsable("dev-a");
  std::atomic<int> answers{0};
  boost::signals2::scoped_connection counting =
      device("dev-a")->smbAnswered.connect([&](Device&) { ++answers; });
  m_connector->address = "127.0.0.3";  // nothing listens there: refused
  testing::internal::CaptureStderr();
  for (int round = 0; round < 5; ++round) {
    DeviceConnection connection("smb://dev-a/data");
    EXPECT_ANY_THROW(connection.connect());
    ASSERT_TRUE(waitUntilDropped("dev-a"));
    { LockedShares asked = device("dev-a")->shares(true); }
    ASSERT_TRUE(holdsWithin20s([&] { return !device("dev-a")->isRefreshing(); }));
    // The device connects (its connect action works) but that answers nothing.
    device("dev-a")->connect(true);
  }
  ASSERT_TRUE(holdsWithin20s([&] { return !device("dev-a")->isRefreshing(); }));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(linesWith(log, "dev-a: dev-a is not reachable: connection refused"), 1) << log;
  // Its DCE/RPC request failed while it was not connected: no RAP try.
  EXPECT_EQ(linesWith(log, "dev-a: srvsvc share list failed"), 0) << log;
  EXPECT_EQ(linesWith(log, "dev-a: share list failed"), 1) << log;
  EXPECT_EQ(answers.load(), 0);

  // The device answers again: said once, announced.
  m_connector->address = kAddress;
  testing::internal::CaptureStderr();
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(holdsWithin20s([&] {
      // Dropped devices of a Model that is not online are signed out.
      const Device::State state = device("dev-a")->state();
      if (state == Device::SignedOut) device("dev-a")->loginFinished(0);
      return state == Device::Connected || (state == Device::Disconnected && device("dev-a")->connect(true));
    })) << "state " << device("dev-a")->state();
    DeviceConnection connection("smb://dev-a/data");
    ASSERT_NO_THROW(connection.connect()) << m_smbd->log();
  }
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(linesWith(log, "dev-a: answers over SMB again"), 1) << log;
  EXPECT_EQ(answers.load(), 2);

  // A new outage is a new spell: logged again.
  device("dev-a")->disconnect(true);
  ASSERT_TRUE(waitUntilDropped("dev-a"));
  if (device("dev-a")->state() == Device::SignedOut) makeUsable("dev-a");
  m_connector->address = "127.0.0.3";
  testing::internal::CaptureStderr();
  {
    DeviceConnection connection("smb://dev-a/data");
    EXPECT_ANY_THROW(connection.connect());
  }
  ASSERT_TRUE(waitUntilDropped("dev-a"));
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(linesWith(log, "is not reachable: connection refused"), 1) << log;
  EXPECT_NE(device("dev-a")->connectError(), "");

  // Signing out forgets the cause: it belonged to the session that ended.
  device("dev-a")->onLogout();
  EXPECT_EQ(device("dev-a")->connectError(), "");
}

}  // namespace
}  // namespace halvio::test
