#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "smb/query_fs_information.h"
#include "smb/smb_connection.h"

namespace com_tobrant {

// One share of an SMB server held as a value. Copies share one connection,
// which is made on first need (createConnection) and connected on demand.
// Not thread-safe by itself: one thread per object; copies on other threads
// share the connection, whose exchanges are serialised by its lock.
class SMBShare {
 public:
  // From the smb URL of a share (user, password, host, share name as path).
  // Makes the connection but does not connect; no network traffic.
  explicit SMBShare(const char* url);
  // From an enumeration: no host, credentials or connection.
  SMBShare(const char* name, int type, const char* remark);
  // From an existing (possibly connected) connection; it must not be empty.
  explicit SMBShare(const std::shared_ptr<SMBConnection>& connection);
  virtual ~SMBShare() = default;
  SMBShare(const SMBShare&) = default;
  SMBShare(SMBShare&&) = default;
  SMBShare& operator=(const SMBShare&) = default;
  SMBShare& operator=(SMBShare&&) = default;

  // The connection, made when missing; with connect set, connected when it has
  // no tree id.
  std::shared_ptr<SMBConnection>& connection(bool connect);
  // Size of the share (QUERY_FS_INFORMATION, SMB_QUERY_FS_SIZE_INFO).
  SMBShareSizeInfo getSizeInfo();
  void setHost(const std::string& host) { host_ = host; }

  const std::string& host() const { return host_; }
  const std::string& name() const { return name_; }
  const std::wstring& remark() const { return remark_; }
  int32_t type() const { return type_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

 private:
  std::shared_ptr<SMBConnection> connection_;
  std::string host_;
  std::string name_;
  std::wstring remark_;
  int32_t type_ = 0;
  std::string user_;
  std::string password_;
};

// Sorts an enumeration result by name, byte by byte (case-sensitive).
void sortSharesByName(std::vector<SMBShare>& shares);

}  // namespace com_tobrant
