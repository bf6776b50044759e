// Golden bytes of the file commands and the reading of their replies.
#include <gtest/gtest.h>

#include "fake_connection.h"
#include "smb_test_support.h"
#include "smb/close.h"
#include "smb/delete.h"
#include "smb/nt_create.h"
#include "smb/read.h"
#include "smb/rename.h"
#include "smb/smb_error.h"
#include "smb/write.h"

using namespace com_tobrant;
using halvio::test::FakeConnection;
using halvio::test::at16;
using halvio::test::at32;
using halvio::test::kWords;
using halvio::test::put16;
using halvio::test::reply;

namespace {

// Sends request on a connection with the given Flags2 and returns what went out.
Buffer sent(SMBRequest& request, uint16_t connectionFlags2 = 0xC841) {
  FakeConnection connection;
  connection.flags2 = connectionFlags2;
  connection.replies.push_back(reply(request.command));
  request.send(connection);
  return connection.written.at(0);
}


TEST(NTCreateBytes, OneCharacterUnicodeNameGolden) {
  SMBNTCreateRequest request(L"a", nt_create::kGenericRead, nt_create::kShareRead, nt_create::kFileOpen, 0);
  const Buffer b = sent(request);
  const Buffer params(b.begin() + kWords - 1, b.begin() + kWords + 48);
  const Buffer expected = {24,                                       // WordCount
                           0xFF, 0, 0, 0,                            // AndX block
                           0,                                        // Reserved
                           4, 0,                                     // NameLength
                           0, 0, 0, 0, 0, 0, 0, 0,                   // Flags, RootDirectoryFID
                           0, 0, 0, 0x80,                            // DesiredAccess GENERIC_READ
                           0, 0, 0, 0, 0, 0, 0, 0,                   // AllocationSize
                           0, 0, 0, 0,                               // ExtFileAttributes
                           1, 0, 0, 0,                               // ShareAccess
                           1, 0, 0, 0,                               // CreateDisposition FILE_OPEN
                           0, 0, 0, 0,                               // CreateOptions
                           0, 0, 0, 0,                               // ImpersonationLevel
                           0};                                       // SecurityFlags
  EXPECT_EQ(params, expected);
  const Buffer data(b.begin() + kWords + 48, b.end());
  EXPECT_EQ(data, (Buffer{5, 0, 0, 'a', 0, 0, 0}));
  EXPECT_EQ(kWords + 48 + 3 - 4, 84u);  // the name lies at offset 84 of the SMB header
}

TEST(NTCreateBytes, FolderAndCharacterBeyondBmpAndSingleByteMode) {
  SMBNTCreateRequest folder(L"d\U0001F600", 1, 7, nt_create::kFileCreate, nt_create::kAttributeDirectory);
  const Buffer b = sent(folder);
  EXPECT_EQ(at16(b, kWords + 5), 2 + 4 + 2);        // 'd', a surrogate pair, terminator
  EXPECT_EQ(at32(b, kWords + 39), 1u);              // CreateOptions: directory
  SMBNTCreateRequest ascii(L"ab", 1, 7, 2, 0);
  const Buffer c = sent(ascii, 0x4041);
  EXPECT_EQ(at16(c, kWords + 5), 3);
  EXPECT_EQ(Buffer(c.begin() + kWords + 48, c.end()), (Buffer{3, 0, 'a', 'b', 0}));
}

TEST(NTCreateReply, TakesTheFid) {
  FakeConnection connection;
  Buffer words(68, 0);
  words[5] = 0x34;
  words[6] = 0x12;
  connection.replies.push_back(reply(0xA2, words));
  SMBNTCreateRequest request(L"x", 1, 1, 1, 0);
  request.send(connection);
  EXPECT_EQ(request.reply().fid, 0x1234);
}

// The 34 words of an NT_CREATE_ANDX reply, field after field as published.
Buffer ntCreateReplyWords(uint16_t fid, uint32_t attributes, uint64_t endOfFile, uint8_t directory) {
  Buffer w = {0xFF, 0, 0, 0};  // AndX block
  w.push_back(0);              // OplockLevel
  put16(w, fid);
  for (int i = 0; i < 4; ++i) w.push_back(i == 0 ? 1 : 0);  // CreateAction: opened
  for (int t = 0; t < 4; ++t) {                              // four FILETIMEs, each 0x11..
    for (int i = 0; i < 8; ++i) w.push_back(0x11);
  }
  for (int i = 0; i < 4; ++i) w.push_back(static_cast<uint8_t>(attributes >> (8 * i)));  // ExtFileAttributes
  for (int i = 0; i < 8; ++i) w.push_back(0x22);                                       // AllocationSize
  for (int i = 0; i < 8; ++i) w.push_back(static_cast<uint8_t>(endOfFile >> (8 * i)));  // EndOfFile
  put16(w, 0);     // ResourceType: disk
  put16(w, 0x33);  // NMPipeStatus
  w.push_back(directory);
  return w;
}

TEST(NTCreateReply, ReadsAttributesSizeAndDirectoryFlagWhereTheyAre) {
  struct Case {
    uint32_t attributes;
    uint64_t endOfFile;
    uint8_t directory;
  };
  for (const Case& c : {Case{0x20, 0x0000000123456789ull, 0}, Case{0x10, 0, 1}}) {
    FakeConnection connection;
    const Buffer words = ntCreateReplyWords(0x4321, c.attributes, c.endOfFile, c.directory);
    ASSERT_EQ(words.size(), 68u);
    connection.replies.push_back(reply(0xA2, words));
    SMBNTCreateRequest request(L"x", 1, 1, 1, 0);
    request.send(connection);
    EXPECT_EQ(request.reply().fid, 0x4321);
    EXPECT_EQ(request.reply().createAction, 1u);
    EXPECT_EQ(request.reply().extFileAttributes, c.attributes);
    EXPECT_EQ(request.reply().endOfFile, c.endOfFile);
    EXPECT_EQ(request.reply().directory, c.directory != 0);
  }
}

TEST(NTCreateReply, TooFewWordsIsInvalidPacket) {
  FakeConnection connection;
  connection.replies.push_back(reply(0xA2, Buffer(6, 0)));
  SMBNTCreateRequest request(L"x", 1, 1, 1, 0);
  EXPECT_THROW(request.send(connection), SMBError);
}

struct ReadCase {
  const char* name;
  bool large;
  uint64_t offset;
  uint16_t maxCount, minCount;
  uint32_t maxCountHigh, offsetLow, offsetHigh;
};

void PrintTo(const ReadCase& c, std::ostream* out) {
  *out << (c.large ? "large" : "small") << " at " << c.offset;
}

class ReadBytes : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadBytes, CarriesCountsAndOffsets) {
  const ReadCase& c = GetParam();
  SMBReadRequest request(0x4002);
  request.setLargeRead(c.large);
  request.setOffset(c.offset);
  const Buffer b = sent(request);
  ASSERT_EQ(b.at(kWords - 1), 12);
  EXPECT_EQ(Buffer(b.begin() + kWords, b.begin() + kWords + 4), (Buffer{0xFF, 0, 0, 0}));
  EXPECT_EQ(at16(b, kWords + 4), 0x4002);
  EXPECT_EQ(at32(b, kWords + 6), c.offsetLow);
  EXPECT_EQ(at16(b, kWords + 10), c.maxCount);
  EXPECT_EQ(at16(b, kWords + 12), c.minCount);
  EXPECT_EQ(at32(b, kWords + 14), c.maxCountHigh);
  EXPECT_EQ(at16(b, kWords + 18), 0);
  EXPECT_EQ(at32(b, kWords + 20), c.offsetHigh);
  EXPECT_EQ(at16(b, kWords + 24), 0);  // ByteCount
  EXPECT_EQ(b.size(), kWords + 24 + 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadBytes,
                         ::testing::Values(ReadCase{"large_at_0", true, 0, 0xFC00, 0xFC00, 1, 0, 0},
                                           ReadCase{"small_at_0", false, 0, 0xFC00, 0xFC00, 0, 0, 0},
                                           ReadCase{"small_at_4GiB", false, uint64_t{1} << 32, 0xFC00, 0xFC00, 0, 0, 1},
                                           ReadCase{"large_at_4GiB_plus_5", true, 0x100000005ULL, 0xFC00, 0xFC00, 1, 5, 1}),
                         [](const ::testing::TestParamInfo<ReadCase>& row) { return std::string(row.param.name); });

Buffer readReply(uint16_t dataLength, uint16_t dataLengthHigh, const Buffer& data, uint16_t dataOffset = 60) {
  Buffer words(24, 0);
  words[0] = 0xFF;
  words[10] = dataLength & 0xFF;
  words[11] = dataLength >> 8;
  words[12] = dataOffset & 0xFF;
  words[13] = dataOffset >> 8;
  words[14] = dataLengthHigh & 0xFF;
  words[15] = dataLengthHigh >> 8;
  Buffer bytes = {0};  // pad
  bytes.insert(bytes.end(), data.begin(), data.end());
  return reply(0x2E, words, bytes);
}

TEST(ReadReply, KeepsExactlyTheAnnouncedBytes) {
  FakeConnection connection;
  connection.replies.push_back(readReply(3, 0, {'x', 'y', 'z'}));
  SMBReadRequest request(1);
  request.send(connection);
  EXPECT_EQ(request.reply().data, (Buffer{'x', 'y', 'z'}));
}

TEST(ReadReply, LargeReplyBeyondSixteenBitByteCountIsReadWhole) {
  FakeConnection connection;
  Buffer data(0x1FC00);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  Buffer message = readReply(0xFC00, 1, data);
  message[57] = 0;  // ByteCount truncated to 16 bits by the server: (1 + 0x1FC00) & 0xFFFF
  message[58] = 0;
  connection.replies.push_back(message);
  SMBReadRequest request(1);
  request.setLargeRead(true);
  request.send(connection);
  EXPECT_EQ(request.reply().data, data);
}

TEST(ReadReply, DataReachingPastTheMessageIsInvalidPacket) {
  for (const Buffer& message : {readReply(50, 0, {'x'}), readReply(1, 0, {'x'}, 0xFFF0), readReply(0, 1, {'x'})}) {
    FakeConnection connection;
    connection.replies.push_back(message);
    SMBReadRequest request(1);
    try {
      request.send(connection);
      ADD_FAILURE() << "accepted";
    } catch (const SMBError& e) {
      EXPECT_EQ(e.code(), -1);
      EXPECT_STREQ(e.what(), "Invalid packet");
    }
  }
}

// A reply may carry up to what its request asked for, never more: extra bytes
// would pass for the file's bytes beyond the range read.
TEST(ReadReply, MoreBytesThanAskedForIsInvalidPacket) {
  struct Case {
    const char* name;
    bool large;
    uint32_t count;
    uint32_t replied;
    bool accepted;
  };
  const Case cases[] = {
      {"exactly what was asked", false, 3, 3, true},
      {"less than asked", false, 3, 2, true},
      {"one more than asked", false, 3, 4, false},
      {"small read: one more than 0xFC00", false, SMBReadRequest::kDefaultCount, 0xFC01, false},
      {"large read: exactly 130048", true, SMBReadRequest::kDefaultCount, 130048, true},
      {"large read: one more than 130048", true, SMBReadRequest::kDefaultCount, 130049, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConnection connection;
    connection.replies.push_back(readReply(static_cast<uint16_t>(c.replied & 0xFFFF),
                                           static_cast<uint16_t>(c.replied >> 16), Buffer(c.replied, 'd')));
    SMBReadRequest request(1);
    request.setLargeRead(c.large);
    request.setCount(c.count);
    if (c.accepted) {
      request.send(connection);
      EXPECT_EQ(request.reply().data.size(), c.replied);
      continue;
    }
    try {
      request.send(connection);
      ADD_FAILURE() << "accepted " << request.reply().data.size() << " bytes";
    } catch (const SMBError& e) {
      EXPECT_EQ(e.code(), -1);
      EXPECT_STREQ(e.what(), "Invalid packet");
    }
  }
}

TEST(WriteBytes, LargeWriteOf130048Bytes) {
  const Buffer payload(130048, 0x5A);
  SMBWriteRequest request(0x4003);
  request.setLargeWrite(true);
  request.setOffset((uint64_t{2} << 32) | 0x10);
  request.setData(payload.data(), payload.size());
  EXPECT_EQ(request.maxChunk(), 130048u);
  const Buffer b = sent(request);
  ASSERT_EQ(b.at(kWords - 1), 14);
  EXPECT_EQ(at16(b, kWords + 4), 0x4003);
  EXPECT_EQ(at32(b, kWords + 6), 0x10u);
  EXPECT_EQ(at32(b, kWords + 10), 0u);
  EXPECT_EQ(at16(b, kWords + 18), 1);       // DataLengthHigh
  EXPECT_EQ(at16(b, kWords + 20), 0xFC00);  // DataLength
  EXPECT_EQ(at16(b, kWords + 22), 64);      // DataOffset
  EXPECT_EQ(at32(b, kWords + 24), 2u);      // OffsetHigh
  EXPECT_EQ(at16(b, kWords + 28), 0xFC01);  // ByteCount: pad + data, 16 bits
  EXPECT_EQ(b.at(4 + 63), 0);               // the pad
  EXPECT_EQ(Buffer(b.begin() + 4 + 64, b.end()), payload);
}

TEST(WriteBytes, SmallWriteWithoutLargeFlag) {
  const Buffer payload = {1, 2, 3};
  SMBWriteRequest request(1);
  request.setData(payload.data(), payload.size());
  EXPECT_EQ(request.maxChunk(), 0xFF00u);
  const Buffer b = sent(request);
  EXPECT_EQ(at16(b, kWords + 18), 0);
  EXPECT_EQ(at16(b, kWords + 20), 3);
  EXPECT_EQ(at16(b, kWords + 28), 4);
}

TEST(CloseBytes, FidAndZeroTime) {
  SMBCloseRequest request(0x4004);
  const Buffer b = sent(request);
  EXPECT_EQ(Buffer(b.begin() + kWords - 1, b.end()), (Buffer{3, 0x04, 0x40, 0, 0, 0, 0, 0, 0}));
  std::ostringstream text;
  request.print(text);
  EXPECT_EQ(text.str(), "SMBCloseRequest: FID: 16388");
}

TEST(DeleteBytes, OneCharacterNameGivesByteCountFive) {
  SMBDeleteRequest request(L"a");
  const Buffer b = sent(request);
  EXPECT_EQ(Buffer(b.begin() + kWords - 1, b.end()), (Buffer{1, 0x27, 0, 5, 0, 0x04, 'a', 0, 0, 0}));
  SMBDeleteDirectoryRequest folder(L"a");
  const Buffer d = sent(folder);
  EXPECT_EQ(Buffer(d.begin() + kWords - 1, d.end()), (Buffer{0, 5, 0, 0x04, 'a', 0, 0, 0}));
  SMBDeleteRequest ascii(L"a");
  const Buffer e = sent(ascii, 0x4041);
  EXPECT_EQ(Buffer(e.begin() + kWords - 1, e.end()), (Buffer{1, 0x27, 0, 3, 0, 0x04, 'a', 0}));
}

TEST(RenameBytes, IsUnicodeEvenOnASingleByteConnection) {
  SMBRenameRequest request("a", "b\xc3\xa9");
  const Buffer b = sent(request, 0x4041);
  EXPECT_EQ(at16(b, 4 + 10), 0xC000);
  const Buffer expected = {1,    0x02, 0,                      // 1 word: SearchAttributes hidden
                           13,   0,                            // ByteCount
                           0x04, 'a',  0,    0,    0,          // old name
                           0x04, 0,                            // format, pad
                           'b',  0,    0xE9, 0,    0,    0};   // new name
  EXPECT_EQ(Buffer(b.begin() + kWords - 1, b.end()), expected);
  std::ostringstream text;
  request.print(text);
  EXPECT_EQ(text.str(), "Rename file a to b\xc3\xa9");
}

}  // namespace
