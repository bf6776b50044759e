// The message layer: header and NetBIOS framing of requests, and the reading
// of replies (status rules, oplock breaks, bad and truncated messages).
#include <gtest/gtest.h>

#include "smb/logoff.h"
#include "smb/negotiate.h"
#include "smb/smb_error.h"
#include "smb/smb_status.h"
#include "smb/tree_disconnect.h"
#include "smb/close.h"
#include "smb/read.h"
#include "smb/session_setup.h"
#include "fake_connection.h"
#include "smb_test_support.h"

using namespace com_tobrant;
using halvio::test::FakeConnection;
using halvio::test::at16;
using halvio::test::put16;
using halvio::test::put32;

namespace {

// A reply written by hand with its status and ids: header, words, data.
Buffer statusReply(uint8_t cmd, uint32_t status = 0, const Buffer& words = {}, const Buffer& data = {},
                   uint16_t uid = 0, uint16_t tid = 0) {
  // Holds no NetBIOS prefix, unlike the requests in connection.written, so offsets count from
  // 0xFF: command at 4, status at 5, TID at 24, UID at 28, MID at 30, WordCount at 32. With no
  // words, ByteCount sits at 33 and an empty reply is 35 bytes. The tests that corrupt or cut a
  // reply rely on these positions.
  Buffer m = {0xFF, 'S', 'M', 'B', cmd};
  put32(m, status);
  m.push_back(0x88);
  put16(m, 0xC801);
  put16(m, 0);
  for (int i = 0; i < 10; ++i) m.push_back(0);
  put16(m, tid);
  put16(m, 0);
  put16(m, uid);
  put16(m, 1);
  // The count is in 16-bit words, so words must hold an even number of bytes. An odd one would be
  // left out of the count and shift ByteCount by one.
  m.push_back(static_cast<uint8_t>(words.size() / 2));
  m.insert(m.end(), words.begin(), words.end());
  put16(m, static_cast<uint16_t>(data.size()));
  m.insert(m.end(), data.begin(), data.end());
  return m;
}


TEST(SMBRequestFraming, LogoffGoldenBytes) {
  FakeConnection connection;
  connection.setIds(0x0801, 0);
  connection.replies.push_back(statusReply(0x74));
  SMBLogoffRequest request;
  request.send(connection);
  ASSERT_EQ(connection.written.size(), 1u);
  const Buffer& b = connection.written[0];
  const uint32_t pid = connection.processId();
  // The length leaves out the four prefix bytes: 32 of header, 1 of WordCount, 4 of AndX block and
  // 2 of ByteCount make 39. The process id is split, its high half before the signature and its
  // low half after the TID, and is taken from the connection because it can differ between runs.
  Buffer expected = {0x00, 0x00, 0x00, 0x27,              // NetBIOS: message of 39 bytes
                     0xFF, 'S', 'M', 'B', 0x74,           // protocol, LOGOFF_ANDX
                     0, 0, 0, 0,                          // status
                     0x08,                                // flags: case-insensitive
                     0x00, 0x40,                          // Flags2 0x4000
                     static_cast<uint8_t>(pid >> 16), static_cast<uint8_t>(pid >> 24),
                     0, 0, 0, 0, 0, 0, 0, 0,              // signature
                     0, 0,                                // reserved
                     0, 0,                                // TID
                     static_cast<uint8_t>(pid), static_cast<uint8_t>(pid >> 8),
                     0x01, 0x08,                          // UID
                     0x01, 0x00,                          // MID 1
                     0x02, 0xFF, 0x00, 0x00, 0x00,        // 2 words: AndX block
                     0x00, 0x00};                         // ByteCount 0
  EXPECT_EQ(b, expected);
}

TEST(SMBRequestFraming, RequestWithoutFlags2TakesTheConnectionsAndCarriesIds) {
  FakeConnection connection;
  connection.setIds(7, 9);
  connection.replies.push_back(statusReply(0x04));
  SMBCloseRequest request(0x4001);
  request.send(connection);
  const Buffer& b = connection.written.at(0);
  EXPECT_EQ(at16(b, 4 + 10), 0xC841);  // connection default
  EXPECT_EQ(at16(b, 4 + 24), 9);       // TID
  EXPECT_EQ(at16(b, 4 + 28), 7);       // UID
  EXPECT_EQ(at16(b, 4 + 30), 1);       // MID
  EXPECT_EQ(b[4 + 32], 3);             // WordCount
  EXPECT_EQ(at16(b, 4 + 33), 0x4001);  // FID
  // The length is big-endian, unlike the little-endian SMB fields checked above.
  const std::size_t length = (std::size_t(b[1]) << 16) | (std::size_t(b[2]) << 8) | b[3];
  EXPECT_EQ(length, b.size() - 4);
}

TEST(SMBRequestFraming, NegotiateOffersOneDialect) {
  FakeConnection connection;
  Buffer words(34, 0);
  connection.replies.push_back(statusReply(0x72, 0, words));
  SMBNegotiateProtocolRequest request;
  request.send(connection);
  const Buffer& b = connection.written.at(0);
  // Skips 4 bytes of NetBIOS prefix and 32 of header, so the tail starts at WordCount 0. ByteCount
  // 12 covers the 0x02 format byte, ten characters of dialect name and the closing zero.
  const Buffer tail(b.begin() + 36, b.end());
  const Buffer expected = {0x00, 0x0C, 0x00, 0x02, 'N', 'T', ' ', 'L', 'M', ' ', '0', '.', '1', '2', 0x00};
  EXPECT_EQ(tail, expected);
}

TEST(SMBReplyStatus, MoreProcessingRequiredIsNoErrorAndStatusPointerNeverRaises) {
  FakeConnection connection;
  connection.replies.push_back(statusReply(0x71, status::kMoreProcessingRequired));
  SMBTreeDisconnectRequest first;
  EXPECT_NO_THROW(first.send(connection));

  connection.replies.push_back(statusReply(0x71, status::kAccessDenied));
  SMBTreeDisconnectRequest second;
  uint32_t got = 0;
  // With a status pointer the same refusal that throws for the third request is handed back
  // through got.
  EXPECT_NO_THROW(second.send(connection, &got));
  EXPECT_EQ(got, status::kAccessDenied);

  connection.replies.push_back(statusReply(0x71, status::kAccessDenied));
  SMBTreeDisconnectRequest third;
  try {
    third.send(connection);
    FAIL() << "no error";
  } catch (const SMBError& e) {
    // The status is widened as an unsigned value. Sign extension would make it negative, while
    // malformed messages are the ones reported with the negative code -1.
    EXPECT_EQ(e.code(), int64_t{0xC0000022});
    EXPECT_STREQ(e.what(), "Access denied");
  }
}

TEST(SMBReplyReading, OplockBreakBeforeTheReplyIsSkipped) {
  FakeConnection connection;
  connection.replies.push_back(statusReply(0x24, 0, Buffer(16, 0)));
  // TID 0x55 marks the real reply. The break carries TID 0, so the check below shows which of the
  // two messages was kept.
  connection.replies.push_back(statusReply(0x71, 0, {}, {}, 0, 0x55));
  SMBTreeDisconnectRequest request;
  request.send(connection);
  EXPECT_EQ(request.reply().tid, 0x55);
  EXPECT_TRUE(connection.replies.empty());
  EXPECT_EQ(connection.written.size(), 1u);  // no answer to the break
}

struct BadReply {
  const char* name;
  Buffer message;
  const char* error;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadReply. Without it a failure would print the struct as raw bytes.
void PrintTo(const BadReply& c, std::ostream* out) { *out << c.name; }

class SMBBadReply : public ::testing::TestWithParam<BadReply> {};

// The request is a CLOSE, so the messages use command 0x04 unless the command itself is under
// test. A well-formed reply to another command gives "Unexpected packet", a malformed one "Invalid
// packet".
TEST_P(SMBBadReply, FailsWithCodeMinusOne) {
  FakeConnection connection;
  connection.replies.push_back(GetParam().message);
  SMBCloseRequest request(1);
  try {
    request.send(connection);
    FAIL() << "accepted";
  } catch (const SMBError& e) {
    EXPECT_EQ(e.code(), -1);
    EXPECT_STREQ(e.what(), GetParam().error);
  }
}

Buffer truncated(Buffer message, std::size_t size) {
  // The size must not exceed the message's length, or resize would pad it with zeros. On a 35-byte
  // empty reply, 32 drops WordCount and 34 leaves half of ByteCount.
  message.resize(size);
  return message;
}

Buffer lyingByteCount() {
  Buffer m = statusReply(0x04, 0, {}, {1, 2, 3});
  m[33] = 200;  // ByteCount 200, 3 bytes follow
  return m;
}

Buffer lyingWordCount() {
  Buffer m = statusReply(0x04);
  // Claims 80 bytes of words where only the two ByteCount bytes follow.
  m[32] = 40;
  return m;
}

Buffer badMagic() {
  Buffer m = statusReply(0x04);
  // 0xFE is the first byte of an SMB2 header, so only the protocol mark is wrong here.
  m[0] = 0xFE;
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, SMBBadReply,
    ::testing::Values(BadReply{"BadMagic", badMagic(), "Invalid packet"},
                      BadReply{"WrongCommand", statusReply(0x2E), "Unexpected packet"},
                      BadReply{"Empty", Buffer{}, "Invalid packet"},
                      BadReply{"ThreeBytes", Buffer{0xFF, 'S', 'M'}, "Invalid packet"},
                      BadReply{"HeaderOnly", truncated(statusReply(0x04), 32), "Invalid packet"},
                      BadReply{"NoByteCount", truncated(statusReply(0x04), 34), "Invalid packet"},
                      BadReply{"WordsPastEnd", lyingWordCount(), "Invalid packet"},
                      BadReply{"DataPastEnd", lyingByteCount(), "Invalid packet"}),
    [](const ::testing::TestParamInfo<BadReply>& p) { return std::string(p.param.name); });

TEST(SMBReplyReading, ShortNegotiateWordsAreRefusedNotOverread) {
  FakeConnection connection;
  // A single word, against the seventeen of a full reply. The send still returns normally, and
  // wordCount tells how much arrived.
  connection.replies.push_back(statusReply(0x72, 0, Buffer{0, 0}, Buffer(3, 0)));
  SMBNegotiateProtocolRequest request;
  EXPECT_NO_THROW(request.send(connection));
  EXPECT_EQ(request.reply().wordCount, 1);
}

TEST(SMBReplyReading, ExtendedNegotiateWithShortGuidIsInvalid) {
  FakeConnection connection;
  Buffer words(34, 0);
  // The same zero words are accepted with no data in NegotiateOffersOneDialect, so the ten data
  // bytes make the difference.
  connection.replies.push_back(statusReply(0x72, 0, words, Buffer(10, 0)));  // GUID needs 16
  SMBNegotiateProtocolRequest request;
  EXPECT_THROW(request.send(connection), SMBError);
}

// Every prefix of a valid reply (a message cut anywhere) is refused with
// SMBError(-1) and never read past its end.
TEST(SMBReplyReading, EveryTruncationOfValidRepliesIsRefused) {
  Buffer negotiateWords(34, 0);
  // The capabilities are a little-endian 32-bit field at byte 19 of the words, so its top bit is
  // in byte 22.
  negotiateWords[19 + 3] = 0x80;  // extended security
  const Buffer negotiate = statusReply(0x72, 0, negotiateWords, Buffer(16 + 10, 0xAB));
  // The last word gives a blob length of 4 while the data holds 5 bytes. The extra 'x' must not
  // reach securityBlob.
  Buffer setupWords = {0xFF, 0, 0, 0, 0, 0, 4, 0};
  const Buffer setup = statusReply(0x73, 0, setupWords, Buffer{'N', 'T', 'L', 'M', 'x'});
  // Stops one short of the full size, since the whole message is valid. ByteCount still promises
  // all the data, so even a cut of one byte must be noticed.
  for (std::size_t n = 0; n < negotiate.size(); ++n) {
    SMBNegotiateProtocolResponse response(0x72);
    try {
      response.parse(Buffer(negotiate.begin(), negotiate.begin() + n));
      ADD_FAILURE() << "negotiate cut at " << n << " accepted";
    } catch (const SMBError& e) {
      EXPECT_EQ(e.code(), -1);
    }
  }
  for (std::size_t n = 0; n < setup.size(); ++n) {
    SMBSessionSetupResponse response(0x73);
    EXPECT_THROW(response.parse(Buffer(setup.begin(), setup.begin() + n)), SMBError) << n;
  }
  SMBSessionSetupResponse whole(0x73);
  whole.parse(setup);
  EXPECT_EQ(whole.securityBlob, (Buffer{'N', 'T', 'L', 'M'}));
}

TEST(SMBReplyReading, SessionSetupBlobLongerThanDataIsRefused) {
  // The blob length says 40 but two bytes follow. ByteCount itself is correct, so the general
  // framing checks pass and the blob length needs its own check.
  Buffer setupWords = {0xFF, 0, 0, 0, 0, 0, 40, 0};
  SMBSessionSetupResponse response(0x73);
  EXPECT_THROW(response.parse(statusReply(0x73, 0, setupWords, Buffer{'N', 'T'})), SMBError);
}

}  // namespace
