// The SMB session the streaming server keeps per file: shared by a player's
// seeks and by several players, closed when idle or when the server stops,
// opened again after the device dropped it. Against a real smbd.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "media/streaming/session_closer.h"
#include "media/streaming/smb_stream_file.h"
#include "streaming_fixture.h"

using namespace streaming_test;

namespace {

// Takes every chunk at once into one text.
struct SessionTestQueue : http::server::chunk_queue {
  std::size_t room() override { return 6; }
  std::vector<uint8_t> spare() override { return {}; }
  void put(std::vector<uint8_t>&& chunk) override { bytes.append(chunk.begin(), chunk.end()); }
  std::string bytes;
};

class StreamingSessionTest : public StreamingFixture {
 protected:
  void SetUp() override {
    StreamingFixture::SetUp();
    if (smbd_) {
      const std::vector<pid_t> before = smbdProcesses();
      smbdBase_.insert(before.begin(), before.end());
    }
  }

  // smbd's processes that serve a client: one per SMB connection.
  std::set<pid_t> sessionProcesses() const {
    std::set<pid_t> sessions;
    for (const pid_t pid : smbdProcesses()) {
      if (!smbdBase_.count(pid)) sessions.insert(pid);
    }
    return sessions;
  }

  std::set<pid_t> smbdBase_;
};

// A player's seeks are range requests on new connections: all of them are
// read through the one session the first request opened.
TEST_F(StreamingSessionTest, SeeksOfAPlayerShareOneSession) {
  const std::string content = patternBytes(3 * 1024 * 1024, 31);
  putFile("seek.mp4", content);
  const std::string url = streamableUrl("seek.mp4");
  const uint64_t offsets[] = {0, 2900000, 1000000, 3 * 1024 * 1024 - 10, 130047};
  std::set<pid_t> first;
  for (const uint64_t offset : offsets) {
    const CurlReply reply = curl(url, {"-r", std::to_string(offset) + "-" + std::to_string(offset + 200000)});
    ASSERT_EQ(reply.status, 206) << offset;
    EXPECT_TRUE(reply.body == content.substr(offset, 200001)) << offset;
    const std::set<pid_t> now = sessionProcesses();
    if (first.empty()) first = now;
    EXPECT_EQ(now.size(), 1u) << offset;
    EXPECT_EQ(now, first) << offset;
  }
  EXPECT_EQ(StreamingServer::instance().sessionsOpen(), 1u);
  EXPECT_FALSE(noOpenFiles());
  // Stopping closes the file and the session.
  ASSERT_TRUE(stopAndWait());
  EXPECT_LT(waitUntil([this] { return noOpenFiles() && sessionProcesses().empty(); }, 10000), 10000)
      << smbstatus("-L");
}

// Two players of one file at once, each reading all of it while a third
// seeks: their reads take turns on the one session and every byte is right.
TEST_F(StreamingSessionTest, TwoPlayersOfOneFileAtOnce) {
  const std::string content = patternBytes(16 * 1024 * 1024 + 777, 32);
  putFile("both.mp4", content);
  const std::string url = streamableUrl("both.mp4");
  halvio::test::ChildProcess fast({"curl", "-sS", "-o", workPath("fast"), url}, workPath("fast.log"));
  halvio::test::ChildProcess slow({"curl", "-sS", "--limit-rate", "8M", "-o", workPath("slow"), url},
                                  workPath("slow.log"));
  for (const uint64_t offset : {uint64_t{5000000}, uint64_t{123}, uint64_t{16 * 1024 * 1024}}) {
    const CurlReply reply = curl(url, {"-r", std::to_string(offset) + "-" + std::to_string(offset + 99999)});
    EXPECT_EQ(reply.status, 206) << offset;
    EXPECT_TRUE(reply.body == content.substr(offset, 100000)) << offset;
  }
  ASSERT_TRUE(fast.waitFor(std::chrono::seconds(60)));
  ASSERT_TRUE(slow.waitFor(std::chrono::seconds(60)));
  EXPECT_EQ(fast.status(), 0) << halvio::test::readFile(workPath("fast.log"));
  EXPECT_EQ(slow.status(), 0) << halvio::test::readFile(workPath("slow.log"));
  EXPECT_TRUE(halvio::test::readFile(workPath("fast")) == content);
  EXPECT_TRUE(halvio::test::readFile(workPath("slow")) == content);
  EXPECT_LE(sessionProcesses().size(), 1u);
}

// The device restarts while the session is idle: the next request finds the
// session dead, connects again and is served in full; a request while the
// device is away gets 500 at once.
TEST_F(StreamingSessionTest, ASessionTheDeviceDroppedIsOpenedAgain) {
  const std::string content = patternBytes(1024 * 1024, 33);
  putFile("restart.mp4", content);
  const std::string url = streamableUrl("restart.mp4");
  ASSERT_EQ(curl(url, {"-r", "0-99"}).status, 206);
  ASSERT_EQ(StreamingServer::instance().sessionsOpen(), 1u);

  smbd_->kill();
  const CurlReply away = curl(url, {"-r", "1000-1099"});
  EXPECT_EQ(away.status, 500);
  // The reply says why, for the player to show.
  EXPECT_NE(away.header("x-failure").find("refused"), std::string::npos) << away.header("x-failure");
  smbd_->start();
  for (const uint64_t offset : {uint64_t{500000}, uint64_t{0}}) {
    const CurlReply reply = curl(url, {"-r", std::to_string(offset) + "-"});
    EXPECT_EQ(reply.status, 206) << offset;
    EXPECT_TRUE(reply.body == content.substr(offset)) << offset;
  }
  EXPECT_EQ(StreamingServer::instance().sessionsOpen(), 1u);
}

// With a device limit set (halvio-core's --timeout), a device that freezes
// under a stream fails it after that limit, not after the SMB client's own
// 15 s: the failure the player gets names the limit. The limit holds for
// files registered after it is set.
TEST_F(StreamingSessionTest, AFrozenDeviceFailsTheStreamAfterTheDeviceLimit) {
  const std::string content = patternBytes(256 * 1024, 41);
  putFile("frozen.mp4", content);
  StreamingServer::instance().setDeviceLimit(std::chrono::seconds(1));
  const std::string url = streamableUrl("frozen.mp4");
  StreamingServer::instance().setDeviceLimit(std::chrono::milliseconds(0));
  ASSERT_EQ(curl(url, {"-r", "0-99"}).status, 206);
  const std::vector<pid_t> smbd = smbdProcesses();
  for (const pid_t pid : smbd) ::kill(pid, SIGSTOP);
  const CurlReply frozen = curl(url, {"-r", "1000-1099"});
  for (const pid_t pid : smbd) ::kill(pid, SIGCONT);
  EXPECT_EQ(frozen.status, 500);
  EXPECT_NE(frozen.header("x-failure").find("within 1 s"), std::string::npos) << frozen.header("x-failure");
}

// The closer ends a session no request has used for its idle time, and the
// next request opens a new one.
TEST_F(StreamingSessionTest, AnIdleSessionIsClosedAndOpenedAgainWhenNeeded) {
  const std::string content = patternBytes(300000, 34);
  putFile("idle.mp4", content);
  http::server::session_closer closer(std::chrono::milliseconds(300));
  const auto file = std::make_shared<http::server::smb_stream_file>(smbUrl("idle.mp4"), closer);
  const auto readAll = [&] {
    SessionTestQueue queue;
    const std::unique_ptr<http::server::stream_source> source = file->open();
    EXPECT_EQ(source->size(), content.size());
    while (queue.bytes.size() < content.size()) {
      if (source->read(queue.bytes.size(), content.size() - queue.bytes.size(), queue) == 0) break;
    }
    return queue.bytes;
  };
  EXPECT_TRUE(readAll() == content);
  EXPECT_LT(waitUntil([&] { return closer.sessionsOpen() == 0 && noOpenFiles(); }, 10000), 10000);
  EXPECT_FALSE(file->sessionOpen());
  EXPECT_TRUE(readAll() == content);
  EXPECT_TRUE(file->sessionOpen());
  EXPECT_LT(waitUntil([&] { return !file->sessionOpen() && noOpenFiles(); }, 10000), 10000);
}

// A file missing on the device, or a folder, is not found; nothing stays open.
TEST_F(StreamingSessionTest, MissingFilesAndFoldersAreNotFound) {
  boost::filesystem::create_directories(sharePath("folder.mp4"));
  http::server::session_closer closer(std::chrono::milliseconds(300));
  for (const char* name : {"missing.mp4", "folder.mp4"}) {
    const auto file = std::make_shared<http::server::smb_stream_file>(smbUrl(name), closer);
    EXPECT_THROW(file->open(), http::server::file_not_found) << name;
    EXPECT_FALSE(file->sessionOpen()) << name;
  }
  EXPECT_EQ(closer.sessionsOpen(), 0u);
}

}  // namespace
