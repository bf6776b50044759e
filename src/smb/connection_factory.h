#pragma once

#include <functional>
#include <memory>
#include <string>

#include "smb/smb_connection.h"

namespace com_tobrant {

// The byte transport of an SMB connection: the operating system's TCP stack,
// or the tunnel's user-space stack (addresses inside the tunnel).
enum class Transport { System, Tunnel };

// Makes a closed connection for an smb URL over the given transport
// (AsioConnection or LWIPAsioConnection). Raises SMBError for a bad URL.
std::unique_ptr<SMBConnection> makeConnection(const std::string& url, Transport transport);

// Makes the connection for a URL wherever the library needs one (SMBFile,
// SMBShare, Lanman, NamedPipe). It calls the creator installed with
// setConnectionCreator(); with none installed it makes a closed connection over
// the operating system's network (makeConnection with Transport::System).
// Raises the URL errors of SMBConnection::setUrl.
std::unique_ptr<SMBConnection> createConnection(const std::string& url);

using ConnectionCreator = std::function<std::unique_ptr<SMBConnection>(const std::string& url)>;

// Installs the creator createConnection() uses (an empty one restores the
// default). Meant to be called once at start-up by the application, which puts
// its device connections there; safe to call from any thread.
void setConnectionCreator(ConnectionCreator creator);

}  // namespace com_tobrant
