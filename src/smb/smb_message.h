#pragma once

#include <array>
#include <cstdint>
#include <ostream>

#include "smb/detail/byte_view.h"
#include "smb/message_buffer.h"

namespace com_tobrant {

class ReplyDeadline;
class SMBConnection;

// Flags2 bits in use.
namespace flags2 {
constexpr uint16_t kUnicode = 0x8000;
constexpr uint16_t kNtStatus = 0x4000;
constexpr uint16_t kExtendedSecurity = 0x0800;
constexpr uint16_t kLongNamesUsed = 0x0040;
constexpr uint16_t kLongNamesAllowed = 0x0001;
constexpr uint16_t kConnectionDefault = 0xC841;
}  // namespace flags2

// SMB1 command codes.
namespace command {
constexpr uint8_t kDeleteDirectory = 0x01;
constexpr uint8_t kClose = 0x04;
constexpr uint8_t kDelete = 0x06;
constexpr uint8_t kRename = 0x07;
constexpr uint8_t kLockingAndX = 0x24;
constexpr uint8_t kTransaction = 0x25;
constexpr uint8_t kTransactionSecondary = 0x26;
constexpr uint8_t kReadAndX = 0x2E;
constexpr uint8_t kWriteAndX = 0x2F;
constexpr uint8_t kTransaction2 = 0x32;
constexpr uint8_t kTransaction2Secondary = 0x33;
constexpr uint8_t kTreeDisconnect = 0x71;
constexpr uint8_t kNegotiate = 0x72;
constexpr uint8_t kSessionSetupAndX = 0x73;
constexpr uint8_t kLogoffAndX = 0x74;
constexpr uint8_t kTreeConnectAndX = 0x75;
constexpr uint8_t kNtCreateAndX = 0xA2;
}  // namespace command

constexpr std::size_t kSmbHeaderSize = 32;
constexpr std::size_t kNetBiosHeaderSize = 4;

struct Flags2 {
  uint16_t flags2 = 0;
};

struct Capabilities {
  uint32_t capabilities = 0;
};

// The 32-byte header of one message.
class SMB : public Flags2 {
 public:
  virtual ~SMB() = default;
  // One line describing the message; by default its run-time type name.
  virtual void print(std::ostream& out) const;

  // Appends the 32-byte header.
  void writeHeader(Buffer& buffer) const;
  // Reads the header at the start of message into this object. Raises
  // SMBError(-1, "Invalid packet") for a short message or wrong protocol bytes,
  // SMBComLockingCommand for an oplock break, SMBError(-1, "Unexpected packet")
  // for a reply to another command.
  void readHeader(detail::ByteView message);

  uint8_t command = 0;
  uint32_t status = 0;
  uint8_t flags = 0;
  uint16_t pidHigh = 0;
  std::array<uint8_t, 8> signature{};
  uint16_t tid = 0;
  uint16_t pid = 0;
  uint16_t uid = 0;
  uint16_t mid = 0;
};

class SMBResponse : public SMB {
 public:
  explicit SMBResponse(uint8_t expectedCommand);

  // Reads messages from the connection until one parses as this response
  // (oplock breaks are skipped), all within one deadline: the whole reply
  // may take as long as the transport's time limit, however it arrives.
  void receive(SMBConnection& connection);
  // The same within a deadline that may already run (a reply in several
  // messages, such as a transaction's).
  void receive(SMBConnection& connection, ReplyDeadline& deadline);
  // Reads one received message (starting at its SMB header) into this object.
  // Every length the message announces is checked against its real size.
  void parse(const Buffer& message);

 protected:
  // words holds exactly wordCount * 2 bytes. Called only when wordCount > 0.
  virtual void readParams(uint8_t wordCount, detail::ByteView words);
  // message is the whole message from the SMB header on (so offsets counted
  // from the header apply); data holds exactly byteCount bytes and starts at
  // dataOffset within message. Called only when byteCount > 0.
  virtual void readData(uint16_t byteCount, detail::ByteView message, std::size_t dataOffset,
                        detail::ByteView data);
  // A response whose data may run past its 16-bit ByteCount (large reads)
  // answers true: readData then runs even for ByteCount 0.
  virtual bool dataMayExceedByteCount() const { return false; }
};

class SMBRequest : public SMB {
 public:
  explicit SMBRequest(uint8_t commandCode, uint8_t headerFlags = 0x08);

  // Sends the request and reads its response (when it has one) under the
  // connection's lock. With status, the reply's status is stored there and
  // never raises; without it, any status other than 0 and 0xC0000016 raises
  // SMBError with that status.
  void send(SMBConnection& connection, uint32_t* statusOut = nullptr);
  // Writes the request with MID messageId and the connection's ids and reads
  // nothing: the first half of send(), for callers that keep several requests
  // in flight (RequestWindow). out is the scratch buffer the message is built
  // in (its capacity is reused). The caller holds the connection's mutex.
  void transmit(SMBConnection& connection, uint16_t messageId, Buffer& out);

  virtual SMBResponse* response() = 0;

 protected:
  // Append WordCount and the words / ByteCount and the data. The buffer starts
  // with the 4-byte NetBIOS header, so an offset from the SMB header is
  // buffer.size() - kNetBiosHeaderSize.
  virtual void writeParams(Buffer& buffer) = 0;
  virtual void writeData(Buffer& buffer) = 0;

  // Whether this request's data carries Unicode text (from its own Flags2,
  // valid while it is being written).
  bool unicode() const { return (flags2 & flags2::kUnicode) != 0; }
};

// A request that embeds the response object it expects.
template <class R>
class SMBRequestImplT : public SMBRequest {
 public:
  explicit SMBRequestImplT(uint8_t commandCode) : SMBRequest(commandCode), reply_(commandCode) {}
  SMBResponse* response() override { return &reply_; }
  R& reply() { return reply_; }
  const R& reply() const { return reply_; }

 protected:
  R reply_;
};

// Helpers for the byte count written after the data: reserve, then fill.
std::size_t beginByteCount(Buffer& buffer);
void endByteCount(Buffer& buffer, std::size_t byteCountPos);

}  // namespace com_tobrant
