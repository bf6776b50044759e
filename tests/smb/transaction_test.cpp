// The transaction framework: request layout and the assembly of replies.
#include <gtest/gtest.h>

#include "fake_connection.h"
#include "smb_test_support.h"
#include "smb/smb_error.h"
#include "smb/smb_status.h"
#include "smb/smb_transaction.h"
#include "transaction_reply.h"

using namespace com_tobrant;
using halvio::test::FakeConnection;
using halvio::test::at16;
using halvio::test::kWords;
using halvio::test::transactionReply;

namespace {

// A transaction whose request is given by the test.
class ProbeTransaction : public SMBTransaction {
 public:
  // A null name leaves name_ as the base class set it; the tests below see command 0x32 then, and
  // 0x25 once a name is given.
  ProbeTransaction(const char* name, std::vector<uint16_t> setup, Buffer params, Buffer data)
      : setup_(std::move(setup)), requestParams_(std::move(params)), requestData_(std::move(data)) {
    if (name) name_ = name;
  }
  int finalized = 0;

 protected:
  void prepare() override {
    // The first setup word goes in through addRequest and the rest are appended, so {0x0026,
    // 0x4001} keeps its order; an empty setup passes 0.
    SMBTransactionRequest& request = addRequest(setup_.empty() ? 0 : setup_[0]);
    for (std::size_t i = 1; i < setup_.size(); ++i) request.setup.push_back(setup_[i]);
    request.params = requestParams_;
    request.data = requestData_;
  }
  void finalize() override { ++finalized; }

 private:
  std::vector<uint16_t> setup_;
  Buffer requestParams_;
  Buffer requestData_;
};

TEST(TransactionRequest, Trans2WithOneSetupWordAndTwoParameterBytes) {
  FakeConnection connection;
  connection.replies.push_back(transactionReply(0x32, {}, {}, 0, 0));
  ProbeTransaction transaction(nullptr, {0x0003}, {0x03, 0x01}, {});
  transaction.send(connection);
  const Buffer& b = connection.written.at(0);
  EXPECT_EQ(b[4 + 4], 0x32);
  EXPECT_EQ(at16(b, 4 + 10), 0xC841);     // the connection's Flags2
  EXPECT_EQ(b[kWords - 1], 15);           // WordCount
  EXPECT_EQ(at16(b, kWords + 0), 2);      // TotalParameterCount
  EXPECT_EQ(at16(b, kWords + 2), 0);      // TotalDataCount
  EXPECT_EQ(at16(b, kWords + 4), 0xFFFF);
  EXPECT_EQ(at16(b, kWords + 6), 0xFFFF);
  EXPECT_EQ(b[kWords + 8], 0xFF);
  EXPECT_EQ(b[kWords + 9], 0xFF);
  EXPECT_EQ(at16(b, kWords + 18), 2);     // ParameterCount
  // 32 header bytes, 1 word count byte, 30 bytes of words, 2 byte count bytes and 1 pad byte make
  // 66, counted from the header and not from the 4 bytes before it.
  EXPECT_EQ(at16(b, kWords + 20), 66);    // ParameterOffset
  EXPECT_EQ(at16(b, kWords + 22), 0);     // DataCount
  EXPECT_EQ(at16(b, kWords + 24), 0);     // DataOffset
  EXPECT_EQ(b[kWords + 26], 1);           // SetupCount
  EXPECT_EQ(at16(b, kWords + 28), 3);
  EXPECT_EQ(at16(b, kWords + 30), 3);     // ByteCount
  EXPECT_EQ(Buffer(b.begin() + kWords + 32, b.end()), (Buffer{0, 0x03, 0x01}));
  EXPECT_EQ(4 + 66u, kWords + 32 + 1);    // the parameters lie where the offset says
  EXPECT_EQ(transaction.finalized, 1);
}

TEST(TransactionRequest, NamedTransactionWithTwoSetupWordsAndData) {
  FakeConnection connection;
  connection.replies.push_back(transactionReply(0x25, {}, {}, 0, 0));
  const Buffer data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ProbeTransaction transaction("\\PIPE\\", {0x0026, 0x4001}, {}, data);
  transaction.send(connection);
  const Buffer& b = connection.written.at(0);
  EXPECT_EQ(b[4 + 4], 0x25);
  // Unlike the 0xC841 above, the 0x8000 Unicode bit is clear, which fits the name being one byte
  // per character below.
  EXPECT_EQ(at16(b, 4 + 10), 0x4800);
  EXPECT_EQ(b[kWords - 1], 16);
  // 65 bytes up to the end of the 16 words, 2 for the byte count and 7 for the name with its null
  // give 74. With no parameters both offsets name the same place.
  EXPECT_EQ(at16(b, kWords + 20), 74);  // ParameterOffset
  EXPECT_EQ(at16(b, kWords + 24), 74);  // DataOffset
  EXPECT_EQ(at16(b, kWords + 22), 10);
  const std::size_t dataStart = kWords + 32 + 2;
  const std::string name(b.begin() + dataStart, b.begin() + dataStart + 7);
  EXPECT_EQ(name, std::string("\\PIPE\\\0", 7));
  EXPECT_EQ(Buffer(b.begin() + 4 + 74, b.end()), data);
}

// Both replies carry displacement 0, so the expected order can come only from the order of
// arrival. The first brings 60 of 100 data bytes and all the parameters; the second brings the
// remaining 40, and only then are both totals met.
TEST(TransactionReply, SplitReplyIsJoinedInArrivalOrderAndFinalizedOnce) {
  FakeConnection connection;
  Buffer first(60), second(40);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(100 + i);
  connection.replies.push_back(transactionReply(0x32, {7, 7}, first, 2, 100));
  connection.replies.push_back(transactionReply(0x32, {}, second, 2, 100));
  ProbeTransaction transaction(nullptr, {1}, {0}, {});
  transaction.send(connection);
  Buffer expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(transaction.data(), expected);
  EXPECT_EQ(transaction.params(), (Buffer{7, 7}));
  EXPECT_EQ(transaction.finalized, 1);
}

TEST(TransactionReply, ErrorWithStatusPointerIsStoredAndNotFinalized) {
  FakeConnection connection;
  connection.replies.push_back(transactionReply(0x32, {}, {}, 0, 0, status::kObjectPathNotFound));
  ProbeTransaction transaction(nullptr, {1}, {0}, {});
  uint32_t got = 0;
  // The pointer makes send return normally, with the status stored in got, instead of throwing.
  transaction.send(connection, &got);
  EXPECT_EQ(got, status::kObjectPathNotFound);
  EXPECT_EQ(transaction.finalized, 0);

  // No status pointer this time, so send throws; the text holds the status as bare hexadecimal
  // digits.
  connection.replies.push_back(transactionReply(0x32, {}, {}, 0, 0, 0x80000005));
  ProbeTransaction warned(nullptr, {1}, {0}, {});
  try {
    warned.send(connection);
    FAIL() << "no error";
  } catch (const SMBError& e) {
    EXPECT_STREQ(e.what(), "Unknown error code: 80000005");
  }
}

// 2 of 100 announced bytes arrive, then a reply that adds none. The total can't be reached that
// way, so send has to give up instead of reading on.
TEST(TransactionReply, RepliesThatStopMakingProgressEndWithAnError) {
  FakeConnection connection;
  connection.replies.push_back(transactionReply(0x32, {}, {1, 2}, 0, 100));
  connection.replies.push_back(transactionReply(0x32, {}, {}, 0, 100));  // nothing more, still short
  ProbeTransaction transaction(nullptr, {1}, {0}, {});
  EXPECT_THROW(transaction.send(connection), SMBError);
  EXPECT_EQ(transaction.finalized, 0);
}

TEST(TransactionReply, OffsetsOrCountsOutsideTheMessageAreInvalidPacket) {
  Buffer lyingData = transactionReply(0x32, {}, {1, 2, 3}, 0, 3);
  // The message ends 3 bytes after the data offset of 56, so a count of 200 reaches far past it.
  lyingData[kWords - 4 + 12] = 200;  // DataCount 200
  Buffer lyingOffset = transactionReply(0x32, {1}, {}, 1, 0);
  // Replaces the low byte of 56, so the offset becomes 240 in a message of 57 bytes.
  lyingOffset[kWords - 4 + 8] = 0xF0;  // ParameterOffset far out
  Buffer fewWords = transactionReply(0x32, {}, {}, 0, 0);
  // Keeps the header and the word count byte, then claims 2 words; 4 bytes of words and 2 of byte
  // count follow, so the message agrees with itself but lacks the ten fixed words.
  fewWords.resize(33);
  fewWords[32] = 2;
  fewWords.insert(fewWords.end(), {0, 0, 0, 0, 0, 0});
  for (const Buffer& reply : {lyingData, lyingOffset, fewWords}) {
    FakeConnection connection;
    connection.replies.push_back(reply);
    ProbeTransaction transaction(nullptr, {1}, {0}, {});
    try {
      transaction.send(connection);
      ADD_FAILURE() << "accepted";
    } catch (const SMBError& e) {
      EXPECT_EQ(e.code(), -1);
    }
  }
}

// A reply must carry the ten fixed words before anything is read from them;
// shorter ones (an interim reply has none and never gets here) are refused as
// a malformed message, never read past the words they carry.
TEST(TransactionReply, RepliesWithOneToThreeOrNineWordsAreInvalidPacket) {
  for (uint8_t words : {1, 2, 3, 9}) {
    // The conversion prints the count as a number; a uint8_t would be shown as a character.
    SCOPED_TRACE(int{words});
    Buffer reply = transactionReply(0x32, {}, {}, 0, 0);
    // Only the header stays; with 9 words the finished reply is 32 + 1 + 18 + 2 = 53 bytes.
    reply.resize(32);
    reply.push_back(words);
    for (uint8_t i = 0; i < words; ++i) appendU16(reply, 0);
    appendU16(reply, 0);  // byte count
    FakeConnection connection;
    connection.replies.push_back(reply);
    ProbeTransaction transaction(nullptr, {1}, {0}, {});
    try {
      transaction.send(connection);
      ADD_FAILURE() << "accepted";
    } catch (const SMBError& e) {
      EXPECT_EQ(e.code(), -1);
      EXPECT_STREQ(e.what(), "Invalid packet");
    }
    EXPECT_EQ(transaction.finalized, 0);
  }
}

}  // namespace
