#pragma once
// What the SMB targets share: fuzz input cut into SMB messages, a connection
// that reads them from memory instead of a socket, and an encoder of
// TRANSACTION replies.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "smb/message_buffer.h"
#include "smb/smb_connection.h"

namespace halvio::fuzz {

// Cuts data into messages, each beginning at a "\xFFSMB" marker and running up
// to the next one; bytes before the first marker form a message of their own.
// So every mutation of an input still gives well-framed messages.
std::vector<com_tobrant::Buffer> splitSmbMessages(const uint8_t* data, std::size_t size);

// The messages as a server sends them: each behind its NetBIOS header.
std::string netbiosStream(const std::vector<com_tobrant::Buffer>& messages);

// An SMB connection whose peer is a byte stream in memory: read() takes the
// next NetBIOS frame of it (readSessionMessage, as the socket connection does)
// and fails like a closed socket at its end; writes are checked for a correct
// NetBIOS length and dropped. With connected set it starts with a session and
// a tree (uid 100, tid 1), as after a successful connect(), and announces the
// capabilities of a Samba server.
class StreamConnection : public com_tobrant::SMBConnection {
 public:
  StreamConnection(const std::string& url, std::string stream, bool connected);

  void closeSocket() override {}
  bool openSocket() override { return true; }
  void write(const com_tobrant::Buffer& buffer) override;
  void read(com_tobrant::Buffer& buffer) override;

 private:
  std::string stream_;
  std::size_t position_ = 0;
};

// Makes every connection the SMB library asks for from now on
// (createConnection) a connected StreamConnection reading the whole stream.
void serveConnectionsFrom(const std::string& stream);

// A TRANSACTION (command 0x25) or TRANSACTION2 (0x32) reply carrying the
// parameter and data bytes (each cut to what one message can carry) with
// matching totals, as Samba lays it out.
com_tobrant::Buffer transactionReply(uint8_t command, const std::vector<uint8_t>& params,
                                     const std::vector<uint8_t>& data);

}  // namespace halvio::fuzz
