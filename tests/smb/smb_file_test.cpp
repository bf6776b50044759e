// SMBFile and the share enumerations on scripted replies: URL handling and
// the faults a real server does not show (endless pages, empty reads, lying
// RAP and DCE/RPC replies).
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include "fake_connection.h"
#include "smb_test_support.h"
#include "smb/connection_factory.h"
#include "smb/dcerpc_fragments.h"
#include "smb/lanman.h"
#include "smb/smb_error.h"
#include "smb/smb_file.h"
#include "smb/smb_status.h"
#include "smb/srvsvc.h"
#include "transaction_reply.h"

using namespace com_tobrant;
using halvio::test::FakeConnection;
using halvio::test::reply;
using halvio::test::transactionReply;

namespace {

// Every connection the library makes is a FakeConnection, already "connected".
class ScriptedFiles : public ::testing::Test {
 protected:
  // The factory is replaced before the files are built, so a URL handed to SMBFile leads to a
  // FakeConnection and no network is touched. setIds gives it its ids at once, so the tests queue
  // no replies for a logon.
  void SetUp() override {
    setConnectionCreator([](const std::string& url) {
      auto connection = std::make_unique<FakeConnection>(url);
      connection->setIds(1, 1);
      return connection;
    });
  }
  // An empty function takes the scripted creator out again; otherwise the setting would outlast
  // the fixture and reach whatever test runs next.
  void TearDown() override { setConnectionCreator({}); }

  // The cast is to a reference, so a connection of another type throws std::bad_cast instead of
  // giving null. The file must have a connection: one built from nullptr has none to dereference.
  static FakeConnection& fake(SMBFile& file) { return dynamic_cast<FakeConnection&>(*file.connection(false)); }
};

// Parameter words of an NT_CREATE_ANDX reply, 34 words or 68 bytes. The file id follows the four
// AndX bytes and the oplock byte, low byte first: fid 9 gives words[5] = 9 and words[6] = 0.
Buffer ntCreateReply(uint16_t fid) {
  Buffer words(68, 0);
  words[5] = fid & 0xFF;
  words[6] = fid >> 8;
  return reply(0xA2, words);
}

// A READ_ANDX reply that succeeds but carries nothing: its data length stays zero. The offset is
// still the plausible one, 32 header bytes + 1 word count + 24 bytes of words + 2 byte count = 59,
// so the reader can object to nothing but the missing data.
Buffer emptyReadReply() {
  Buffer words(24, 0);
  words[12] = 59;  // DataOffset
  return reply(0x2E, words);
}

// Parameters of a search reply. FIND_FIRST2 starts with a search id that FIND_NEXT2 leaves out, so
// the block is 10 bytes long for a first page and 8 for a later one; callers have to pass the
// matching length to transactionReply.
Buffer findParams(bool first, uint16_t count, uint16_t end) {
  Buffer p;
  if (first) appendU16(p, 0x55);
  appendU16(p, count);
  appendU16(p, end);
  appendU16(p, 0);
  appendU16(p, 0);
  return p;
}

// Covers the share and path split, the decoding of %20, and a child built from a parent, which
// takes over the parent's connection rather than opening its own.
TEST_F(ScriptedFiles, UrlsAreTakenApart) {
  SMBFile root("smb://u:p@10.0.0.2/share/", true);
  EXPECT_EQ(root.path(), "");
  EXPECT_EQ(root.connection(false)->share(), "share");
  SMBFile deep("smb://u:p@10.0.0.2/share/a/b%20c.txt", false);
  EXPECT_EQ(deep.path(), "a/b c.txt");
  SMBFile child(root, "x", true);
  EXPECT_EQ(child.path(), "x");
  EXPECT_EQ(child.connection(false), root.connection(false));
  SMBFile detached(nullptr, true);
  EXPECT_TRUE(detached.isDirectory());
  EXPECT_EQ(detached.connection(false), nullptr);

  // The first two URLs lack a share name, with and without the closing slash. The exact text is
  // compared, so rewording these messages breaks the test.
  const std::pair<const char*, const char*> bad[] = {{"smb://u:p@10.0.0.2", "Invalid URL specified"},
                                                     {"smb://u:p@10.0.0.2/", "Invalid URL specified"},
                                                     {"ftp://u:p@10.0.0.2/share", "Invalid protocol specified"}};
  for (const auto& [url, text] : bad) {
    try {
      SMBFile file(url, false);
      ADD_FAILURE() << url;
    } catch (const SMBError& e) {
      EXPECT_STREQ(e.what(), text) << url;
    }
  }
}

// No reply is queued, and the empty written list proves that the answer for a share's root comes
// without asking the server.
TEST_F(ScriptedFiles, ShareRootExistsWithoutARequest) {
  SMBFile root("smb://u:p@10.0.0.2/share", true);
  EXPECT_TRUE(root.exists());
  EXPECT_TRUE(fake(root).written.empty());
}

// The three statuses that mean "nothing there" count as an empty folder. Access denied is the
// counterexample: it must reach the caller, or a forbidden folder would look like an empty one.
TEST_F(ScriptedFiles, NotFoundStatusesGiveAnEmptyListing) {
  for (uint32_t code : {status::kNoSuchFile, status::kObjectPathNotFound, status::kObjectNameNotFound}) {
    SMBFile dir("smb://u:p@10.0.0.2/share/missing", true);
    fake(dir).replies.push_back(transactionReply(0x32, {}, {}, 0, 0, code));
    std::vector<std::shared_ptr<SMBFile>> out;
    dir.listFiles(out, "*");
    EXPECT_TRUE(out.empty());
  }
  SMBFile dir("smb://u:p@10.0.0.2/share/denied", true);
  fake(dir).replies.push_back(transactionReply(0x32, {}, {}, 0, 0, status::kAccessDenied));
  std::vector<std::shared_ptr<SMBFile>> out;
  EXPECT_THROW(dir.listFiles(out, "*"), SMBError);
}

// Both pages hold zero entries and leave the end flag at 0, so a loop trusting that flag alone
// would go on forever. Two requests are allowed; a third would show that the listing did not give
// up.
TEST_F(ScriptedFiles, PagesWithoutEntriesThatDoNotEndTheSearchAreAnError) {
  SMBFile dir("smb://u:p@10.0.0.2/share/d", true);
  fake(dir).replies.push_back(transactionReply(0x32, findParams(true, 0, 0), {}, 10, 0));
  fake(dir).replies.push_back(transactionReply(0x32, findParams(false, 0, 0), {}, 8, 0));
  std::vector<std::shared_ptr<SMBFile>> out;
  try {
    dir.listFiles(out, "*");
    FAIL() << "endless search accepted";
  } catch (const SMBError& e) {
    EXPECT_EQ(e.code(), -1);
  }
  EXPECT_EQ(fake(dir).written.size(), 2u);
}

// DIRECTORY_INFO entries (the level listings use), written by hand.
Buffer directoryEntries(const std::vector<std::pair<std::string, uint32_t>>& entries) {
  // The fixed part of an entry is 64 bytes: two 4-byte fields, four 8-byte times, two 8-byte
  // sizes, then the attributes and the name length. The name follows in UTF-16, two bytes per
  // character.
  Buffer data;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].first;
    const std::size_t length = 64 + name.size() * 2;
    // Entries start on 8-byte boundaries. For "sub" the length is 64 + 6 = 70, rounded up to 72.
    const std::size_t padded = (length + 7) & ~std::size_t(7);
    // Distance from this entry's start to the next one; zero marks the last entry, which is why it
    // depends on the position in the list.
    appendU32(data, i + 1 < entries.size() ? static_cast<uint32_t>(padded) : 0);
    appendU32(data, 0);
    for (int t = 0; t < 4; ++t) appendU64(data, 132000000000000000ULL);
    appendU64(data, name.size());  // size: the name's length
    appendU64(data, 0);
    appendU32(data, entries[i].second);
    // The length counts bytes, not characters, so "sub" gives 6.
    appendU32(data, static_cast<uint32_t>(name.size() * 2));
    // Widens one char to one UTF-16 unit, which is right for ASCII names only.
    for (char c : name) appendU16(data, static_cast<uint8_t>(c));
    // The filler has to match the distance written at the entry's start. The last entry gets none,
    // so the data ends with its name.
    if (i + 1 < entries.size()) data.resize(data.size() + (padded - length), 0);
  }
  return data;
}

// Builds a page whose count agrees with its entries; tests that need a lying page damage the
// result afterwards.
Buffer findPage(bool first, const std::vector<std::pair<std::string, uint32_t>>& entries, bool end) {
  const Buffer params = findParams(first, static_cast<uint16_t>(entries.size()), end ? 1 : 0);
  const Buffer data = directoryEntries(entries);
  return transactionReply(0x32, params, data, static_cast<uint16_t>(params.size()),
                          static_cast<uint16_t>(data.size()));
}

// The request for each next page goes out before the page in hand is read;
// the pages together give the whole folder, sorted, below its path.
TEST_F(ScriptedFiles, ListingOfSeveralPagesAsksForEachNextPageAheadAndSortsThemAll) {
  // The three replies are queued up front, so what shows the read-ahead is the number of requests
  // written at the moment each page is handed over.
  SMBFile dir("smb://u:p@10.0.0.2/share/d", true);
  fake(dir).replies.push_back(findPage(true, {{"m.txt", 0x20}, {".", 0x10}, {"sub", 0x10}}, false));
  fake(dir).replies.push_back(findPage(false, {{"a.txt", 0x20}, {"Zed", 0x10}}, false));
  fake(dir).replies.push_back(findPage(false, {{"b.txt", 0x20}}, true));
  std::vector<std::size_t> pageSizes;
  std::vector<std::size_t> requestsSeen;
  std::vector<std::string> unsorted;
  // The callback records what it sees during the listing, since counts taken afterwards could not
  // tell a request sent ahead from one sent late.
  dir.listPages("*", [&](std::vector<std::shared_ptr<SMBFile>>& page) {
    pageSizes.push_back(page.size());
    requestsSeen.push_back(fake(dir).written.size());
    for (const auto& entry : page) unsorted.push_back(entry->path());
  });
  // The first reply holds three entries but yields two: "." is dropped before the page is handed
  // on.
  EXPECT_EQ(pageSizes, (std::vector<std::size_t>{2, 2, 1}));
  // Each page but the last is handed on with the next page's request sent.
  EXPECT_EQ(requestsSeen, (std::vector<std::size_t>{2, 3, 3}));
  // Pages come in the server's order; sorting is left to listFiles below.
  EXPECT_EQ(unsorted, (std::vector<std::string>{"d/m.txt", "d/sub", "d/a.txt", "d/Zed", "d/b.txt"}));
  EXPECT_TRUE(fake(dir).replies.empty());

  // The same folder again, this time through listFiles, which gathers the pages into one vector.
  fake(dir).replies.push_back(findPage(true, {{"m.txt", 0x20}, {"sub", 0x10}}, false));
  fake(dir).replies.push_back(findPage(false, {{"a.txt", 0x20}, {"Zed", 0x10}}, false));
  fake(dir).replies.push_back(findPage(false, {{"b.txt", 0x20}}, true));
  std::vector<std::shared_ptr<SMBFile>> out;
  dir.listFiles(out, "*");
  std::vector<std::string> sorted;
  for (const auto& entry : out) {
    sorted.push_back(entry->path());
    // directoryEntries wrote the name's length as the size, so this catches a sort that would part
    // a name from its own entry's data.
    EXPECT_EQ(entry->size(), fileNameFromPath(entry->path()).size());
    EXPECT_TRUE(entry->connection(false) != nullptr);
  }
  // Folders come before files, and names compare by character code within each group: "Zed"
  // precedes "sub" because 'Z' is 0x5A and 's' is 0x73.
  EXPECT_EQ(sorted, (std::vector<std::string>{"d/Zed", "d/sub", "d/a.txt", "d/b.txt", "d/m.txt"}));
}

// A page that cannot be read (or a caller's failure on it) while the next
// page is on its way: that reply is read before the error passes up, so the
// connection's next request reads its own reply.
TEST_F(ScriptedFiles, FailureOnAPageReadsTheNextPagesReplyFirst) {
  // Both cases fail while the reply for the second page is still unread, once inside the library
  // and once in the caller's function.
  struct Case {
    const char* name;
    bool lyingPage;  // else the caller's function throws
  };
  for (const Case& c : {Case{"lying page", true}, Case{"caller fails", false}}) {
    SCOPED_TRACE(c.name);
    SMBFile dir("smb://u:p@10.0.0.2/share/d", true);
    Buffer first = findPage(true, {{"one", 0x20}, {"two", 0x20}}, false);
    // The sum walks over the header, word count, words, byte count, one pad byte and the 10
    // parameter bytes to offset 60 of the first entry, its name length. 0xF0 claims 240 bytes
    // where "one" takes 6 and the page's data is 142 bytes in total. Replies carry no 4-byte frame
    // prefix, unlike the written requests.
    if (c.lyingPage) first[32 + 1 + 20 + 2 + 1 + 10 + 60] = 0xF0;  // first entry's name runs past the data
    fake(dir).replies.push_back(first);
    // This page does not end the search either, so code that carried on after the failure would
    // send a third request and be caught by the count below.
    fake(dir).replies.push_back(findPage(false, {{"three", 0x20}}, false));
    fake(dir).replies.push_back(reply(0x04, {}));  // what the connection's next request reads
    bool thrown = false;
    try {
      dir.listPages("*", [&](std::vector<std::shared_ptr<SMBFile>>&) {
        // A plain runtime_error, to check that the caller's own exception comes through as it was
        // thrown.
        if (!c.lyingPage) throw std::runtime_error("caller");
      });
    } catch (const SMBError& e) {
      thrown = c.lyingPage;
      EXPECT_EQ(e.code(), -1);
    } catch (const std::runtime_error&) {
      thrown = !c.lyingPage;
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(fake(dir).written.size(), 2u);  // FIND_FIRST2, FIND_NEXT2; no third page asked for
    // Just the marker reply may be left. Two left would mean the second page was never read and
    // would be taken for the answer to the next request; none would mean too much was read.
    ASSERT_EQ(fake(dir).replies.size(), 1u);
    EXPECT_EQ(fake(dir).replies.front().at(4), 0x04);
    // The connection stays open after the failure, which is sound only because its replies are in
    // step again.
    EXPECT_EQ(fake(dir).closes, 0);
  }
}

// A successful reply with zero bytes makes no progress, so repeating the read at the same offset
// could loop without end. The read has to fail instead.
TEST_F(ScriptedFiles, ReadThatReturnsNoDataEndsWithAnError) {
  SMBFile file("smb://u:p@10.0.0.2/share/f", false);
  fake(file).replies.push_back(ntCreateReply(9));
  file.open(false);
  fake(file).replies.push_back(emptyReadReply());
  try {
    file.read(0, 100, [](uint64_t, const uint8_t*) { return true; }, 0);
    FAIL() << "no error";
  } catch (const SMBError& e) {
    EXPECT_EQ(e.code(), -1);
  }
  EXPECT_EQ(fake(file).written.size(), 2u);  // one open, one read: no repetition
  // The file is still open here, so a close sent as it goes out of scope finds its reply (0x04 is
  // the close command).
  fake(file).replies.push_back(reply(0x04));
}

// One call to write opens the file, would write, and closes it, so both replies must be queued
// before it. With no bytes there is no write request in between, yet the open still takes place.
TEST_F(ScriptedFiles, WritingZeroBytesSendsNoWrite) {
  SMBFile file("smb://u:p@10.0.0.2/share/empty", false);
  FakeConnection& c = fake(file);
  c.replies.push_back(ntCreateReply(3));
  c.replies.push_back(reply(0x04));
  file.write(nullptr, 0, false, {});
  ASSERT_EQ(c.written.size(), 2u);
  // The command byte lies behind the 4-byte frame prefix and the 4-byte protocol signature.
  EXPECT_EQ(c.written[0][4 + 4], 0xA2);
  EXPECT_EQ(c.written[1][4 + 4], 0x04);
  // After the close the id is back to 0, so the old one cannot be used again.
  EXPECT_EQ(file.fid(), 0);
}

// Access denied is swallowed here, unlike in listFiles, while other failures such as a missing
// name still throw.
TEST_F(ScriptedFiles, SetInformationSendsNormalForZeroAttributesAndIgnoresAccessDenied) {
  SMBFile file("smb://u:p@10.0.0.2/share/f", false);
  fake(file).replies.push_back(transactionReply(0x32, {}, {}, 0, 0, status::kAccessDenied));
  EXPECT_NO_THROW(file.setInformation());
  const Buffer& b = fake(file).written.at(0);
  // The request ends with the attributes, low byte first: 0x00000080 is "normal", sent in place of
  // the zero the file holds.
  EXPECT_EQ(Buffer(b.end() - 4, b.end()), (Buffer{0x80, 0, 0, 0}));
  fake(file).replies.push_back(transactionReply(0x32, {}, {}, 0, 0, status::kObjectNameNotFound));
  EXPECT_THROW(file.setInformation(), SMBError);
}

// rename leaves the object it is called on alone and returns a new one for the new name. The
// folder part is kept; a file at the share's root must not gain a leading slash.
TEST_F(ScriptedFiles, RenameInTheSameDirectory) {
  SMBFile file("smb://u:p@10.0.0.2/share/photos/.a.jpg", false);
  fake(file).replies.push_back(reply(0x07));
  EXPECT_EQ(file.rename("b.jpg", true).path(), "photos/b.jpg");
  EXPECT_EQ(file.path(), "photos/.a.jpg");
  SMBFile top("smb://u:p@10.0.0.2/share/a.jpg", false);
  fake(top).replies.push_back(reply(0x07));
  EXPECT_EQ(top.rename("b.jpg", true).path(), "b.jpg");
}

// RAP NetShareEnum replies.
Buffer rapRecord(const std::string& name, uint16_t type, uint16_t remarkPointer) {
  // A record takes 20 bytes: 13 for the name, one pad byte, a 2-byte type and a 4-byte remark
  // pointer. The name may have at most 12 characters if a closing zero is to remain, and more than
  // 13 would write past the buffer.
  Buffer r(13, 0);
  std::copy(name.begin(), name.end(), r.begin());
  r.push_back(0);
  appendU16(r, type);
  appendU32(r, remarkPointer);
  return r;
}

// The converter is what must be subtracted from a remark pointer to get an offset into the data:
// 0x1000 + 40 with converter 0x1000 means byte 40. The count is written twice, as records returned
// and as records available.
Buffer rapReply(uint16_t converter, uint16_t count, const Buffer& data) {
  Buffer params;
  appendU16(params, 0);
  appendU16(params, converter);
  appendU16(params, count);
  appendU16(params, count);
  return transactionReply(0x25, params, data, 8, static_cast<uint16_t>(data.size()));
}

TEST_F(ScriptedFiles, RapRepliesAreReadAndLiesRefused) {
  // The two records fill bytes 0 to 39, "note" with its zero fills 40 to 44, and the zero at byte
  // 45 is the second share's empty remark.
  Buffer good = rapRecord("docs", 0, 0x1000 + 40);
  const Buffer second = rapRecord("Zeta", 0x8000, 0x1000 + 45);
  good.insert(good.end(), second.begin(), second.end());
  for (char c : std::string("note")) good.push_back(static_cast<uint8_t>(c));
  good.push_back(0);
  good.push_back(0);
  {
    FakeConnection connection("smb://u:p@10.0.0.2/IPC$");
    connection.replies.push_back(rapReply(0x1000, 2, good));
    ShareEnumTransaction transaction;
    transaction.send(connection);
    ASSERT_EQ(transaction.shares().size(), 2u);
    EXPECT_EQ(transaction.shares()[0].name(), "docs");
    EXPECT_EQ(transaction.shares()[0].remark(), L"note");
    // The RAP type is kept as sent, high bit included.
    EXPECT_EQ(transaction.shares()[1].type(), 0x8000);
    EXPECT_EQ(transaction.shares()[1].remark(), L"");
    const Buffer& sent = connection.written.at(0);
    // Skips the frame prefix, header, word count, 28 bytes of words, byte count and the 13 bytes
    // of the pipe name with its zero; the 19 parameter bytes follow.
    const Buffer params(sent.begin() + 4 + 32 + 1 + 28 + 2 + 13, sent.begin() + 4 + 32 + 1 + 28 + 2 + 13 + 19);
    // Function 0, the two descriptor strings, level 1 and a receive buffer of 0xFFFF bytes.
    // "B13BWz" spells out the record that rapRecord builds: 13 bytes, one byte, a word and a
    // string pointer.
    const Buffer expected = {0, 0, 'W', 'r', 'L', 'e', 'h', 0, 'B', '1', '3', 'B', 'W', 'z', 0, 1, 0, 0xFF, 0xFF};
    EXPECT_EQ(params, expected);
  }
  Buffer noZero = rapRecord("abcdefghijkl", 0, 0x1000);
  // Overwrites the closing zero, so the 13 name bytes are all letters. The pad byte behind them is
  // zero but does not belong to the name, and must not be accepted as its end.
  noZero[12] = 'm';
  // Three records need 60 bytes and the data has 46. The second lie points to offset 0x1000 in
  // data of 20 bytes.
  const Buffer lies[] = {rapReply(0x1000, 3, good),                        // count past the data
                         rapReply(0x1000, 1, rapRecord("x", 0, 0x2000)),   // remark outside
                         rapReply(0x1000, 1, noZero)};                     // name without zero
  for (const Buffer& lie : lies) {
    FakeConnection connection("smb://u:p@10.0.0.2/IPC$");
    connection.replies.push_back(lie);
    ShareEnumTransaction transaction;
    EXPECT_THROW(transaction.send(connection), std::runtime_error);
  }
}

// Room is made for the records the reply returns, not for the total the
// server announces nor for everything its data could hold.
TEST_F(ScriptedFiles, RapListingReservesOnlyForTheRecordsReturned) {
  Buffer data = rapRecord("docs", 0, 0x1000 + 40);
  const Buffer second = rapRecord("media", 0, 0x1000 + 40);
  data.insert(data.end(), second.begin(), second.end());
  data.resize(data.size() + 60000, 'r');  // one long remark after the records
  data.push_back(0);
  // Written by hand because rapReply would put the same number in both counts, and here they have
  // to differ.
  Buffer params;
  appendU16(params, 0);
  appendU16(params, 0x1000);
  appendU16(params, 2);       // returned
  appendU16(params, 0xFFFF);  // announced total
  FakeConnection connection("smb://u:p@10.0.0.2/IPC$");
  connection.replies.push_back(transactionReply(0x25, params, data, 8, static_cast<uint16_t>(data.size())));
  ShareEnumTransaction transaction;
  transaction.send(connection);
  ASSERT_EQ(transaction.shares().size(), 2u);
  // The 60041 data bytes could hold 3002 records and the announced total is 65535; a reserve based
  // on either would show in the capacity.
  EXPECT_LE(transaction.shares().capacity(), 2u);
}

// Records that all point at one long remark: each share keeps at most 256
// bytes of it (never half a UTF-8 character), and a listing that would still
// build more than its bound is refused instead of amplified.
TEST_F(ScriptedFiles, RapRemarksSharedByManyRecordsAreBounded) {
  // Builds a listing whose records share the one remark placed right behind them, at records * 20.
  // Data and pointers must fit in 16 bits: 1200 records put the remark at 24000, and the pointer
  // becomes 28096.
  const auto listing = [](uint16_t records, const std::string& remark) {
    Buffer data;
    const uint16_t remarkOffset = static_cast<uint16_t>(records * 20);
    for (uint16_t i = 0; i < records; ++i) {
      const Buffer record = rapRecord("s" + std::to_string(i), 0, static_cast<uint16_t>(0x1000 + remarkOffset));
      data.insert(data.end(), record.begin(), record.end());
    }
    data.insert(data.end(), remark.begin(), remark.end());
    data.push_back(0);
    return rapReply(0x1000, records, data);
  };
  // 255 ASCII bytes, then a two-byte character across the limit, then more.
  const std::string longRemark = std::string(255, 'r') + "\xC3\xA9" + std::string(40000, 'x');
  {
    FakeConnection connection("smb://u:p@10.0.0.2/IPC$");
    connection.replies.push_back(listing(600, longRemark));
    ShareEnumTransaction transaction;
    transaction.send(connection);
    ASSERT_EQ(transaction.shares().size(), 600u);
    // A cut at exactly 256 bytes would keep 0xC3 without its second byte, so the remark is
    // shortened to the 255 letters before it.
    for (const SMBShare& share : transaction.shares()) EXPECT_EQ(share.remark(), std::wstring(255, L'r'));
  }
  {
    // A remark of exactly 256 bytes ending in a whole character stays whole.
    FakeConnection connection("smb://u:p@10.0.0.2/IPC$");
    // 254 letters and a two-byte character make exactly 256 bytes, so nothing may be cut off.
    connection.replies.push_back(listing(1, std::string(254, 'r') + "\xC3\xA9"));
    ShareEnumTransaction transaction;
    transaction.send(connection);
    ASSERT_EQ(transaction.shares().size(), 1u);
    EXPECT_EQ(transaction.shares()[0].remark(), std::wstring(254, L'r') + L"\u00E9");
  }
  {
    // 1200 records of 256 remark bytes each: over the listing's bound.
    FakeConnection connection("smb://u:p@10.0.0.2/IPC$");
    // The remark is cut to 256 bytes, and 1200 copies would still come to 307200 bytes built from
    // a reply of about 25000.
    connection.replies.push_back(listing(1200, std::string(1000, 'y')));
    ShareEnumTransaction transaction;
    try {
      transaction.send(connection);
      ADD_FAILURE() << "an amplified listing was built";
    } catch (const SMBError& e) {
      EXPECT_EQ(e.code(), -1);
    }
    EXPECT_TRUE(transaction.shares().size() < 1200u);
  }
}

// DCE/RPC NetShareEnumAll replies.
void putString(Buffer& b, const std::u16string& text) {
  // An NDR string: maximum count, offset, actual count, then the text. The counts are in
  // characters and include the closing zero.
  const uint32_t count = static_cast<uint32_t>(text.size() + 1);
  appendU32(b, count);
  appendU32(b, 0);
  appendU32(b, count);
  appendUtf16(b, text);
  appendU16(b, 0);
  // Pads to a multiple of four bytes. "data" with its zero takes 10 bytes and gets 2 more; an odd
  // number of characters plus the zero already comes out even.
  if (text.size() % 2 == 0) appendU16(b, 0);
}

using ShareRow = std::tuple<std::u16string, uint32_t, std::u16string>;

Buffer enumStub(const std::vector<ShareRow>& shares, uint32_t level = 1) {
  // The fixed part puts the share count at byte 12 and the array's own count at byte 20, which
  // tests rely on when they damage one of them. The level argument changes the first field alone.
  Buffer stub;
  appendU32(stub, level);
  appendU32(stub, 1);
  appendU32(stub, 0x20000);
  appendU32(stub, static_cast<uint32_t>(shares.size()));
  appendU32(stub, 0x20004);
  appendU32(stub, static_cast<uint32_t>(shares.size()));
  // The rows come first and the strings they point to follow in a second pass, name then remark
  // for each share, as NDR defers what pointers refer to.
  for (const auto& share : shares) {
    appendU32(stub, 0x20008);
    appendU32(stub, std::get<1>(share));
    appendU32(stub, 0x2000c);
  }
  for (const auto& share : shares) {
    putString(stub, std::get<0>(share));
    putString(stub, std::get<2>(share));
  }
  appendU32(stub, static_cast<uint32_t>(shares.size()));
  appendU32(stub, 0);
  appendU32(stub, 0);
  appendU32(stub, 0);  // status
  return stub;
}

// One response fragment: its 24-byte header (flags 0x01 first, 0x02 last)
// and part of a stub.
Buffer fragment(const Buffer& stub, uint8_t flags, uint32_t callId = 2) {
  // Offsets that tests alter later: version at 0, packet type at 2, flags at 3, byte order at 4,
  // fragment length at 8, authentication length at 10 and call id at 12. The stub starts at 24.
  Buffer pdu = {5, 0, 2, flags, 0x10, 0, 0, 0};
  appendU16(pdu, static_cast<uint16_t>(24 + stub.size()));
  appendU16(pdu, 0);
  appendU32(pdu, callId);
  appendU32(pdu, static_cast<uint32_t>(stub.size()));
  appendU16(pdu, 0);
  appendU8(pdu, 0);
  appendU8(pdu, 0);
  pdu.insert(pdu.end(), stub.begin(), stub.end());
  return pdu;
}

// The default flags 0x03 mark the fragment as first and last at once, a complete reply.
Buffer enumReply(const std::vector<ShareRow>& shares, uint8_t flags = 0x03, uint32_t level = 1) {
  return fragment(enumStub(shares, level), flags);
}

// The stub cut after each of the given sizes, one fragment per piece.
Buffer fragmented(const Buffer& stub, const std::vector<std::size_t>& cuts) {
  // The cuts are piece sizes, not positions, and what remains forms one more fragment: {10, 37, 1}
  // gives the bytes 0-9, 10-46, 47 and the rest. Their sum must not exceed the stub's size.
  Buffer reply;
  std::size_t at = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t end = i < cuts.size() ? at + cuts[i] : stub.size();
    // With no cuts both flags fall on the same fragment, which gives 0x03.
    const uint8_t flags = static_cast<uint8_t>((i == 0 ? 0x01 : 0) | (i == cuts.size() ? 0x02 : 0));
    const Buffer piece = fragment(Buffer(stub.begin() + at, stub.begin() + end), flags);
    reply.insert(reply.end(), piece.begin(), piece.end());
    at = end;
  }
  return reply;
}

TEST(SrvSvcMessages, BindAndRequestBytes) {
  const Buffer bind = {0x05, 0x00, 0x0b, 0x03, 0x10, 0x00, 0x00, 0x00, 0x48, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                       0x00, 0xb8, 0x10, 0xb8, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                       0x01, 0x00, 0xc8, 0x4f, 0x32, 0x4b, 0x70, 0x16, 0xd3, 0x01, 0x12, 0x78, 0x5a, 0x47, 0xbf,
                       0x6e, 0xe1, 0x88, 0x03, 0x00, 0x00, 0x00, 0x04, 0x5d, 0x88, 0x8a, 0xeb, 0x1c, 0xc9, 0x11,
                       0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60, 0x02, 0x00, 0x00, 0x00};
  EXPECT_EQ(SrvSvc::bindMessage(), bind);
  const Buffer& request = SrvSvc::netShareEnumAllMessage();
  // An assertion that stops the test, because the slices below need at least 44 bytes. Head and
  // tail cover 76 of the 104 bytes; the 28 between them are not compared.
  ASSERT_EQ(request.size(), 104u);
  const Buffer head = {0x05, 0x00, 0x00, 0x03, 0x10, 0x00, 0x00, 0x00, 0x68, 0x00, 0x00, 0x00, 0x02, 0x00,
                       0x00, 0x00, 0x58, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0f, 0x00, 0x88, 0xfa, 0x00, 0x5f,
                       0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x5c, 0x00,
                       0x5c, 0x00};
  EXPECT_EQ(Buffer(request.begin(), request.begin() + 44), head);
  const Buffer tail = {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x72, 0x27, 0x40,
                       0x39, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00,
                       0x00, 0x00};
  EXPECT_EQ(Buffer(request.end() - 32, request.end()), tail);
}

TEST(SrvSvcReply, ReadsSharesMasksTypesAndDropsUnusableNames) {
  // The type 0x80000003 loses its high flag and becomes 3. ".." and "a/b" are left out since
  // neither can stand as one path component.
  const auto shares = SrvSvc::parseNetShareEnumAllReply(
      enumReply({{u"data", 0, u"Disk"}, {u"IPC$", 0x80000003, u""}, {u"..", 0, u""}, {u"a/b", 0, u"x"}}));
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares[0].name(), "data");
  EXPECT_EQ(shares[0].remark(), L"Disk");
  EXPECT_EQ(shares[1].name(), "IPC$");
  EXPECT_EQ(shares[1].type(), 3);
  // A server without shares is a valid answer, not an error.
  EXPECT_TRUE(SrvSvc::parseNetShareEnumAllReply(enumReply({})).empty());
}

// A reply longer than one fragment: the stubs of its fragments are joined,
// however the pipe's reads cut the bytes.
TEST(SrvSvcReply, FragmentsAreJoinedInWhateverPiecesTheyArrive) {
  const Buffer stub = enumStub({{u"data", 0, u"Disk"}, {u"FamilyPhotos2024", 0, u"Photos"}, {u"IPC$", 3, u""}});
  const Buffer reply = fragmented(stub, {10, 37, 1});  // four fragments, one of a single byte
  // Whole, byte by byte, and sizes that split headers and stubs at changing places; 24 lets the
  // first header arrive alone.
  for (std::size_t piece : {reply.size(), std::size_t{1}, std::size_t{7}, std::size_t{24}, std::size_t{61}}) {
    SCOPED_TRACE(piece);
    DceRpcResponseReader reader;
    for (std::size_t at = 0; at < reply.size(); at += piece) {
      EXPECT_FALSE(reader.complete());
      const std::size_t n = std::min(piece, reply.size() - at);
      // add returns true exactly when the last fragment's final byte has come in, so a caller
      // knows when to stop reading the pipe.
      EXPECT_EQ(reader.add(reply.data() + at, n), at + n == reply.size());
    }
    EXPECT_EQ(reader.stub(), stub);
  }
  const auto shares = SrvSvc::parseNetShareEnumAllReply(reply);
  ASSERT_EQ(shares.size(), 3u);
  EXPECT_EQ(shares[1].name(), "FamilyPhotos2024");
  EXPECT_EQ(shares[1].remark(), L"Photos");
}

TEST(SrvSvcReply, FragmentsItCannotTakeAreRefused) {
  const Buffer stub = enumStub({{u"data", 0, u"Disk"}});
  // The pieces split the stub at byte 20, so the second fragment's header starts at byte 44 of the
  // joined reply.
  const Buffer first = fragment(Buffer(stub.begin(), stub.begin() + 20), 0x01);
  const Buffer last = fragment(Buffer(stub.begin() + 20, stub.end()), 0x02);
  const auto join = [](Buffer a, const Buffer& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Works on a copy, so each row starts from intact fragments and has a single thing wrong.
  const auto changed = [](Buffer b, std::size_t at, uint8_t value) {
    b.at(at) = value;
    return b;
  };
  const std::size_t second = first.size();
  Buffer cutShort = join(first, last);
  cutShort.pop_back();
  // Offsets with "second" alter the later fragment's header, to show that checks are repeated for
  // each fragment and not made on the first alone.
  const struct {
    const char* what;
    Buffer reply;
  } rows[] = {
      {"a fault", changed(join(first, last), 2, 3)},
      {"a later fragment marked first", changed(join(first, last), second + 3, 0x03)},
      {"no fragment marked first", changed(join(first, last), 3, 0x00)},
      {"a fragment of another call", changed(join(first, last), second + 12, 9)},
      {"an authentication trailer", changed(join(first, last), second + 10, 16)},
      {"big-endian data", changed(join(first, last), 4, 0x00)},
      {"another protocol version", changed(join(first, last), 0, 4)},
      {"a length below the header", changed(changed(join(first, last), second + 8, 20), second + 9, 0)},
      {"bytes after the last fragment", join(join(first, last), Buffer{5})},
      {"no last fragment", first},
      {"a last fragment cut short", cutShort},
  };
  for (const auto& row : rows) {
    EXPECT_THROW(SrvSvc::parseNetShareEnumAllReply(row.reply), std::runtime_error) << row.what;
  }
  // The total is bounded, whatever the fragments say.
  const Buffer whole = join(first, last);
  // The limit counts the fragment headers too: one byte less than the whole reply is refused
  // although the stub alone would fit, and the exact size is accepted.
  DceRpcResponseReader small(whole.size() - 1);
  EXPECT_THROW(small.add(whole), std::runtime_error);
  DceRpcResponseReader exact(whole.size());
  EXPECT_TRUE(exact.add(whole));
}

TEST(SrvSvcReply, RepliesItCannotTakeRaiseRuntimeErrors) {
  Buffer truncated = enumReply({{u"data", 0, u"Disk"}});
  // Removes the 16 bytes behind the strings and 14 of the remark's 24.
  truncated.resize(truncated.size() - 30);
  // The fragment length is corrected to the new size, 94, so the header is consistent and the
  // stub's parser has to notice the loss. Without this the reply would merely look incomplete.
  truncated[8] = static_cast<uint8_t>(truncated.size());
  Buffer lyingCount = enumReply({{u"data", 0, u"Disk"}});
  // Raises the share count at stub byte 12 to 65535 while the array holds one row.
  lyingCount[24 + 12] = 0xFF;
  lyingCount[24 + 13] = 0xFF;
  Buffer fault = enumReply({});
  fault[2] = 3;
  // The last entry is shorter than a fragment header, so its fields must not be read.
  const Buffer cases[] = {enumReply({{u"a", 0, u""}}, 0x01),  // first fragment of several
                          enumReply({{u"a", 0, u""}}, 0x02),  // a later fragment
                          enumReply({}, 0x03, 2),             // another level
                          truncated, lyingCount, fault, Buffer{5, 0}};
  for (const Buffer& reply : cases) {
    EXPECT_THROW(SrvSvc::parseNetShareEnumAllReply(reply), std::runtime_error);
  }
}

}  // namespace
