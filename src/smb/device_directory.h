#pragma once

#include <memory>
#include <string>

// What a DeviceConnection needs to know about the devices its URLs name: the
// host of the application's smb URLs is a device key, which only the
// program's core can turn into a device, its credentials and its address.
// The core implements this interface and installs it when it starts its
// network side; the SMB library never sees the core's own types.
//
// With no directory installed no key names a device: every host is used as
// the address it stands for, with the URL's own credentials.
//
// Threads: every operation may be called from any thread; the directory is
// replaced (or removed) while connections use the previous one, which stays
// alive as long as they hold it.
class DeviceDirectory {
 public:
  // One device as the directory found it. Keeps the device alive while held.
  class Entry {
   public:
    virtual ~Entry() = default;
    // The device's own SMB user name; empty when it has none.
    virtual std::string smbUser() const = 0;
    // Makes sure the device is connected: a disconnected device is
    // connected and the outcome waited for; an attempt under way elsewhere
    // is waited for. Blocks the caller (seconds through the tunnel); the
    // wait is an interruption point of boost::thread. Throws
    // std::runtime_error "Cannot connect to device" when the device is not
    // connected afterwards, followed by ": " and the device's cause where
    // the directory knows it.
    virtual void connect() = 0;
    // The address the device is reached at now (LAN or tunnel); empty when
    // it has none.
    virtual std::string address() const = 0;
    // Connecting to that address, or an exchange on the connection, failed
    // without an SMB answer (refused, no answer, no route, the connection
    // broke off): cause is the error's text. The device then counts
    // as not connected. Nothing by default.
    virtual void unreachable(const std::string& cause) { (void)cause; }
    // A session with the device's SMB server was set up: it answers
    // requests. guestForAccount: the session carried the account's
    // credentials and the server logged it on as guest (it did not take
    // them). Nothing by default.
    virtual void answered(bool guestForAccount) { (void)guestForAccount; }
  };

  // The account's credentials on the peer network: the SMB credentials of
  // known devices for which nothing better is known.
  struct Account {
    std::string user;
    std::string password;
  };

  virtual ~DeviceDirectory() = default;

  // The device whose key is key; null when no device has it.
  virtual std::shared_ptr<Entry> find(const std::string& key) = 0;
  // The account kept from the last peer-network sign-in (empty before).
  virtual Account account() = 0;

  // Thread-safe.
  static void install(std::shared_ptr<DeviceDirectory> directory);
  static std::shared_ptr<DeviceDirectory> installed();
};
