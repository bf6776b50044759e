// DeviceConnection on its own, against a real smbd (NT1) on 127.0.0.2 and a
// scripted device directory: which credentials and address reach the
// transport, devices that cannot be reached, tunnel addresses, and what a
// failed transport leaves behind. (The Model's own directory behind the same
// connection is tested in tests/model.)
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "peers/smbd_server.h"
#include "platform/text_conversions.h"
#include "smb/device_connection.h"
#include "smb/device_directory.h"
#include "smb/nt_create.h"
#include "smb/smb_error.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

const char kAddress[] = "127.0.0.2";
const char kSmbUser[] = "nasuser";
const char kAccountUser[] = "alice-p2p";
const char kAccountPassword[] = "peer-pw";

std::string text(const std::wstring& wide) { return com_tobrant::utf32ToUtf8(wide); }

// Opens the share's root folder: one exchange on the connection.
void touchShare(com_tobrant::SMBConnection& connection) {
  com_tobrant::SMBNTCreateRequest request(L"", com_tobrant::nt_create::kGenericRead, com_tobrant::nt_create::kShareRead,
                                          com_tobrant::nt_create::kFileOpen, 0);
  request.send(connection);
}

// Devices by key, each with an SMB user, an address and whether it can be
// reached; counts what the connection asks.
class ScriptedDirectory : public DeviceDirectory {
 public:
  struct Known {
    std::string smbUser;
    std::string address = kAddress;
    bool reachable = true;
  };

  std::shared_ptr<Entry> find(const std::string& key) override {
    ++finds;
    auto it = devices.find(key);
    if (it == devices.end()) return nullptr;
    return std::make_shared<ScriptedEntry>(*this, it->second);
  }
  Account account() override { return Account{kAccountUser, accountPassword}; }

  std::map<std::string, Known> devices;
  std::string accountPassword = kAccountPassword;
  int finds = 0;
  int connects = 0;
  std::vector<std::string> lost;  // causes the connection reported the device unreachable with
  std::vector<bool> answers;      // each session set up: logged on as guest with the account's credentials

 private:
  class ScriptedEntry : public Entry {
   public:
    ScriptedEntry(ScriptedDirectory& directory, const Known& known) : m_directory(directory), m_known(known) {}
    std::string smbUser() const override { return m_known.smbUser; }
    void connect() override {
      ++m_directory.connects;
      if (!m_known.reachable) throw std::runtime_error("Cannot connect to device");
    }
    std::string address() const override { return m_known.address; }
    void unreachable(const std::string& cause) override { m_directory.lost.push_back(cause); }
    void answered(bool guestForAccount) override { m_directory.answers.push_back(guestForAccount); }

   private:
    ScriptedDirectory& m_directory;
    const Known m_known;
  };
};

class DeviceConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    SmbdOptions options;
    options.address = kAddress;
    options.user = kSmbUser;
    options.password = kAccountPassword;
    // Guests (unknown users, no user) may use the share, so a connection
    // succeeds whatever credentials it carries and the test can look at them.
    options.share = SmbdShare{"data", {}, false, {"guest ok = yes"}};
    m_smbd.reset(new SmbdServer(options));
    m_smbd->start();

    m_directory = std::make_shared<ScriptedDirectory>();
    m_directory->devices["dev-a"].smbUser = kSmbUser;
    m_directory->devices["dev-b"];  // no SMB user of its own
    DeviceDirectory::install(m_directory);
  }
  void TearDown() override { DeviceDirectory::install(nullptr); }

  std::unique_ptr<SmbdServer> m_smbd;
  std::shared_ptr<ScriptedDirectory> m_directory;
};

TEST_F(DeviceConnectionTest, FillsCredentialsOnlyForKnownDevicesAndUsesTheirAddress) {
  struct Case {
    const char* url;
    const wchar_t* setUser;  // SMBConnection::setUser before connecting, when set
    bool installed;          // a directory is installed
    const char* user;
    const char* password;
    int connects;            // devices the directory was asked to connect
  };
  const Case cases[] = {
      // No user: the device's SMB user name with the account's password.
      {"smb://dev-a/data", nullptr, true, kSmbUser, kAccountPassword, 1},
      // The URL's own user and password; only the host is replaced.
      {"smb://visitor:pw2@dev-a/data", nullptr, true, "visitor", "pw2", 1},
      // A user set before connecting wins over the device's.
      {"smb://dev-a/data", L"Guest", true, "Guest", "", 1},
      // A device without SMB user name: the account's user and password.
      {"smb://dev-b/data", nullptr, true, kAccountUser, kAccountPassword, 1},
      // A key no device has is an address: no account credentials.
      {"smb://127.0.0.2/data", nullptr, true, "", "", 0},
      // No directory: every key is an address.
      {"smb://127.0.0.2/data", nullptr, false, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    DeviceDirectory::install(c.installed ? m_directory : nullptr);
    m_directory->connects = 0;
    DeviceConnection connection(c.url);
    if (c.setUser) connection.setUser(c.setUser);
    ASSERT_NO_THROW(connection.connect()) << m_smbd->log();
    ASSERT_NE(nullptr, connection.transport());
    EXPECT_EQ(c.user, text(connection.transport()->user()));
    EXPECT_EQ(c.password, text(connection.transport()->password()));
    EXPECT_EQ(kAddress, connection.transport()->host());
    EXPECT_EQ("data", connection.transport()->share());
    EXPECT_EQ(c.connects, m_directory->connects);
    EXPECT_NE(0, connection.tid());
    EXPECT_EQ(connection.transport()->tid(), connection.tid());
    EXPECT_EQ(connection.transport()->uid(), connection.uid());
    // smbd's MaxMpxCount, taken over for the transfers' requests in flight.
    EXPECT_EQ(50, connection.maxMpxCount());
    EXPECT_NO_THROW(touchShare(connection));
    connection.disconnect();
    EXPECT_EQ(nullptr, connection.transport());
    EXPECT_EQ(0, connection.tid());
  }
}

TEST_F(DeviceConnectionTest, TheAccountsPasswordReallyLogsOnAsTheDevicesUser) {
  m_directory->accountPassword = "wrong";
  DeviceConnection refused("smb://dev-a/data");
  try {
    refused.connect();
    FAIL() << "logged on with a wrong password";
  } catch (const com_tobrant::SMBError& e) {
    EXPECT_EQ(0xC000006Du, static_cast<std::uint32_t>(e.code()));
  }
  EXPECT_EQ(nullptr, refused.transport());
}

TEST_F(DeviceConnectionTest, ADeviceThatCannotBeReachedLeavesNoTransport) {
  m_directory->devices["dev-a"].reachable = false;
  DeviceConnection connection("smb://dev-a/data");
  try {
    connection.connect();
    FAIL() << "connected";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Cannot connect to device", e.what());
  }
  EXPECT_EQ(nullptr, connection.transport());
  EXPECT_THROW(connection.write(com_tobrant::Buffer(4, 0)), com_tobrant::SMBError);
}

TEST_F(DeviceConnectionTest, TunnelAddressesGoThroughTheTunnelTransport) {
  struct Case {
    const char* address;
    bool tunnel;
  };
  for (const Case& c : {Case{"5.1.2.3", true}, Case{"55.1.2.3", false}}) {
    SCOPED_TRACE(c.address);
    m_directory->devices["dev-a"].address = c.address;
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
  }
}

TEST_F(DeviceConnectionTest, ATransportFailureClearsTheIds) {
  DeviceConnection connection("smb://dev-a/data");
  connection.connect();
  ASSERT_NE(0, connection.tid());

  m_smbd->kill();
  EXPECT_ANY_THROW(touchShare(connection));
  EXPECT_EQ(0, connection.tid());  // users connect again instead of sending on it
  EXPECT_EQ(0, connection.uid());
  // No SMB answer: the device counts as not connected, and the next connect
  // looks it up again.
  ASSERT_EQ(1u, m_directory->lost.size());
  EXPECT_FALSE(m_directory->lost[0].empty());
  EXPECT_EQ(nullptr, connection.transport());

  m_smbd->start();
  connection.connect();
  EXPECT_NE(0, connection.tid());
  EXPECT_NO_THROW(touchShare(connection));
}

TEST_F(DeviceConnectionTest, AGuestSessionForTheAccountsCredentialsIsNamedSo) {
  struct Case {
    const char* url;
    const char* smbUser;  // the device's SMB user, unknown to smbd unless kSmbUser
    bool guest;
  };
  const Case cases[] = {
      // The server takes the credentials: the user's own session.
      {"smb://dev-a/data", kSmbUser, false},
      // An unknown user is mapped to guest ("map to guest = Bad User").
      {"smb://dev-a/data", "stranger", true},
      // Credentials the URL names are not the account's: nothing is said.
      {"smb://stranger:pw@dev-a/data", kSmbUser, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " as " + c.smbUser);
    m_directory->devices["dev-a"].smbUser = c.smbUser;
    m_directory->answers.clear();
    DeviceConnection connection(c.url);
    ASSERT_NO_THROW(connection.connect()) << m_smbd->log();
    ASSERT_EQ(1u, m_directory->answers.size());
    EXPECT_EQ(c.guest, m_directory->answers[0]);
    connection.disconnect();
  }
}

TEST_F(DeviceConnectionTest, AnSmbRefusalOrAStopIsNoLoss) {
  DeviceConnection connection("smb://dev-a/data");
  connection.connect();
  // The server answers (an error status): the device is there.
  com_tobrant::SMBNTCreateRequest missing(L"no-such-file", com_tobrant::nt_create::kGenericRead,
                                          com_tobrant::nt_create::kShareRead, com_tobrant::nt_create::kFileOpen, 0);
  EXPECT_THROW(missing.send(connection), com_tobrant::SMBError);
  // A stop closes the socket under the exchange: nothing is said of the device.
  connection.abort();
  EXPECT_ANY_THROW(touchShare(connection));
  EXPECT_TRUE(m_directory->lost.empty());
}

TEST_F(DeviceConnectionTest, AFailedConnectDropsTheTransportAndTheNextOneLooksTheDeviceUpAgain) {
  m_directory->devices["dev-a"].address = "127.0.0.3";  // nothing listens there
  DeviceConnection connection("smb://dev-a/data");
  EXPECT_ANY_THROW(connection.connect());
  EXPECT_EQ(nullptr, connection.transport());
  EXPECT_EQ(0, connection.tid());
  EXPECT_EQ(1, m_directory->finds);

  // The device is reached on another address now.
  m_directory->devices["dev-a"].address = kAddress;
  ASSERT_NO_THROW(connection.connect()) << m_smbd->log();
  EXPECT_EQ(2, m_directory->finds);
  ASSERT_NE(nullptr, connection.transport());
  EXPECT_EQ(kAddress, connection.transport()->host());
  EXPECT_NO_THROW(touchShare(connection));
}

}  // namespace
}  // namespace halvio::test
