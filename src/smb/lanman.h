#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "smb/smb_share.h"
#include "smb/smb_transaction.h"

namespace com_tobrant {

// RAP NetShareEnum over \PIPE\LANMAN on IPC$. The reply is bounds-checked: an
// entry count running past the data, a remark outside it or a name field
// without its zero byte raises SMBError(-1, "Invalid packet").
class ShareEnumTransaction : public SMBTransaction {
 public:
  ShareEnumTransaction();
  const std::vector<SMBShare>& shares() const { return shares_; }
  uint16_t status() const { return status_; }

 protected:
  void prepare() override;
  void finalize() override;

 private:
  std::vector<SMBShare> shares_;
  uint16_t status_ = 0;
};

// Lists a server's shares with RAP (the fallback when DCE/RPC fails).
class Lanman {
 public:
  // user and password may be null (empty).
  Lanman(const std::string& host, const char* user, const char* password);
  // Appends the shares (each with this host) and sorts the vector by name.
  void enumerateShares(std::vector<SMBShare>& shares);

 private:
  std::unique_ptr<SMBConnection> connection_;
};

}  // namespace com_tobrant
