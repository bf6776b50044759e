// Transfers with several READ_ANDX / WRITE_ANDX requests in flight, against
// the scripted SMB1 server: replies out of order, a reply to no request in
// flight, a connection dropped with requests in flight, an error in the middle
// of the window, a stop in the middle of the window, and the depth the
// server's MaxMpxCount allows. Each failure ends with a clear error, no partial
// local file, and a connection that is usable or closed (the next operation
// works), never one with replies still to come.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "doubles/smb1/smb1_double.h"
#include "smb/smb_error.h"
#include "smb/smb_file.h"
#include "smb/smb_status.h"
#include "smb_test_support.h"

using namespace com_tobrant;
using halvio::test::Smb1Double;
using halvio::test::commandsOf;
using halvio::test::connectScript;
using halvio::test::kTid;
using halvio::test::kUid;
using halvio::test::Smb1Step;
namespace smb1 = halvio::test::smb1;
namespace fs = boost::filesystem;
using Then = Smb1Step::Then;

namespace {

constexpr uint16_t kFid = 0x4001;
constexpr uint32_t kChunk = 130048;  // the double offers large reads and writes

void append(std::vector<Smb1Step>& script, const std::vector<Smb1Step>& more) {
  script.insert(script.end(), more.begin(), more.end());
}

smb1::Bytes fileBytes(std::size_t size) {
  smb1::Bytes bytes(size);
  uint32_t x = 12345;
  for (auto& b : bytes) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

smb1::Bytes slice(const smb1::Bytes& file, uint64_t offset, uint32_t count) {
  if (offset >= file.size()) return {};
  const auto end = std::min<uint64_t>(file.size(), offset + count);
  return smb1::Bytes(file.begin() + static_cast<std::ptrdiff_t>(offset), file.begin() + static_cast<std::ptrdiff_t>(end));
}

// What goes to the i-th request of a step: the file's bytes, an error, or a
// reply made by hand.
struct Reply {
  enum Kind { Data, Error, Raw } kind = Data;
  uint32_t status = 0;
  smb1::Bytes raw;
};

// Answers READ_ANDX requests with the file's bytes, in the order given (each
// entry the index of a request read in this step), some replaced as told.
Smb1Step::Answer reads(const smb1::Bytes& file, std::vector<int> order, std::map<int, Reply> special = {}) {
  return [&file, order, special](const std::vector<smb1::Bytes>& requests) {
    std::vector<smb1::Bytes> out;
    for (int i : order) {
      const smb1::ReadRequest read = smb1::readRequest(requests.at(static_cast<std::size_t>(i)));
      const auto it = special.find(i);
      if (it == special.end()) {
        out.push_back(smb1::readReply(read.mid, slice(file, read.offset, read.count)));
      } else if (it->second.kind == Reply::Error) {
        out.push_back(smb1::readReply(read.mid, {}, it->second.status));
      } else {
        out.push_back(it->second.raw);
      }
    }
    return out;
  };
}

Smb1Step::Answer writes(std::vector<int> order, std::map<int, uint32_t> errors = {}) {
  return [order, errors](const std::vector<smb1::Bytes>& requests) {
    std::vector<smb1::Bytes> out;
    for (int i : order) {
      const smb1::WriteRequest write = smb1::writeRequest(requests.at(static_cast<std::size_t>(i)));
      const auto it = errors.find(i);
      out.push_back(smb1::writeReply(write.mid, static_cast<uint32_t>(write.data.size()),
                                     it == errors.end() ? 0 : it->second));
    }
    return out;
  };
}

std::vector<int> inOrder(int n) {
  std::vector<int> order;
  for (int i = 0; i < n; ++i) order.push_back(i);
  return order;
}

// The opening of a download of "f.bin": the existence check and the open.
std::vector<Smb1Step> downloadOpening(uint64_t size) {
  return {{0x32, {smb1::findFirstReply("f.bin", size, 0x20)}}, {0xA2, {smb1::ntCreateReply(kFid, size)}}};
}

// Reads answered in batches of `depth` requests (a client keeping `depth` in
// flight sends one more after each reply it takes), in order.
std::vector<Smb1Step> readBatches(const smb1::Bytes& file, int depth) {
  std::vector<Smb1Step> steps;
  const int chunks = static_cast<int>((file.size() + kChunk - 1) / kChunk);
  for (int left = chunks; left > 0; left -= depth) {
    const int n = std::min(left, depth);
    steps.push_back({0x2E, {}, Then::Next, n, reads(file, inOrder(n))});
  }
  return steps;
}

std::vector<smb1::Bytes> receivedWith(const Smb1Double& server, uint8_t command) {
  std::vector<smb1::Bytes> out;
  for (const auto& m : server.received())
    if (m.at(4) == command) out.push_back(m);
  return out;
}

class DoublePipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = fs::temp_directory_path() / fs::unique_path("pipeline-%%%%%%%%");
    fs::create_directories(temp_);
  }
  void TearDown() override {
    boost::system::error_code ec;
    fs::remove_all(temp_, ec);
  }
  std::string local(const std::string& name) const { return (temp_ / name).string(); }
  static std::string url(const Smb1Double& server, const std::string& path) { return server.url() + "/" + path; }
  static std::string readLocal(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::string text(const smb1::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

  fs::path temp_;
};

// The reads keep the server's MaxMpxCount in flight, at most 32; with 1 every request
// carries MID 1, as every other request does.
TEST_F(DoublePipeline, DepthFollowsMaxMpxCountUpToItsCap) {
  struct Case {
    uint16_t maxMpxCount;
    int depth;
  };
  for (const Case& c : {Case{1, 1}, Case{3, 3}, Case{50, 32}}) {
    SCOPED_TRACE(c.maxMpxCount);
    const smb1::Bytes file = fileBytes(33 * kChunk + 999);
    std::vector<Smb1Step> script = connectScript(c.maxMpxCount);
    append(script, downloadOpening(file.size()));
    append(script, readBatches(file, c.depth));
    script.push_back({0x04, {smb1::emptyReply(0x04)}});
    Smb1Double server(script);
    SMBFile remote(url(server, "f.bin").c_str(), false);
    remote.download(local("f.bin"), {});
    EXPECT_EQ(readLocal(local("f.bin")), text(file));
    EXPECT_EQ(server.mismatch(), "");
    EXPECT_TRUE(server.scriptDone());

    const auto reads = receivedWith(server, 0x2E);
    ASSERT_EQ(reads.size(), 34u);
    std::set<uint16_t> mids;
    for (const auto& r : reads) mids.insert(smb1::midOf(r));
    if (c.depth == 1) {
      EXPECT_EQ(mids, std::set<uint16_t>{1});
    } else {
      EXPECT_EQ(mids.size(), reads.size());  // no MID reused within the transfer
      EXPECT_EQ(mids.count(0), 0u);
    }
    for (const auto& m : server.received()) {
      if (m.at(4) != 0x2E) {
        EXPECT_EQ(smb1::midOf(m), 1) << "command " << int(m.at(4));
      }
    }
  }
}

TEST_F(DoublePipeline, DownloadRepliesOutOfOrderAreWrittenInFileOrder) {
  const smb1::Bytes file = fileBytes(4 * kChunk + 1000);
  std::vector<Smb1Step> script = connectScript(4);
  append(script, downloadOpening(file.size()));
  script.push_back({0x2E, {}, Then::Next, 4, reads(file, {2, 0, 3, 1})});
  script.push_back({0x2E, {}, Then::Next, 1, reads(file, {0})});
  script.push_back({0x04, {smb1::emptyReply(0x04)}});
  Smb1Double server(script);
  SMBFile remote(url(server, "f.bin").c_str(), false);
  std::vector<uint64_t> progress;
  remote.download(local("f.bin"), [&](uint64_t done, uint64_t) {
    progress.push_back(done);
    return true;
  });
  EXPECT_EQ(readLocal(local("f.bin")), text(file));
  EXPECT_EQ(progress, (std::vector<uint64_t>{0, kChunk, 2 * kChunk, 3 * kChunk, 4 * kChunk, file.size()}));
  EXPECT_EQ(server.mismatch(), "");
  EXPECT_TRUE(server.scriptDone());
}

// The last request asks for what is left of the listed size, so a file that
// grew on the server since it was listed is downloaded at its listed size,
// not with whatever more the last reply would bring.
TEST_F(DoublePipeline, DownloadAsksForNoByteBeyondTheListedSize) {
  const uint64_t listed = kChunk + 1000;
  const smb1::Bytes grown = fileBytes(listed + 2);
  std::vector<Smb1Step> script = connectScript(4);
  append(script, downloadOpening(listed));
  script.push_back({0x2E, {}, Then::Next, 2, reads(grown, {0, 1})});
  script.push_back({0x04, {smb1::emptyReply(0x04)}});
  Smb1Double server(script);
  SMBFile remote(url(server, "f.bin").c_str(), false);
  uint64_t last = 0;
  remote.download(local("f.bin"), [&](uint64_t done, uint64_t) {
    last = done;
    return true;
  });
  EXPECT_EQ(readLocal(local("f.bin")), text(slice(grown, 0, static_cast<uint32_t>(listed))));
  EXPECT_EQ(last, listed);
  const auto sentReads = receivedWith(server, 0x2E);
  ASSERT_EQ(sentReads.size(), 2u);
  EXPECT_EQ(smb1::readRequest(sentReads[0]).count, kChunk);
  EXPECT_EQ(smb1::readRequest(sentReads[1]).count, 1000u);
  EXPECT_EQ(server.mismatch(), "");
  EXPECT_TRUE(server.scriptDone());
}

// The file as the server holds it after the WRITE_ANDX requests it received.
smb1::Bytes writtenTo(const Smb1Double& server, std::size_t size) {
  smb1::Bytes stored(size);
  for (const auto& m : receivedWith(server, 0x2F)) {
    const smb1::WriteRequest w = smb1::writeRequest(m);
    if (w.offset + w.data.size() > stored.size()) {
      ADD_FAILURE() << "a write past the end: " << w.offset << " + " << w.data.size();
      continue;
    }
    std::copy(w.data.begin(), w.data.end(), stored.begin() + static_cast<std::ptrdiff_t>(w.offset));
  }
  return stored;
}

// An upload keeps as many writes in flight as the server allows, up to a cap
// of its own above the reads' (a write's place in the window holds no chunk).
TEST_F(DoublePipeline, UploadDepthFollowsMaxMpxCountUpToItsCap) {
  struct Case {
    uint16_t maxMpxCount;
    int depth;
  };
  for (const Case& c : {Case{1, 1}, Case{50, 50}, Case{100, 64}}) {
    SCOPED_TRACE(c.maxMpxCount);
    const int chunks = c.depth + 2;
    const smb1::Bytes file = fileBytes(static_cast<std::size_t>(chunks) * kChunk - 5);
    {
      std::ofstream out(local("up.bin"), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    std::vector<Smb1Step> script = connectScript(c.maxMpxCount);
    script.push_back({0xA2, {smb1::ntCreateReply(kFid, 0)}});
    for (int left = chunks; left > 0; left -= c.depth) {
      const int n = std::min(left, c.depth);
      script.push_back({0x2F, {}, Then::Next, n, writes(inOrder(n))});
    }
    script.push_back({0x04, {smb1::emptyReply(0x04)}});
    Smb1Double server(script);
    SMBFile remote(url(server, "up.bin").c_str(), false);
    remote.upload(local("up.bin"), false, {});
    EXPECT_EQ(server.mismatch(), "");
    EXPECT_TRUE(server.scriptDone());
    EXPECT_EQ(writtenTo(server, file.size()), file);
    const auto sent = receivedWith(server, 0x2F);
    EXPECT_EQ(sent.size(), static_cast<std::size_t>(chunks));
    std::set<uint16_t> mids;
    for (const auto& m : sent) mids.insert(smb1::midOf(m));
    EXPECT_EQ(mids.size(), c.depth == 1 ? 1u : sent.size());
  }
}

TEST_F(DoublePipeline, UploadAcknowledgedOutOfOrderIsWholeOnTheServer) {
  const smb1::Bytes file = fileBytes(4 * kChunk + 777);
  {
    std::ofstream out(local("up.bin"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  std::vector<Smb1Step> script = connectScript(4);
  script.push_back({0xA2, {smb1::ntCreateReply(kFid, 0)}});
  script.push_back({0x2F, {}, Then::Next, 4, writes({3, 1, 0, 2})});
  script.push_back({0x2F, {}, Then::Next, 1, writes({0})});
  script.push_back({0x04, {smb1::emptyReply(0x04)}});
  Smb1Double server(script);
  SMBFile remote(url(server, "up.bin").c_str(), false);
  uint64_t acknowledged = 0;
  remote.upload(local("up.bin"), false, [&](uint64_t done, uint64_t) {
    EXPECT_GE(done, acknowledged);
    acknowledged = done;
    return true;
  });
  EXPECT_EQ(acknowledged, file.size());
  EXPECT_EQ(writtenTo(server, file.size()), file);
  EXPECT_EQ(server.mismatch(), "");
  EXPECT_TRUE(server.scriptDone());
}

// A reply that matches no request in flight, is no SMB message at all, or
// carries more bytes than its request asked for: the stream cannot be
// trusted, so the connection is dropped; the partial file goes; the next
// operation connects afresh and works.
TEST_F(DoublePipeline, StrayReplyDropsTheConnection) {
  const smb1::Bytes file = fileBytes(4 * kChunk + 1000);
  struct Case {
    const char* name;
    smb1::Bytes reply;
    const char* text;
  };
  const Case cases[] = {
      {"unknown MID", smb1::readReply(999, slice(file, kChunk, kChunk)), "Unexpected packet"},
      {"MID of a reply already taken", smb1::readReply(1, slice(file, 0, kChunk)), "Unexpected packet"},
      {"not SMB", smb1::frame({'X', 'S', 'M', 'B', 0x2E, 0, 0, 0}), "Invalid packet"},
      {"more bytes than asked for", smb1::readReply(2, slice(file, kChunk, kChunk + 1)), "Invalid packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Smb1Step> script = connectScript(4);
    append(script, downloadOpening(file.size()));
    Reply stray;
    stray.kind = Reply::Raw;
    stray.raw = c.reply;
    script.push_back({0x2E, {}, Then::Next, 4, reads(file, {0, 1}, {{1, stray}})});
    script.push_back({0x2E, {}, Then::Close});  // the request sent after the first reply
    append(script, connectScript(4));
    script.push_back({0x32, {smb1::findFirstReply("f.bin", file.size(), 0x20)}});
    Smb1Double server(script);
    SMBFile remote(url(server, "f.bin").c_str(), false);
    try {
      remote.download(local("f.bin"), {});
      ADD_FAILURE() << "downloaded";
    } catch (const SMBError& e) {
      EXPECT_EQ(e.code(), -1);
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_FALSE(fs::exists(local("f.bin")));
    EXPECT_EQ(remote.connection(false)->tid(), 0);
    EXPECT_TRUE(remote.exists());
    EXPECT_EQ(server.connectionsAccepted(), 2);
    EXPECT_EQ(server.mismatch(), "");
    EXPECT_TRUE(server.scriptDone());
  }
}

TEST_F(DoublePipeline, ConnectionDroppedWithRequestsInFlight) {
  const smb1::Bytes file = fileBytes(4 * kChunk + 1000);
  std::vector<Smb1Step> script = connectScript(4);
  append(script, downloadOpening(file.size()));
  script.push_back({0x2E, {}, Then::Close, 4, reads(file, {0})});
  append(script, connectScript(4));
  script.push_back({0x32, {smb1::findFirstReply("f.bin", file.size(), 0x20)}});
  Smb1Double server(script);
  SMBFile remote(url(server, "f.bin").c_str(), false);
  try {
    remote.download(local("f.bin"), {});
    ADD_FAILURE() << "downloaded";
  } catch (const boost::system::system_error& e) {
    // The file's read was cut, whether the cut met a reply being read or
    // the next request being sent.
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("read: ", 0), 0u) << what;
  }
  EXPECT_FALSE(fs::exists(local("f.bin")));
  EXPECT_EQ(remote.connection(false)->tid(), 0);
  EXPECT_TRUE(remote.exists());
  EXPECT_EQ(server.connectionsAccepted(), 2);
  EXPECT_TRUE(server.scriptDone());
}

// An error reply in the middle of the window: the replies still in flight are
// read and dropped, so the same connection goes on in step. With one request
// at a time the error follows a good reply to the same request object.
TEST_F(DoublePipeline, DownloadErrorInTheMiddleOfTheWindow) {
  const smb1::Bytes file = fileBytes(4 * kChunk + 1000);
  Reply refused;
  refused.kind = Reply::Error;
  refused.status = status::kLockConflict;
  for (const uint16_t depth : {4, 1}) {
    SCOPED_TRACE(depth);
    std::vector<Smb1Step> script = connectScript(depth);
    append(script, downloadOpening(file.size()));
    if (depth == 4) {
      script.push_back({0x2E, {}, Then::Next, 4, reads(file, {0, 1, 2, 3}, {{1, refused}})});
      script.push_back({0x2E, {}, Then::Next, 1, reads(file, {0})});  // sent after the first reply
    } else {
      script.push_back({0x2E, {}, Then::Next, 1, reads(file, {0})});
      script.push_back({0x2E, {}, Then::Next, 1, reads(file, {0}, {{0, refused}})});
    }
    script.push_back({0x32, {smb1::findFirstReply("f.bin", file.size(), 0x20)}});
    Smb1Double server(script);
    SMBFile remote(url(server, "f.bin").c_str(), false);
    try {
      remote.download(local("f.bin"), {});
      ADD_FAILURE() << "downloaded";
    } catch (const SMBError& e) {
      EXPECT_EQ(e.code(), int64_t{status::kLockConflict}) << e.what();
    }
    EXPECT_FALSE(fs::exists(local("f.bin")));
    EXPECT_NE(remote.connection(false)->tid(), 0);
    EXPECT_TRUE(remote.exists());  // reads its own reply, not a stale one
    EXPECT_EQ(server.connectionsAccepted(), 1);
    EXPECT_EQ(server.mismatch(), "");
    EXPECT_TRUE(server.scriptDone());
  }
}

TEST_F(DoublePipeline, DownloadStoppedInTheMiddleOfTheWindow) {
  const smb1::Bytes file = fileBytes(6 * kChunk);
  std::vector<Smb1Step> script = connectScript(4);
  append(script, downloadOpening(file.size()));
  script.push_back({0x2E, {}, Then::Next, 4, reads(file, {1, 0, 2, 3})});
  script.push_back({0x04, {smb1::emptyReply(0x04)}});
  script.push_back({0x32, {smb1::findFirstReply("f.bin", file.size(), 0x20)}});
  Smb1Double server(script);
  SMBFile remote(url(server, "f.bin").c_str(), false);
  try {
    remote.download(local("f.bin"), [](uint64_t done, uint64_t) { return done == 0; });
    ADD_FAILURE() << "not stopped";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::system::errc::operation_canceled);
  }
  EXPECT_FALSE(fs::exists(local("f.bin")));
  EXPECT_EQ(remote.fid(), 0);
  EXPECT_TRUE(remote.exists());
  EXPECT_EQ(server.connectionsAccepted(), 1);
  EXPECT_EQ(receivedWith(server, 0x2E).size(), 4u);  // nothing sent after the stop
  EXPECT_EQ(server.mismatch(), "");
  EXPECT_TRUE(server.scriptDone());
}

// A refused write in the middle of the window: the rest is drained, and the
// partial file is removed on the same connection while its handle is still
// open (so that the name removed is this very file's), then closed.
TEST_F(DoublePipeline, UploadErrorInTheMiddleOfTheWindowRemovesTheRemoteFile) {
  const smb1::Bytes file = fileBytes(5 * kChunk);
  {
    std::ofstream out(local("up.bin"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  std::vector<Smb1Step> script = connectScript(4);
  script.push_back({0xA2, {smb1::ntCreateReply(kFid, 0)}});
  script.push_back({0x2F, {}, Then::Next, 4, writes({0, 1, 2, 3}, {{1, status::kDiskFull}})});
  script.push_back({0x2F, {}, Then::Next, 1, writes({0})});
  // The removal: opened for deletion on close and closed, then the upload's
  // own handle closed (the server deletes the file with its last handle).
  script.push_back({0xA2, {smb1::ntCreateReply(kFid + 1, 0)}});
  script.push_back({0x04, {smb1::emptyReply(0x04)}});
  script.push_back({0x04, {smb1::emptyReply(0x04)}});
  Smb1Double server(script);
  SMBFile remote(url(server, "up.bin").c_str(), false);
  try {
    remote.upload(local("up.bin"), false, {});
    ADD_FAILURE() << "uploaded";
  } catch (const SMBError& e) {
    EXPECT_EQ(e.code(), int64_t{status::kDiskFull});
  }
  EXPECT_EQ(remote.fid(), 0);
  EXPECT_EQ(server.mismatch(), "");
  EXPECT_TRUE(server.scriptDone());
  EXPECT_EQ(server.connectionsAccepted(), 1);
  const auto all = commandsOf(server.received());
  EXPECT_EQ(std::vector<uint8_t>(all.end() - 3, all.end()), (std::vector<uint8_t>{0xA2, 0x04, 0x04}));
  // The removal's handle closed first, the upload's last (a CLOSE's FID is
  // its first parameter word, after the 32-byte header and the word count).
  const auto closes = receivedWith(server, 0x04);
  ASSERT_EQ(closes.size(), 2u);
  const auto fid = [](const smb1::Bytes& close) { return uint16_t(close.at(33) | close.at(34) << 8); };
  EXPECT_EQ(fid(closes[0]), kFid + 1);
  EXPECT_EQ(fid(closes[1]), kFid);
}

TEST_F(DoublePipeline, UploadConnectionDroppedWithRequestsInFlight) {
  const smb1::Bytes file = fileBytes(5 * kChunk);
  {
    std::ofstream out(local("up.bin"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  std::vector<Smb1Step> script = connectScript(4);
  script.push_back({0xA2, {smb1::ntCreateReply(kFid, 0)}});
  script.push_back({0x2F, {}, Then::Close, 4, writes({0})});
  append(script, connectScript(4));
  script.push_back({0x32, {smb1::findFirstReply("up.bin", 123, 0x20)}});
  Smb1Double server(script);
  SMBFile remote(url(server, "up.bin").c_str(), false);
  EXPECT_THROW(remote.upload(local("up.bin"), false, {}), boost::system::system_error);
  EXPECT_EQ(remote.connection(false)->tid(), 0);
  EXPECT_TRUE(remote.exists());
  EXPECT_EQ(server.connectionsAccepted(), 2);
  EXPECT_TRUE(server.scriptDone());
}

}  // namespace
