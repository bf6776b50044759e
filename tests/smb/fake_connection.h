#pragma once

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "smb/smb_connection.h"

namespace halvio::test {

// An SMB connection without a socket: records every buffer written (NetBIOS
// header included) and hands out queued messages (from their SMB header on)
// to read. Reading with nothing queued fails like a closed peer.
class FakeConnection : public com_tobrant::SMBConnection {
 public:
  explicit FakeConnection(const std::string& url = "smb://user:pw@10.0.0.2/media")
      : SMBConnection(url) {}

  void closeSocket() override { ++closes; }
  bool openSocket() override { return true; }
  void write(const com_tobrant::Buffer& buffer) override { written.push_back(buffer); }
  void read(com_tobrant::Buffer& buffer) override {
    if (replies.empty()) throw std::runtime_error("read: no reply queued");
    buffer = replies.front();
    replies.pop_front();
  }

  void setIds(uint16_t uid, uint16_t tid) {
    uid_ = uid;
    tid_ = tid;
  }

  std::vector<com_tobrant::Buffer> written;
  std::deque<com_tobrant::Buffer> replies;
  int closes = 0;
};

}  // namespace halvio::test
