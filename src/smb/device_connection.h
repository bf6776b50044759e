#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "smb/device_directory.h"
#include "smb/smb_connection.h"

// The SMB connection the application uses for every smb URL. The host of the
// application's URLs is a device key, not an address: on connect the
// connection looks the key up in the installed DeviceDirectory (the core's
// devices), makes sure the device itself is connected, fills in missing
// credentials and then opens an inner transport connection to the device's
// current address (the operating system's network, or the tunnel for
// addresses beginning "5.").
//
// Credentials: a URL without user gets the device's SMB user name with the
// account's password, or, when the device has no SMB user name, the
// account's user and password (DeviceDirectory::account). Only a device the directory knows
// gets them: a key it does not know (or no directory at all) is used as the
// address as it stands, with the URL's own credentials.
//
// Failures:
// - the device is found but cannot be reached (not connected after its
//   connect attempt, also when it is signed out): the directory's
//   std::runtime_error "Cannot connect to device" (with the device's cause
//   after it); no transport is made;
// - a device that another caller is connecting is waited for, and then judged
//   the same way;
// - the transport's connect failing: its error passes up and the transport is
//   dropped, so the next connect looks the device up again (its address may
//   have changed); a failure to reach the address (anything but an SMB
//   answer) is also reported to the directory's entry (unreachable), so the
//   device shows as not connected;
// - a transport read or write failing: its error passes up and this
//   connection's ids are cleared, so the next user connects again instead of
//   sending on a dead session;
// - a tunnel address (5.x): the transport is LWIPAsioConnection, over the
//   tunnel's stack; with no tunnel up its connect fails ("connect: ...").
//
// Flags2 and capabilities stay at this connection's defaults whatever the
// transport negotiated: requests carry 0xC841 and large reads and writes are
// not used. Only CAP_INFOLEVEL_PASSTHRU is the device's (whether a rename
// may replace a file in one step).
//
// Threads: mutex() (recursive) is held by connect, disconnect and every
// exchange sent on the connection, so one thread uses it at a time. Connect
// blocks the caller while the device connects (seconds through the tunnel).
// A connect waiting for the device can be interrupted (boost thread
// interruption), which is how a cancelled download leaves.
class DeviceConnection : public com_tobrant::SMBConnection {
 public:
  // Raises the URL errors of SMBConnection::setUrl. Sends nothing.
  explicit DeviceConnection(const std::string& url);
  // Drops the transport, which disconnects it (errors swallowed).
  ~DeviceConnection() override;

  // Never used: connect() is overridden.
  void closeSocket() override {}
  bool openSocket() override { return false; }
  // Forwarded to the transport; without one, SMBError(-1, "Not connected").
  // A transport failure (no SMB answer) tells the device it is unreachable
  // and drops the transport, as a failed connect does.
  void write(const com_tobrant::Buffer& buffer) override;
  void read(com_tobrant::Buffer& buffer) override;
  // The transport keeps the reply's deadline.
  void readWithin(com_tobrant::Buffer& buffer, com_tobrant::ReplyDeadline& deadline) override;
  // Given to every transport made from now on (and to the current one).
  void setIoTimeout(std::chrono::milliseconds timeout) override;
  void setIdleReplies(bool idle) override;
  // Gives up this connection and its transport (also one made later); a
  // connect given up so never marks the device unreachable.
  void abort() override;

  void connect() override;
  // Disconnects and drops the transport; nothing without one. When the
  // transport's disconnect fails, its error passes up, the transport stays and
  // the ids are cleared.
  void disconnect() override;

  // The inner connection, null before connect and after disconnect or a
  // failed connect. For diagnostics and tests; never send on it directly.
  const com_tobrant::SMBConnection* transport() const { return transport_.get(); }

 private:
  void createTransport();
  void clearIds();
  // A transport failure (no SMB answer) during an exchange: the device is
  // told it is unreachable and the transport dropped.
  void dropLostTransport(const std::string& cause);
  // Puts next in the transport's place; the old one is destroyed after
  // transportMutex_ is released.
  void replaceTransport(std::unique_ptr<com_tobrant::SMBConnection> next);

  // Written under mutex_ and transportMutex_ both: the owner thread reads it
  // under mutex_, abort() under transportMutex_ alone.
  std::unique_ptr<com_tobrant::SMBConnection> transport_;
  std::mutex transportMutex_;
  // The directory's device the transport was made for; null for a key no
  // device has.
  std::shared_ptr<DeviceDirectory::Entry> device_;
  // The transport carries the account's credentials (filled from the
  // directory), not ones the URL or the caller gave.
  bool accountCredentials_ = false;
  std::string url_;
  std::optional<std::chrono::milliseconds> ioTimeout_;  // the transports' own when not set
};

// Makes every connection the SMB library creates a DeviceConnection
// (com_tobrant::setConnectionCreator). Safe to call more than once.
void installDeviceConnections();
