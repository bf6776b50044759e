#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "smb/detail/byte_view.h"
#include "smb/named_pipe.h"
#include "smb/smb_share.h"

namespace com_tobrant {

// Lists a server's shares with DCE/RPC NetShareEnumAll over the srvsvc pipe.
// A reply of several fragments is joined (up to kMaxDceRpcReplyBytes). Any
// reply it cannot take (a fault, fragments out of sequence, a level or switch
// other than 1, counts or strings past the end) raises an exception derived
// from std::runtime_error, on which callers fall back to RAP (Lanman).
class SrvSvc {
 public:
  // user and password may be null (then the connection's own are kept).
  SrvSvc(const std::string& host, const char* user, const char* password);

  void enumerateShares(std::vector<SMBShare>& shares);
  void bind(NamedPipe& pipe);
  void netShareEnumAll(NamedPipe& pipe, std::vector<SMBShare>& shares);

  // The fixed messages: the bind (72 bytes) and the request (104 bytes).
  static const std::vector<uint8_t>& bindMessage();
  static const std::vector<uint8_t>& netShareEnumAllMessage();
  // Reads the shares of a whole NetShareEnumAll reply: its fragments back to
  // back, headers included.
  static std::vector<SMBShare> parseNetShareEnumAllReply(const std::vector<uint8_t>& reply);
  // Reads the shares of the reply's joined stub.
  static std::vector<SMBShare> parseNetShareEnumAllStub(const std::vector<uint8_t>& stub);
  // One NDR conformant varying string at pos (advanced past it and its
  // alignment).
  static std::string readString(detail::ByteView stub, std::size_t& pos);

 private:
  std::string host_;
  std::string user_;
  std::string password_;
};

}  // namespace com_tobrant
