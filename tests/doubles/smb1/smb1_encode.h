#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Small SMB1 encoders of the scripted server, written from the wire format on
// their own (they never use the client's code), so that one misreading cannot
// hide on both sides.
namespace halvio::test::smb1 {

using Bytes = std::vector<uint8_t>;

void put8(Bytes& b, uint8_t v);
void put16(Bytes& b, uint16_t v);
void put32(Bytes& b, uint32_t v);
void put64(Bytes& b, uint64_t v);
void putBytes(Bytes& b, const Bytes& more);
uint16_t get16(const Bytes& b, std::size_t pos);
uint32_t get32(const Bytes& b, std::size_t pos);
Bytes utf16le(const std::string& ascii);

struct Header {
  uint8_t command = 0;
  uint32_t status = 0;
  uint8_t flags = 0x88;       // reply, case-insensitive
  uint16_t flags2 = 0xC801;   // Unicode, NT status, extended security, long names
  uint16_t tid = 0;
  uint16_t uid = 0;
  uint16_t mid = 1;
};

// One SMB message (no NetBIOS header): header, WordCount = words.size() / 2,
// the words, ByteCount = data.size(), the data.
Bytes message(const Header& header, const Bytes& words, const Bytes& data);
// A NetBIOS frame of the given type around body.
Bytes frame(const Bytes& body, uint8_t type = 0x00);
Bytes keepAlive();

// Sends all of bytes on the socket fd; false when the peer is gone.
bool sendAll(int fd, const Bytes& bytes);

// A reply with WordCount 0 and ByteCount 0.
Bytes emptyReply(uint8_t command, uint32_t status = 0, uint16_t uid = 0, uint16_t tid = 0);
// The same with a DOS-class error (class byte, reserved, 16-bit code) and
// Flags2 without the NT-status bit.
Bytes dosErrorReply(uint8_t command, uint8_t errorClass, uint16_t errorCode);

struct Negotiate {
  uint8_t wordCount = 17;
  uint16_t maxMpxCount = 50;  // requests a client may keep in flight
  uint16_t dialectIndex = 0;
  uint8_t securityMode = 0x03;  // user level, encrypt passwords
  uint32_t capabilities = 0x8000F3FD;  // with Unicode and extended security
  uint32_t sessionKey = 0x11223344;
  bool extendedSecurity = true;   // Flags2 0x0800 and GUID + blob in the data
  std::array<uint8_t, 8> challenge{{1, 2, 3, 4, 5, 6, 7, 8}};  // without extended security
  bool sendChallenge = true;
};
Bytes negotiateReply(const Negotiate& n);

// SESSION_SETUP_ANDX reply: 4 words and the blob with extended security,
// 3 words and native strings without.
Bytes sessionSetupReply(uint32_t status, uint16_t uid, const Bytes& blob, bool extended = true);

// An NTLMSSP CHALLENGE (type 2).
Bytes ntlmChallenge(uint32_t flags, const std::array<uint8_t, 8>& serverChallenge, const Bytes& targetInfo);

Bytes treeConnectReply(uint16_t uid, uint16_t tid);

// The fields of a received request that a file server needs.
uint16_t midOf(const Bytes& request);
struct ReadRequest {
  uint16_t mid = 0;
  uint16_t fid = 0;
  uint64_t offset = 0;
  uint32_t count = 0;  // MaxCount plus 65536 times MaxCountHigh's low bit
};
ReadRequest readRequest(const Bytes& request);
struct WriteRequest {
  uint16_t mid = 0;
  uint16_t fid = 0;
  uint64_t offset = 0;
  Bytes data;
};
WriteRequest writeRequest(const Bytes& request);

// FIND_FIRST2 reply listing one entry at level 0x101 (directory info, UTF-16
// name), the end of the search.
Bytes findFirstReply(const std::string& name, uint64_t size, uint32_t attributes);
// One TRANSACTION2 reply message: params and data at their displacements
// within totals of totalParams and totalData bytes (10 words, no setup;
// parameters and data start 4-aligned).
Bytes trans2Reply(uint16_t totalParams, uint16_t totalData, const Bytes& params, uint16_t paramDisplacement,
                  const Bytes& data, uint16_t dataDisplacement);
// NT_CREATE_ANDX reply (34 words).
Bytes ntCreateReply(uint16_t fid, uint64_t size, bool directory = false);
// READ_ANDX reply carrying data (12 words, data after one pad byte); with a
// status, an error reply without words.
Bytes readReply(uint16_t mid, const Bytes& data, uint32_t status = 0);
// WRITE_ANDX reply acknowledging count bytes; with a status, an error reply.
Bytes writeReply(uint16_t mid, uint32_t count, uint32_t status = 0);
// A reply without words and data to a request with this MID.
Bytes emptyReplyTo(uint8_t command, uint16_t mid, uint32_t status = 0);

}  // namespace halvio::test::smb1
