// TRANS2 FIND_FIRST2 / FIND_NEXT2 decoding, SET_PATH_INFORMATION and
// QUERY_FS_INFORMATION.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "fake_connection.h"
#include "smb/find2.h"
#include "smb/query_fs_information.h"
#include "smb/set_path_information.h"
#include "smb/smb_error.h"
#include "smb/smb_file.h"
#include "smb/smb_file_info.h"
#include "transaction_reply.h"

using namespace com_tobrant;
using boost::posix_time::time_from_string;
using halvio::test::FakeConnection;
using halvio::test::transactionReply;

namespace {

// Compares TRANS2 requests byte by byte and feeds their decoders replies built by hand, with no
// server involved. A test queues replies in a FakeConnection, sends a request, then looks at the
// written bytes or the decoded result. For directory listings, Entry values become a data block in
// directoryInfo(), findFirstReply() adds the parameters, and findFirst() sends the search and
// collects the files. Replies start at the SMB header, while written requests have a 4-byte frame
// header in front, so offsets into the two differ by 4.
struct Entry {
  std::u16string name;
  uint32_t attributes = 0x20;
  uint64_t written = 132000000000000000ULL;
  uint64_t size = 0;
};

// Each entry is a 64-byte fixed part and a UTF-16 name. All but the last are padded to a multiple
// of 8 and give that padded length as the offset to the next: "folder" takes 64 + 12 = 76 bytes,
// so its offset is 80 and 4 zero bytes follow. The last has offset 0 and no padding.
Buffer directoryInfo(const std::vector<Entry>& entries) {
  Buffer data;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const std::size_t length = 64 + e.name.size() * 2;
    const std::size_t padded = (length + 7) & ~std::size_t(7);
    appendU32(data, i + 1 < entries.size() ? static_cast<uint32_t>(padded) : 0);
    appendU32(data, 0);
    appendU64(data, e.written);  // created
    appendU64(data, e.written);  // accessed
    appendU64(data, e.written);  // written
    appendU64(data, e.written);
    appendU64(data, e.size);
    appendU64(data, e.size);
    appendU32(data, e.attributes);
    appendU32(data, static_cast<uint32_t>(e.name.size() * 2));
    appendUtf16(data, e.name);
    if (i + 1 < entries.size()) data.resize(data.size() + (padded - length), 0);
  }
  return data;
}

// Gives the 10-byte parameter block of a FIND_FIRST2 reply: search id, entry count, end-of-search
// flag and two offsets left at 0. A FIND_NEXT2 reply has no search id, so its block is 8 bytes and
// is written out separately.
Buffer findFirstParams(uint16_t sid, uint16_t count, uint16_t end) {
  Buffer p;
  appendU16(p, sid);
  appendU16(p, count);
  appendU16(p, end);
  appendU16(p, 0);
  appendU16(p, 0);
  return p;
}

Buffer findFirstReply(const std::vector<Entry>& entries, uint16_t end = 1, uint16_t sid = 0x77) {
  const Buffer params = findFirstParams(sid, static_cast<uint16_t>(entries.size()), end);
  const Buffer data = directoryInfo(entries);
  return transactionReply(0x32, params, data, static_cast<uint16_t>(params.size()), static_cast<uint16_t>(data.size()));
}

std::vector<std::shared_ptr<SMBFile>> findFirst(FakeConnection& connection) {
  Find2Transaction find("dir/*", Find2Transaction::kDirectoryInfo);
  find.send(connection);
  std::vector<std::shared_ptr<SMBFile>> out;
  find.results(out);
  return out;
}

TEST(FileTimes, FiletimeAndSmbDateDecode) {
  EXPECT_EQ(fileTimeToPoint(132000000000000000ULL), time_from_string("2019-04-17 18:40:00"));
  EXPECT_EQ(fileTimeToPoint(0), time_from_string("1601-01-01 00:00:00"));
  // FILETIME counts units of 100 ns, so the 15 extra units are 1.5 microseconds, cut down to 1.
  EXPECT_EQ(fileTimeToPoint(132000000000000015ULL), time_from_string("2019-04-17 18:40:00.000001"));
  EXPECT_TRUE(fileTimeToPoint(0xFFFFFFFFFFFFFFFFULL).is_not_a_date_time());
  // The date word holds years since 1980, month and day in 7, 4 and 5 bits: 0x4A21 is 37, 1, 1,
  // hence 2017-01-01. The hour is the time word's top 5 bits: 0x6000 >> 11 = 12.
  EXPECT_EQ(smbDateTimeToPoint(0x4A21, 0x6000), time_from_string("2017-01-01 12:00:00"));
  EXPECT_TRUE(smbDateTimeToPoint(0x4A20, 0x6000).is_not_a_date_time());  // day 0
  EXPECT_TRUE(smbDateTimeToPoint(0x4BA1, 0).is_not_a_date_time());       // month 13
}

TEST(Find2Request, FindFirstParametersInUnicode) {
  FakeConnection connection;
  connection.replies.push_back(findFirstReply({}));
  Find2Transaction find("d/*", Find2Transaction::kDirectoryInfo);
  find.send(connection);
  const Buffer& b = connection.written.at(0);
  // After the 4-byte frame header come 32 bytes of SMB header, 1 of WordCount, 30 of words, 2 of
  // ByteCount and 1 more: 66.
  const std::size_t params = 4 + 66;
  const uint8_t countLow = Find2Transaction::kSearchCount & 0xFF, countHigh = Find2Transaction::kSearchCount >> 8;
  // Search attributes, count, flags, level 0x0101, a 4-byte storage type, then the name with a
  // 2-byte terminator. The comparison runs to the end of the message, so stray trailing bytes fail
  // it too.
  const Buffer expected = {0xFF, 0, countLow, countHigh, 2, 0, 0x01, 0x01, 0, 0, 0, 0, 'd', 0, '/', 0, '*', 0, 0, 0};
  EXPECT_EQ(Buffer(b.begin() + params, b.end()), expected);
}

TEST(Find2Request, FindNextParameters) {
  FakeConnection connection;
  connection.flags2 = 0x4041;  // single-byte names
  Buffer params = {0, 0, 1, 0, 0, 0, 0, 0};  // count 0, end 1
  connection.replies.push_back(transactionReply(0x32, params, {}, 8, 0));
  Find2Transaction next(0x77, Find2Transaction::kDirectoryInfo);
  next.send(connection);
  const Buffer& b = connection.written.at(0);
  EXPECT_EQ(b.at(4 + 32 + 1 + 28), 2);  // subcommand FIND_NEXT2
  const uint8_t countLow = Find2Transaction::kSearchCount & 0xFF, countHigh = Find2Transaction::kSearchCount >> 8;
  // Flags 0x0A join continue-from-last (8) and close-at-end (2), so the resume key stays 0 and the
  // name empty. The final byte is that name's terminator, a single one because flags2 lacks the
  // Unicode bit.
  EXPECT_EQ(Buffer(b.begin() + 4 + 66, b.end()),
            (Buffer{0x77, 0, countLow, countHigh, 0x01, 0x01, 0, 0, 0, 0, 0x0A, 0, 0}));
  EXPECT_TRUE(next.endOfSearch());
}

TEST(Find2Reply, DecodesEntriesAndDropsUnusableNames) {
  FakeConnection connection;
  // The dot entries and names holding a separator or a NUL are dropped, which leaves two. The
  // explicit length of 5 keeps the string from ending at its embedded NUL.
  connection.replies.push_back(findFirstReply({{u".", 0x10},
                                               {u"..", 0x10},
                                               {u"folder", 0x00010010},
                                               {u"a/b", 0x20},
                                               {u"back\\slash", 0x20},
                                               {std::u16string(u"nul\0x", 5), 0x20},
                                               {u"caf\u00e9.txt", 0x20, 132000000000000000ULL, 12345}}));
  const auto out = findFirst(connection);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->path(), "folder");
  // Only the low 16 bits of the attributes are kept: 0x00010010 becomes 0x10.
  EXPECT_EQ(out[0]->attributes(), 0x10);
  EXPECT_TRUE(out[0]->isDirectory());
  EXPECT_EQ(out[1]->path(), "caf\xc3\xa9.txt");
  EXPECT_EQ(out[1]->size(), 12345u);
  EXPECT_EQ(out[1]->written(), time_from_string("2019-04-17 18:40:00"));
}

TEST(Find2Reply, InvalidFiletimeGivesNotADateTimeAndTheListingGoesOn) {
  FakeConnection connection;
  connection.replies.push_back(findFirstReply({{u"bad", 0x20, 0xFFFFFFFFFFFFFFFFULL}, {u"good", 0x20}}));
  const auto out = findFirst(connection);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0]->written().is_not_a_date_time());
  EXPECT_FALSE(out[1]->written().is_not_a_date_time());
}

TEST(Find2Reply, EntriesOutsideTheReplyAreInvalidPacket) {
  Buffer pastEnd = findFirstReply({{u"one"}, {u"two"}});
  // Announce more entries than the data holds: the last entry's next offset is 0,
  // so this one lies about the name length instead.
  const std::size_t dataStart = 32 + 1 + 20 + 2 + 1 + 10;
  // Byte 60 of an entry is the low byte of its name length. 0xF0 makes the first name end at 64 +
  // 240 = 304, in a block of only 72 + 70 = 142 bytes.
  pastEnd[dataStart + 60] = 0xF0;
  // Announces three entries over 64 zero bytes. The offset set next puts the second entry exactly
  // where the data stops, so there is nothing left to read it from.
  Buffer tooMany = transactionReply(0x32, findFirstParams(1, 3, 1), Buffer(64, 0), 10, 64);
  tooMany[32 + 1 + 20 + 2 + 1 + 10] = 64;  // NextEntryOffset to the end of the data
  for (const Buffer& reply : {pastEnd, tooMany}) {
    FakeConnection connection;
    connection.replies.push_back(reply);
    try {
      findFirst(connection);
      ADD_FAILURE() << "accepted";
    } catch (const SMBError& e) {
      EXPECT_EQ(e.code(), -1);
    }
  }
}

// One SMB_INFO_STANDARD entry as servers write it: FileNameLength counts the
// name without its terminator, which follows the name (2 zero bytes in
// Unicode, after one pad byte before the name; 1 zero byte otherwise).
// countTerminator: FileNameLength takes the terminator in as well.
Buffer standardEntry(const std::string& name, bool unicode, uint32_t size, const Buffer& terminator,
                     bool countTerminator = false) {
  // The fixed part is 12 + 4 + 4 + 2 + 1 = 23 bytes, so the Unicode pad byte brings the name to
  // the even offset 24.
  Buffer e;
  for (uint16_t v : {0x4A21, 0x6000, 0x4A21, 0x6000, 0x4A21, 0x6000}) appendU16(e, v);
  appendU32(e, size);
  appendU32(e, size);
  appendU16(e, 0x20);
  const std::size_t unit = unicode ? 2 : 1;
  appendU8(e, static_cast<uint8_t>(name.size() * unit + (countTerminator ? terminator.size() : 0)));
  if (unicode) appendU8(e, 0);  // pad
  for (char c : name) {
    appendU8(e, static_cast<uint8_t>(c));
    if (unicode) appendU8(e, 0);
  }
  e.insert(e.end(), terminator.begin(), terminator.end());
  return e;
}

TEST(Find2Reply, StandardInfoEntriesFollowTheirTerminators) {
  struct Case {
    const char* name;
    bool unicode;
    bool countTerminator;
  };
  const Case cases[] = {{"Unicode", true, false},
                        {"Unicode, length with terminator", true, true},
                        {"OEM", false, false},
                        {"OEM, length with terminator", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Buffer terminator(c.unicode ? 2 : 1, 0);
    Buffer data;
    // Sizes count up through the two dot entries (77 and 78), which are dropped, so the files have
    // 79, 80 and 81. A decoder that lost its place between entries would get these wrong.
    uint32_t size = 77;
    for (const char* name : {".", "..", "plan.txt", "hills.jpg", "waves.wav"}) {
      const Buffer e = standardEntry(name, c.unicode, size++, terminator, c.countTerminator);
      data.insert(data.end(), e.begin(), e.end());
    }
    FakeConnection connection;
    if (!c.unicode) connection.flags2 = static_cast<uint16_t>(connection.flags2 & ~flags2::kUnicode);
    connection.replies.push_back(
        transactionReply(0x32, findFirstParams(1, 5, 1), data, 10, static_cast<uint16_t>(data.size())));
    Find2Transaction find("*", Find2Transaction::kStandardInfo);
    find.send(connection);
    std::vector<std::shared_ptr<SMBFile>> out;
    find.results(out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]->path(), "plan.txt");
    EXPECT_EQ(out[0]->size(), 79u);
    EXPECT_EQ(out[0]->created(), time_from_string("2017-01-01 12:00:00"));
    EXPECT_EQ(out[1]->path(), "hills.jpg");
    EXPECT_EQ(out[1]->size(), 80u);
    EXPECT_EQ(out[2]->path(), "waves.wav");
    EXPECT_EQ(out[2]->size(), 81u);
  }
}

// After a name whose length leaves the terminator out, the bytes that follow
// must be its terminator: anything else would have the next entry read from
// inside this one. The last entry needs none.
TEST(Find2Reply, StandardInfoEntryWithoutItsTerminatorIsInvalidPacket) {
  // The name length says 6 bytes, so two zero bytes are due next, but 'x', 0 stands there.
  const Buffer first = standardEntry("one", true, 1, {'x', 0});
  const Buffer second = standardEntry("two", true, 2, {});
  Buffer data = first;
  data.insert(data.end(), second.begin(), second.end());
  FakeConnection connection;
  connection.replies.push_back(
      transactionReply(0x32, findFirstParams(1, 2, 1), data, 10, static_cast<uint16_t>(data.size())));
  Find2Transaction find("*", Find2Transaction::kStandardInfo);
  try {
    // The entries are checked within send(), so the error is expected here and not from results().
    find.send(connection);
    ADD_FAILURE() << "accepted";
  } catch (const SMBError& e) {
    EXPECT_EQ(e.code(), -1);
  }

  // Here the block ends with the name, at 24 + 6 = 30 bytes. No later entry could be misread, so
  // the missing terminator is accepted.
  FakeConnection lastUnterminated;
  lastUnterminated.replies.push_back(
      transactionReply(0x32, findFirstParams(1, 1, 1), second, 10, static_cast<uint16_t>(second.size())));
  Find2Transaction last("*", Find2Transaction::kStandardInfo);
  last.send(lastUnterminated);
  std::vector<std::shared_ptr<SMBFile>> out;
  last.results(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->path(), "two");
}

TEST(SetPathInformation, BasicInfoSends36Bytes) {
  FakeConnection connection;
  connection.replies.push_back(transactionReply(0x32, {0, 0}, {}, 2, 0));
  SMBBasicInfo info;
  // The four times stay 0, which asks the server to leave them alone, so the request changes just
  // the attributes.
  info.extFileAttributes = 0x80;
  SetPathInformationTransaction set("a/b", SetPathInformationTransaction::kBasicInfo, &info);
  set.send(connection);
  const Buffer& b = connection.written.at(0);
  const std::size_t words = 4 + 32 + 1;
  EXPECT_EQ(b.at(words + 28), 6);          // subcommand
  EXPECT_EQ(b.at(words + 22), 36);         // DataCount
  // 14 bytes: the level (2), a reserved field (4) and "a/b" in UTF-16 with its terminator (8).
  const Buffer params(b.begin() + 4 + 66, b.begin() + 4 + 66 + 14);
  EXPECT_EQ(params, (Buffer{0x01, 0x01, 0, 0, 0, 0, 'a', 0, '/', 0, 'b', 0, 0, 0}));
  Buffer data(b.end() - 36, b.end());
  EXPECT_EQ(Buffer(data.begin(), data.begin() + 32), Buffer(32, 0));
  EXPECT_EQ(Buffer(data.begin() + 32, data.end()), (Buffer{0x80, 0, 0, 0}));
}

TEST(QueryFsInformation, ReadsTheSizeRecordAndRefusesAShortOne) {
  // The record is 24 bytes: two 8-byte unit counts, then two 4-byte sizes. At 8 sectors of 512
  // bytes per unit, 1000 units make 4,096,000 bytes, of which 250 units, 1,024,000 bytes, are
  // free.
  Buffer data;
  appendU64(data, 1000);
  appendU64(data, 250);
  appendU32(data, 8);
  appendU32(data, 512);
  FakeConnection connection;
  connection.replies.push_back(transactionReply(0x32, {}, data, 0, 24));
  QueryFSInformation query;
  query.send(connection);
  EXPECT_EQ(query.getSizeInfo().totalAllocationUnits, 1000u);
  EXPECT_EQ(query.getSizeInfo().freeAllocationUnits, 250u);
  EXPECT_EQ(query.getSizeInfo().sectorsPerAllocationUnit, 8u);
  EXPECT_EQ(query.getSizeInfo().bytesPerSector, 512u);
  EXPECT_EQ(Buffer(connection.written[0].end() - 2, connection.written[0].end()), (Buffer{0x03, 0x01}));

  // 20 bytes stop just before bytesPerSector, and send() must throw instead of yielding a partly
  // filled record.
  connection.replies.push_back(transactionReply(0x32, {}, Buffer(20, 0), 0, 20));
  QueryFSInformation shortQuery;
  EXPECT_THROW(shortQuery.send(connection), SMBError);
}

}  // namespace
