/*
 * Chooses the class behind a new SMB connection: an installed creator function decides if there is
 * one, otherwise the system socket transport is used. The creator is shared by the whole process
 * and guarded by one mutex.
 */
#include "smb/connection_factory.h"

#include <mutex>

#include "smb/asio_connection.h"
#include "smb/lwip_asio_connection.h"
#include "smb/smb_error.h"

namespace com_tobrant {
namespace {

std::mutex& creatorMutex() {
  static std::mutex mutex;
  return mutex;
}

ConnectionCreator& installedCreator() {
  static ConnectionCreator creator;
  return creator;
}

}  // namespace

std::unique_ptr<SMBConnection> makeConnection(const std::string& url, Transport transport) {
  switch (transport) {
    case Transport::System:
      return std::make_unique<AsioConnection>(url);
    case Transport::Tunnel:
      return std::make_unique<LWIPAsioConnection>(url);
  }
  throw SMBError(-1, "Unknown transport");
}

}  // namespace com_tobrant

namespace com_tobrant {

std::unique_ptr<SMBConnection> createConnection(const std::string& url) {
  // Copied under the lock but called after its release, so a creator may itself call into these
  // functions without deadlock.
  ConnectionCreator creator;
  {
    std::lock_guard<std::mutex> lock(creatorMutex());
    creator = installedCreator();
  }
  if (creator) return creator(url);
  return makeConnection(url, Transport::System);
}

// Installing an empty creator brings back the default transport.
void setConnectionCreator(ConnectionCreator creator) {
  std::lock_guard<std::mutex> lock(creatorMutex());
  installedCreator() = std::move(creator);
}

}  // namespace com_tobrant
