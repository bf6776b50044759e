/*
 * Fills an SMBShare from a URL, an enumeration entry or an existing connection, and connects only
 * when a caller asks for it. When no connection is held, connection() composes a URL from the
 * stored host, name and credentials, so an enumerated share needs setHost() before its first use.
 */
#include "smb/smb_share.h"

#include <algorithm>
#include <mutex>

#include "platform/url.h"
#include "smb/connection_factory.h"
#include "smb/smb_error.h"
#include "platform/text_conversions.h"

namespace com_tobrant {

SMBShare::SMBShare(const char* url) {
  const std::string text = url ? url : "";
  std::string scheme, port, path;
  Url::parse(text, scheme, user_, password_, host_, port, path);
  name_ = path;
  connection_ = std::shared_ptr<SMBConnection>(createConnection(text));
}

SMBShare::SMBShare(const char* name, int type, const char* remark)
    : name_(name ? name : ""), remark_(utf8ToUtf32(remark ? remark : "")), type_(type) {}

SMBShare::SMBShare(const std::shared_ptr<SMBConnection>& connection)
    : connection_(connection),
      host_(connection->host()),
      name_(connection->share()),
      user_(utf32ToUtf8(connection->user())),
      password_(utf32ToUtf8(connection->password())) {}

std::shared_ptr<SMBConnection>& SMBShare::connection(bool connect) {
  if (!connection_) {
    const std::string user = user_.empty() ? std::string() : user_;
    // A password without a user name is left out of the URL.
    const std::string password = user_.empty() ? std::string() : password_;
    connection_ = std::shared_ptr<SMBConnection>(createConnection(Url::compose("smb", user, password, host_, "", name_)));
  }
  if (connect) {
    // The tree id is tested under the lock: of two copies sharing this connection, the second
    // waits and then finds the id the first one obtained.
    std::lock_guard<std::recursive_mutex> lock(connection_->mutex());
    if (connection_->tid() == 0) connection_->connect();
  }
  return connection_;
}

SMBShareSizeInfo SMBShare::getSizeInfo() {
  QueryFSInformation query(SMB_QUERY_FS_SIZE_INFO);
  query.send(*connection(true));
  return query.getSizeInfo();
}

void sortSharesByName(std::vector<SMBShare>& shares) {
  std::sort(shares.begin(), shares.end(),
            [](const SMBShare& a, const SMBShare& b) { return a.name() < b.name(); });
}

}  // namespace com_tobrant
