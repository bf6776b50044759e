// Downloads against a real smbd (NT1): whole files, signals, cancellation at
// every stage, a server that dies, and the file cache around a running
// download.
#include "model/transfer_manager.h"

#include <gtest/gtest.h>

#include "fakes/index_writes.h"
#include "fakes/process_file_cache.h"
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/archive/text_iarchive.hpp>
#include <boost/filesystem.hpp>
#include <boost/serialization/list.hpp>
#include <boost/signals2/shared_connection_block.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model/file_cache.h"
#include "peers/smbd_server.h"
#include "platform/url.h"
#include "smb/connection_factory.h"
#include "smb/smb_connection.h"
#include "smb/smb_error.h"
#include "support/netns.h"

namespace fs = boost::filesystem;
using halvio::test::SmbdOptions;
using halvio::test::SmbdServer;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kFiveMegabytes = 5u << 20;

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

void writeLocal(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Byte comparison by the system's own tool.
bool sameBytes(const std::string& a, const std::string& b) {
  const int status = std::system(("cmp -s '" + a + "' '" + b + "'").c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Regular files below the folder other than the cache's index.
std::vector<std::string> cachedFiles(const fs::path& dir) {
  std::vector<std::string> files;
  if (!fs::exists(dir)) return files;
  for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
    const std::string name = it->path().filename().string();
    if (fs::is_regular_file(it->path()) && name.rfind(".meta.cache", 0) != 0)
      files.push_back(it->path().string());
  }
  return files;
}

// The entries the cache's index file on disk holds right now.
FileCache::Entries indexOnDisk(const fs::path& dir) {
  std::ifstream in((dir / ".meta.cache").string(), std::ios::binary);
  boost::archive::text_iarchive archive(in);
  FileCache::Entries entries;
  archive >> entries;
  return entries;
}

const FileCache::CachedData* indexEntry(const FileCache::Entries& entries, const std::string& url) {
  for (const FileCache::CachedData& entry : entries) {
    if (entry.key == FileCache::cacheKey(url.c_str())) return &entry;
  }
  return nullptr;
}

using halvio::test::IndexWrites;
using halvio::test::ProcessFileCache;

struct Event {
  enum Kind { Started, Progress, Finished };
  Event(Kind k, const std::string& u, std::uint64_t d = 0, std::uint64_t t = 0)
      : kind(k), url(u), done(d), total(t) {}

  Kind kind;
  std::string url;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool failed = false;
  std::string message;
  boost::system::error_code code;  // of a system error
};

// Records the manager's signals from whichever thread emits them.
class Recorder {
 public:
  Recorder(TransferManager& manager, bool recordProgress) {
    started_ = manager.downloadStarted.connect([this](const std::string& url) {
      add({Event::Started, url});
    });
    if (recordProgress) {
      progress_ = manager.downloadProgress.connect(
          [this](const std::string& url, std::uint64_t done, std::uint64_t total) {
            add({Event::Progress, url, done, total});
            return true;
          });
    }
    finished_ = manager.downloadFinished.connect([this](const std::string& url, std::exception* error) {
      Event event{Event::Finished, url};
      if (error) {
        event.failed = true;
        event.message = error->what();
        if (auto* system = dynamic_cast<boost::system::system_error*>(error)) event.code = system->code();
      }
      add(event);
    });
  }

  bool waitFinished(std::size_t count, std::chrono::seconds limit = 60s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return finishedCount() >= count; });
  }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<Event> finished() {
    std::vector<Event> out;
    for (const Event& event : events()) {
      if (event.kind == Event::Finished) out.push_back(event);
    }
    return out;
  }

 private:
  void add(const Event& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  std::size_t finishedCount() const {
    std::size_t count = 0;
    for (const Event& event : events_) count += event.kind == Event::Finished ? 1 : 0;
    return count;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  boost::signals2::scoped_connection started_, progress_, finished_;
};

// Holds the download thread at its first progress call with bytes done until
// the test resumes it, so the test acts in the middle of a transfer.
class Pause {
 public:
  bool atProgress(std::uint64_t done) {
    if (done == 0) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!reached_) {
      reached_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return resumed_; });
    }
    return true;
  }
  bool waitReached() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 60s, [this] { return reached_; });
  }
  void resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    resumed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool resumed_ = false;
};

// Stands for the wait for a device to connect: an interruptible wait of the
// thread library that lasts until the gate opens.
class Gate {
 public:
  void pass() {
    boost::unique_lock<boost::mutex> lock(mutex_);
    ++entered_;
    changed_.notify_all();
    while (!open_) changed_.wait(lock);
  }
  bool waitEntered() {
    boost::unique_lock<boost::mutex> lock(mutex_);
    return changed_.timed_wait(lock, boost::posix_time::seconds(60), [this] { return entered_ > 0; });
  }
  void open() {
    boost::lock_guard<boost::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  boost::mutex mutex_;
  boost::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

// An SMB connection that passes the gate before connecting a real transport,
// as a device connection waits for its device first.
class GatedConnection : public com_tobrant::SMBConnection {
 public:
  GatedConnection(const std::string& url, Gate& gate) : SMBConnection(url), url_(url), gate_(gate) {}
  void closeSocket() override {
    if (transport_) transport_->closeSocket();
  }
  bool openSocket() override { return false; }
  void write(const com_tobrant::Buffer& buffer) override { transport_->write(buffer); }
  void read(com_tobrant::Buffer& buffer) override { transport_->read(buffer); }
  void connect() override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    gate_.pass();
    if (!transport_) transport_ = com_tobrant::makeConnection(url_, com_tobrant::Transport::System);
    transport_->connect();
    uid_ = transport_->uid();
    tid_ = transport_->tid();
    sessionKey_ = transport_->sessionKey();
  }
  void disconnect() override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (transport_) transport_->disconnect();
    uid_ = 0;
    tid_ = 0;
  }

 private:
  std::string url_;
  Gate& gate_;
  std::unique_ptr<com_tobrant::SMBConnection> transport_;
};

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    server_ = std::make_unique<SmbdServer>(smbdOptions());
    server_->start();
    base_ = fs::temp_directory_path() / fs::unique_path("h11-dl-%%%%-%%%%");
    cacheDir_ = base_ / "cache";
    cache_ = std::make_unique<FileCache>(cacheDir_.string(), 100);
    manager_ = std::make_unique<TransferManager>(*cache_);
  }
  void TearDown() override {
    pause_.resume();
    for (Pause& pause : pauses_) pause.resume();
    gate_.open();
    manager_.reset();
    cache_.reset();
    com_tobrant::setConnectionCreator({});
    boost::system::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }

  virtual SmbdOptions smbdOptions() const { return {}; }

  std::string url(const std::string& name, const std::string& password = {}) const {
    return "smb://" + server_->user() + ":" + (password.empty() ? server_->password() : password) + "@" +
           server_->address() + "/" + server_->shareName() + "/" + name;
  }
  std::string remote(const std::string& name) const { return server_->sharePath() + "/" + name; }
  std::string putRemote(const std::string& name, std::size_t size, unsigned seed = 7) {
    writeLocal(remote(name), randomBytes(size, seed));
    return url(name);
  }
  boost::signals2::connection pauseAtFirstProgress() {
    return manager_->downloadProgress.connect(
        [this](const std::string&, std::uint64_t done, std::uint64_t) { return pause_.atProgress(done); });
  }
  void useGatedConnections() {
    com_tobrant::setConnectionCreator([this](const std::string& address) {
      return std::unique_ptr<com_tobrant::SMBConnection>(new GatedConnection(address, gate_));
    });
  }
  // Nothing of the URL is left: no entry, no file, no partial file.
  void expectNothingLeft(const std::string& address) {
    EXPECT_TRUE(cache_->lookup(address.c_str(), false).empty());
    EXPECT_FALSE(cache_->contains(address.c_str()));
    EXPECT_FALSE(fs::exists(manager_->localPath(address)));
    EXPECT_TRUE(cachedFiles(cacheDir_).empty());
    EXPECT_FALSE(manager_->isDownloaded(address));
  }

  std::unique_ptr<SmbdServer> server_;
  fs::path base_;
  fs::path cacheDir_;
  std::unique_ptr<FileCache> cache_;
  std::unique_ptr<TransferManager> manager_;
  Pause pause_;
  std::list<Pause> pauses_;  // one per case of a table
  Gate gate_;
};

TEST_F(Downloads, FiveMegabytesArriveWholeWithSignalsInOrder) {
  const std::string address = putRemote("five.bin", kFiveMegabytes);
  Recorder recorder(*manager_, true);
  // Checked on the download thread, in the middle of the transfer.
  std::atomic<bool> checkedMidway{false};
  std::atomic<bool> downloadedMidway{true};
  std::atomic<bool> secondStarted{true};
  std::atomic<bool> otherPasswordStarted{true};
  std::atomic<bool> entryMidway{false};
  boost::signals2::scoped_connection midway =
      manager_->downloadProgress.connect([&](const std::string& u, std::uint64_t done, std::uint64_t) {
        if (done > 0 && !checkedMidway.exchange(true)) {
          downloadedMidway = manager_->isDownloaded(u);
          entryMidway = cache_->contains(u.c_str());
          secondStarted = manager_->download(u);
          otherPasswordStarted = manager_->download(url("five.bin", "another-password"));
        }
        return true;
      });

  ASSERT_TRUE(manager_->download(address));
  ASSERT_TRUE(recorder.waitFinished(1));
  EXPECT_TRUE(checkedMidway);
  EXPECT_FALSE(downloadedMidway) << "isDownloaded while the download ran";
  EXPECT_FALSE(entryMidway) << "a partial download counted as cached";
  EXPECT_FALSE(secondStarted) << "a second download of the same URL started";
  EXPECT_FALSE(otherPasswordStarted) << "a second download into the same cache file started";

  const std::vector<Event> events = recorder.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, Event::Started);
  EXPECT_EQ(events.back().kind, Event::Finished);
  EXPECT_FALSE(events.back().failed) << events.back().message;
  EXPECT_EQ(recorder.finished().size(), 1u);
  std::uint64_t last = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i].kind, Event::Progress) << "event " << i;
    EXPECT_EQ(events[i].url, address);
    EXPECT_EQ(events[i].total, kFiveMegabytes);
    EXPECT_GE(events[i].done, last);
    last = events[i].done;
  }
  EXPECT_EQ(last, kFiveMegabytes);

  const std::string local = manager_->localPath(address);
  EXPECT_EQ(local, cache_->pathFor(address.c_str(), false));
  EXPECT_TRUE(sameBytes(local, remote("five.bin")));
  EXPECT_TRUE(manager_->isDownloaded(address));
  EXPECT_EQ(cache_->total(), kFiveMegabytes);

  // Once ended, the URL may be downloaded again.
  ASSERT_TRUE(manager_->download(address));
  ASSERT_TRUE(recorder.waitFinished(2));
  EXPECT_FALSE(recorder.finished().back().failed);
  EXPECT_TRUE(sameBytes(local, remote("five.bin")));
}

TEST_F(Downloads, FinishedIsAnnouncedAfterCleanUpWithNoLockHeld) {
  const std::string good = putRemote("good.bin", 200000);
  const std::string missing = url("no-such-file.bin");
  struct Seen {
    bool otherThreadGotThrough = false;
    bool entryPresent = false;
  };
  std::mutex seenMutex;
  std::map<std::string, Seen> seen;
  std::vector<std::thread> helpers;
  boost::signals2::scoped_connection probe =
      manager_->downloadFinished.connect([&](const std::string& u, std::exception*) {
        // Another thread must get through the manager while this slot runs.
        auto through = std::make_shared<std::promise<void>>();
        std::future<void> done = through->get_future();
        std::thread other([this, u, through] {
          manager_->cancelDownload(u);
          manager_->isDownloaded(u);
          through->set_value();
        });
        Seen now;
        now.otherThreadGotThrough = done.wait_for(10s) == std::future_status::ready;
        now.entryPresent = !cache_->lookup(u.c_str(), false).empty();
        std::lock_guard<std::mutex> lock(seenMutex);
        seen[u] = now;
        helpers.push_back(std::move(other));  // joined once the slot has returned
      });
  Recorder recorder(*manager_, false);
  ASSERT_TRUE(manager_->download(good));
  ASSERT_TRUE(manager_->download(missing));
  const bool ended = recorder.waitFinished(2);
  probe.disconnect();
  std::lock_guard<std::mutex> lock(seenMutex);
  for (std::thread& helper : helpers) helper.join();
  ASSERT_TRUE(ended);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[good].otherThreadGotThrough) << "success announced with the manager locked";
  EXPECT_TRUE(seen[good].entryPresent);
  EXPECT_TRUE(seen[missing].otherThreadGotThrough) << "failure announced with the manager locked";
  EXPECT_FALSE(seen[missing].entryPresent) << "failure announced before the entry went";
}

TEST_F(Downloads, FailuresAtTheStartLeaveNoEntry) {
  fs::create_directories(remote("folder"));
  const struct {
    const char* what;
    std::string address;
  } cases[] = {
      {"missing file", url("missing.bin")},
      {"missing folder", url("nowhere/missing.bin")},
      {"a folder", url("folder")},
      {"wrong password", url("wrong-password.bin", "not-the-password")},
  };
  writeLocal(remote("wrong-password.bin"), "data");
  Recorder recorder(*manager_, false);
  std::size_t count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(manager_->download(c.address));
    ASSERT_TRUE(recorder.waitFinished(++count));
    const Event event = recorder.finished().back();
    EXPECT_EQ(event.url, c.address);
    EXPECT_TRUE(event.failed);
    EXPECT_FALSE(event.message.empty());
    EXPECT_NE(event.code, boost::system::errc::operation_canceled);
    expectNothingLeft(c.address);
  }
  EXPECT_EQ(recorder.finished().size(), std::size(cases));
}

TEST_F(Downloads, UrlWithoutPlaceInTheCacheIsRefusedAtOnce) {
  Recorder recorder(*manager_, false);
  const std::string escaping = url("dir/../../../escape.bin");
  EXPECT_THROW(manager_->download(escaping), fs::filesystem_error);
  EXPECT_FALSE(manager_->isDownloaded(escaping));
  // A path longer than the local system takes, however short each name.
  std::string deep;
  for (int i = 0; i < 20; ++i) deep += std::string(250, 'd') + "/";
  const std::string tooDeep = url(deep + "file.bin");
  try {
    manager_->download(tooDeep);
    ADD_FAILURE() << "a download without a place started";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), boost::system::errc::filename_too_long);
  }
  EXPECT_FALSE(manager_->isDownloaded(tooDeep));
  manager_->cancelDownload(escaping);              // nothing runs: nothing happens
  manager_->cancelDownload(url("never-started"));  // likewise
  const std::string fine = putRemote("fine.bin", 1000);
  ASSERT_TRUE(manager_->download(fine));
  ASSERT_TRUE(recorder.waitFinished(1));
  const std::vector<Event> events = recorder.events();
  ASSERT_EQ(events.size(), 2u) << "signals of a refused download";
  EXPECT_EQ(events[0].url, fine);
  EXPECT_FALSE(events[1].failed) << events[1].message;
  EXPECT_TRUE(manager_->isDownloaded(fine));
}

// Ways a transfer in progress is stopped; each leaves nothing behind and ends
// with the cancellation error.
TEST_F(Downloads, StoppingMidTransferLeavesNothingBehind) {
  enum class Stop { CancelFromOutside, CancelFromProgressSlot, ProgressSlotSaysNo };
  const struct {
    const char* what;
    Stop stop;
  } cases[] = {
      {"cancelDownload from another thread", Stop::CancelFromOutside},
      {"cancelDownload from a progress slot", Stop::CancelFromProgressSlot},
      {"a progress slot answering false", Stop::ProgressSlotSaysNo},
  };
  const std::string address = putRemote("big.bin", kFiveMegabytes);
  Recorder recorder(*manager_, true);
  std::size_t count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> stopped{false};
    Pause& pause = pauses_.emplace_back();
    boost::signals2::scoped_connection slot =
        manager_->downloadProgress.connect([&](const std::string& u, std::uint64_t done, std::uint64_t) {
          if (done < (1u << 20) || stopped) return true;
          switch (c.stop) {
            case Stop::CancelFromOutside:
              return pause.atProgress(done);
            case Stop::CancelFromProgressSlot:
              stopped = true;
              manager_->cancelDownload(u);
              return true;
            case Stop::ProgressSlotSaysNo:
              stopped = true;
              return false;
          }
          return true;
        });
    ASSERT_TRUE(manager_->download(address));
    if (c.stop == Stop::CancelFromOutside) {
      ASSERT_TRUE(pause.waitReached());
      EXPECT_FALSE(manager_->isDownloaded(address));
      EXPECT_FALSE(cache_->contains(address.c_str()));
      manager_->cancelDownload(address);
      stopped = true;
      pause.resume();
    }
    ASSERT_TRUE(recorder.waitFinished(++count));
    const Event event = recorder.finished().back();
    EXPECT_TRUE(event.failed);
    EXPECT_EQ(event.code, boost::system::errc::operation_canceled) << event.message;
    expectNothingLeft(address);
    std::uint64_t lastDone = 0;
    for (const Event& e : recorder.events()) {
      if (e.kind == Event::Progress) lastDone = e.done;
    }
    EXPECT_LT(lastDone, kFiveMegabytes) << "stopped only at the end";
  }
  EXPECT_EQ(recorder.finished().size(), std::size(cases));
}

TEST_F(Downloads, CancelRightAfterTheStartIsACancellation) {
  const std::string address = putRemote("early.bin", 300000);
  Recorder recorder(*manager_, true);
  ASSERT_TRUE(manager_->download(address));
  manager_->cancelDownload(address);
  ASSERT_TRUE(recorder.waitFinished(1));
  const std::vector<Event> events = recorder.events();
  EXPECT_EQ(events.front().kind, Event::Started);
  EXPECT_EQ(events.back().code, boost::system::errc::operation_canceled) << events.back().message;
  EXPECT_EQ(recorder.finished().size(), 1u);
  expectNothingLeft(address);
}

// The last slot's answer decides; a download nobody answers for goes on.
TEST_F(Downloads, ProgressAnswersDecideWhetherItGoesOn) {
  const struct {
    const char* what;
    std::vector<bool> answers;  // slots in connection order
    bool blocked;               // every slot blocked
    bool completes;
  } cases[] = {
      {"no slot", {}, false, true},
      {"one slot saying yes", {true}, false, true},
      {"one slot saying no", {false}, false, false},
      {"yes then no", {true, false}, false, false},
      {"no then yes", {false, true}, false, true},
      {"a blocked slot saying no", {false}, true, true},
  };
  const std::string address = putRemote("answers.bin", 300000);
  Recorder recorder(*manager_, false);
  std::size_t count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    manager_->removeDownload(address);  // each case starts without a copy
    std::vector<boost::signals2::scoped_connection> slots;
    std::vector<std::unique_ptr<boost::signals2::shared_connection_block>> blocks;
    for (bool answer : c.answers) {
      slots.emplace_back(manager_->downloadProgress.connect(
          [answer](const std::string&, std::uint64_t, std::uint64_t) { return answer; }));
      if (c.blocked) blocks.emplace_back(new boost::signals2::shared_connection_block(slots.back()));
    }
    ASSERT_TRUE(manager_->download(address));
    ASSERT_TRUE(recorder.waitFinished(++count));
    const Event event = recorder.finished().back();
    if (c.completes) {
      EXPECT_FALSE(event.failed) << event.message;
      EXPECT_TRUE(sameBytes(manager_->localPath(address), remote("answers.bin")));
      EXPECT_TRUE(manager_->isDownloaded(address));
    } else {
      EXPECT_EQ(event.code, boost::system::errc::operation_canceled) << event.message;
      expectNothingLeft(address);
    }
  }
}

TEST_F(Downloads, CancelWhileWaitingForTheDeviceIsAnError) {
  useGatedConnections();
  const std::string address = putRemote("waiting.bin", 100000);
  Recorder recorder(*manager_, true);
  ASSERT_TRUE(manager_->download(address));
  ASSERT_TRUE(gate_.waitEntered());
  EXPECT_FALSE(manager_->isDownloaded(address));
  EXPECT_FALSE(manager_->download(address));
  manager_->cancelDownload(address);
  ASSERT_TRUE(recorder.waitFinished(1));
  const std::vector<Event> events = recorder.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Event::Started);
  EXPECT_TRUE(events[1].failed);
  EXPECT_EQ(events[1].code, boost::system::errc::operation_canceled) << events[1].message;
  expectNothingLeft(address);

  // The cancelled download is gone for good: with the device there, the next
  // one runs to its end.
  gate_.open();
  ASSERT_TRUE(manager_->download(address));
  ASSERT_TRUE(recorder.waitFinished(2));
  EXPECT_FALSE(recorder.finished().back().failed) << recorder.finished().back().message;
  EXPECT_TRUE(sameBytes(manager_->localPath(address), remote("waiting.bin")));
}

TEST_F(Downloads, DestroyingTheManagerStopsItsDownloads) {
  useGatedConnections();
  const std::string address = putRemote("stopped.bin", 100000);
  Recorder recorder(*manager_, false);
  ASSERT_TRUE(manager_->download(address));
  ASSERT_TRUE(gate_.waitEntered());
  manager_.reset();  // returns once the download has ended
  const std::vector<Event> finished = recorder.finished();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].code, boost::system::errc::operation_canceled) << finished[0].message;
  EXPECT_TRUE(cache_->lookup(address.c_str(), false).empty());
  EXPECT_TRUE(cachedFiles(cacheDir_).empty());
}

// What a program asked to end does: every running download stops as a
// cancellation, whatever it is doing, and leaves only the copies that were
// whole before.
TEST_F(Downloads, CancelAllStopsEveryDownloadAndWaitUntilIdleSeesThemEnd) {
  const std::string kept = putRemote("kept-all.bin", 200000, 3);
  Recorder recorder(*manager_, false);
  ASSERT_TRUE(manager_->download(kept));
  ASSERT_TRUE(recorder.waitFinished(1));
  ASSERT_FALSE(recorder.finished().back().failed) << recorder.finished().back().message;
  // The finished signal comes from the download's thread just before it ends.
  EXPECT_TRUE(manager_->waitUntilIdle(std::chrono::seconds(10)));

  const std::string moving = putRemote("moving.bin", kFiveMegabytes, 4);
  boost::signals2::scoped_connection slot = pauseAtFirstProgress();
  ASSERT_TRUE(manager_->download(moving));
  ASSERT_TRUE(pause_.waitReached());
  useGatedConnections();  // the next one waits for its device
  ASSERT_TRUE(manager_->download(kept));
  ASSERT_TRUE(gate_.waitEntered());
  EXPECT_FALSE(manager_->waitUntilIdle(std::chrono::milliseconds(50)));

  manager_->cancelAll();
  pause_.resume();
  ASSERT_TRUE(manager_->waitUntilIdle(std::chrono::seconds(60)));
  ASSERT_TRUE(recorder.waitFinished(3));
  for (const Event& event : recorder.finished()) {
    if (event.kind == Event::Finished && event.failed) {
      EXPECT_EQ(event.code, boost::system::errc::operation_canceled) << event.url << ": " << event.message;
    }
  }
  EXPECT_EQ(recorder.finished().size(), 3u);
  EXPECT_TRUE(manager_->isDownloaded(kept));
  EXPECT_TRUE(sameBytes(manager_->localPath(kept), remote("kept-all.bin")));
  EXPECT_FALSE(cache_->contains(moving.c_str()));
  EXPECT_EQ(cachedFiles(cacheDir_), std::vector<std::string>{manager_->localPath(kept)});
}

TEST_F(Downloads, ServerKilledMidTransferIsAClearError) {
  const std::string address = putRemote("dying.bin", kFiveMegabytes);
  Recorder recorder(*manager_, true);
  boost::signals2::scoped_connection slot = pauseAtFirstProgress();
  ASSERT_TRUE(manager_->download(address));
  ASSERT_TRUE(pause_.waitReached());
  ASSERT_TRUE(server_->kill());
  pause_.resume();
  ASSERT_TRUE(recorder.waitFinished(1));
  const Event event = recorder.finished().back();
  EXPECT_TRUE(event.failed);
  EXPECT_NE(event.code, boost::system::errc::operation_canceled);
  EXPECT_FALSE(event.message.empty());
  std::cout << "smbd killed mid-transfer: \"" << event.message << "\"\n";
  expectNothingLeft(address);
  EXPECT_EQ(recorder.finished().size(), 1u);
}

// A device that stops answering in the middle of a download (every process
// of its smbd stopped): the download fails once nothing has come for the
// idle limit, or at once when it is cancelled, not after the SMB client's own
// 15 s for a reply; either way nothing of it stays.
TEST_F(Downloads, AFrozenServerEndsTheDownloadAtTheIdleLimitOrAtACancel) {
  const pid_t smbd = server_->pid();
  ASSERT_EQ(::getpgid(smbd), smbd) << "smbd leads a process group of its own";
  struct Case {
    const char* name;
    bool cancel;
  };
  for (const Case& c : {Case{"idle limit", false}, Case{"cancel", true}}) {
    SCOPED_TRACE(c.name);
    // No limit of the manager's own for the cancel: the connection's 15 s.
    manager_->setIdleLimit(c.cancel ? 0ms : 1000ms);
    const std::string address = putRemote(std::string("frozen-") + (c.cancel ? "cancel" : "idle") + ".bin",
                                          kFiveMegabytes);
    Recorder recorder(*manager_, false);
    Pause& pause = pauses_.emplace_back();
    boost::signals2::scoped_connection slot = manager_->downloadProgress.connect(
        [&pause](const std::string&, std::uint64_t done, std::uint64_t) { return pause.atProgress(done); });
    ASSERT_TRUE(manager_->download(address));
    ASSERT_TRUE(pause.waitReached());
    struct Frozen {
      pid_t group;
      ~Frozen() { ::kill(-group, SIGCONT); }
    } frozen{smbd};
    ASSERT_EQ(::kill(-smbd, SIGSTOP), 0);
    const auto frozenAt = std::chrono::steady_clock::now();
    pause.resume();
    if (c.cancel) {
      std::this_thread::sleep_for(300ms);
      manager_->cancelDownload(address);
    }
    ASSERT_TRUE(recorder.waitFinished(1));
    const auto took = std::chrono::steady_clock::now() - frozenAt;
    const Event event = recorder.finished().back();
    EXPECT_TRUE(event.failed);
    if (c.cancel) {
      EXPECT_EQ(event.code, boost::system::errc::operation_canceled) << event.message;
    } else {
      EXPECT_EQ(event.code, boost::system::errc::timed_out) << event.message;
      EXPECT_NE(event.message.find("nothing came for 1 s"), std::string::npos) << event.message;
    }
    // Far below the client's 15 s (room for a loaded machine).
    EXPECT_LT(took, 7s) << event.message;
    expectNothingLeft(address);
  }
}

// A file system that fills up during the download: the error says so and
// names the cache folder (a full disk is no "Input/output error"), and
// nothing of the download stays. The cache lives on a 1 MiB file system of
// its own, mounted in a private mount namespace of one thread; the
// download's thread, started from it, shares it.
TEST_F(Downloads, AFullDiskIsReportedWithTheCacheFolder) {
  const std::string address = putRemote("large.bin", kFiveMegabytes);
  std::string setUpFailure;
  Event event{Event::Finished, address};
  std::vector<std::string> left;
  std::string folder;
  std::thread([&] {
    const fs::path small = base_ / "small";
    fs::create_directories(small);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
      setUpFailure =
          std::string("no private mount namespace with a small file system: ") + std::strerror(errno);
      return;
    }
    {
      FileCache cache((small / "cache").string(), 100);
      TransferManager manager(cache);
      Recorder recorder(manager, false);
      if (manager.download(address) && recorder.waitFinished(1)) event = recorder.finished().back();
      left = cachedFiles(small / "cache");
      folder = cache.directory();
    }
    ::umount2(small.c_str(), MNT_DETACH);
  }).join();
  if (!setUpFailure.empty()) GTEST_SKIP() << setUpFailure;
  EXPECT_TRUE(event.failed);
  EXPECT_EQ(event.code, boost::system::errc::no_space_on_device) << event.message;
  EXPECT_NE(event.message.find("No space left on device"), std::string::npos) << event.message;
  EXPECT_NE(event.message.find(folder), std::string::npos) << event.message;
  EXPECT_TRUE(left.empty());
}

// Takes the file-permission overrides out of this thread's effective
// capabilities (and so out of the threads it starts), so that a folder
// without write permission refuses it as it refuses a user who is not root.
bool actWithoutFileOverrides(std::string& why) {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) {
    why = std::string("capget: ") + std::strerror(errno);
    return false;
  }
  for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
    data[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
  if (::syscall(SYS_capset, &header, data) != 0) {
    why = std::string("capset: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Whatever the cache cannot make for a download (its read-only folder, a
// read-only folder inside it) fails the download by one rule: the message
// says what could not be made, the cause and the path, and the log has the
// same line, whether the download fails at its start or at its end.
TEST_F(Downloads, WhatTheCacheCannotMakeIsNamedWithItsCauseAndPathInTheLogToo) {
  putRemote("first.bin", 1000);
  fs::create_directories(remote("sub"));
  const std::string top = putRemote("ro.bin", 1000);
  const std::string inSub = putRemote("sub/ro.bin", 1000);
  const fs::path share =
      fs::path(cache_->pathFor(top.c_str(), false)).lexically_relative(cacheDir_).parent_path();
  const struct {
    const char* what;
    bool downloadedBefore;              // the cache holds the share's folder and ".partial"
    std::vector<std::string> readOnly;  // below the cache folder ("" the folder itself)
    const std::string* url;
    const char* failure;  // what could not be made
    fs::path named;       // the path the message names, below the cache folder
  } cases[] = {
      // clang-format off
      {"the cache folder, before any download", false, {""}, &top,
       "cannot create a cache folder", ".partial"},
      {"the cache folder, after a download", true, {"", ".partial"}, &top,
       "cannot create a partial cache file in its folder", ".partial"},
      {"the share's folder inside it", true, {share.string()}, &top,
       "cannot put a cache file in place", share / "ro.bin"},
      {"a new folder inside it", true, {share.string()}, &inSub,
       "cannot create a cache folder", share / "sub"},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = base_ / "ro-cache";
    fs::remove_all(dir);
    std::string setUpFailure;
    std::string thrown;
    Event event{Event::Finished, *c.url};
    std::string log;
    std::thread([&] {
      FileCache cache(dir.string(), 100);
      TransferManager manager(cache);
      Recorder recorder(manager, false);
      if (c.downloadedBefore && !(manager.download(url("first.bin")) && recorder.waitFinished(1))) {
        setUpFailure = "the first download did not end";
        return;
      }
      for (const std::string& folder : c.readOnly) ::chmod((dir / folder).c_str(), 0500);
      if (!actWithoutFileOverrides(setUpFailure)) return;
      testing::internal::CaptureStderr();
      try {
        if (manager.download(*c.url) && recorder.waitFinished(c.downloadedBefore ? 2 : 1))
          event = recorder.finished().back();
      } catch (const std::exception& e) {
        thrown = e.what();
      }
      log = testing::internal::GetCapturedStderr();
    }).join();
    for (const std::string& folder : c.readOnly) ::chmod((dir / folder).c_str(), 0700);
    if (!setUpFailure.empty()) GTEST_SKIP() << setUpFailure;
    const std::string message = thrown.empty() ? event.message : thrown;
    EXPECT_TRUE(!thrown.empty() || event.failed);
    EXPECT_EQ(message, std::string(c.failure) + ": Permission denied: \"" + (dir / c.named).string() + "\"");
    EXPECT_NE(log.find(" halvio: File cache: " + message + "\n"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(dir / share / "ro.bin"));
  }
}

// A download that stops half-way, on a file the cache already holds: the
// good copy stays whole and counted as downloaded, and nothing of the broken
// transfer is left.
TEST_F(Downloads, AFailedDownloadKeepsTheCopyItWasToReplace) {
  enum class Stop { ServerDies, Cancelled };
  const struct {
    const char* what;
    Stop stop;
  } cases[] = {{"the device drops mid-way", Stop::ServerDies}, {"cancelled mid-way", Stop::Cancelled}};
  const std::string address = putRemote("kept.bin", kFiveMegabytes);
  Recorder recorder(*manager_, false);
  ASSERT_TRUE(manager_->download(address));
  ASSERT_TRUE(recorder.waitFinished(1));
  ASSERT_FALSE(recorder.finished().back().failed) << recorder.finished().back().message;
  cache_->waitUntilSynced();  // on the disk and in the index
  const std::string local = manager_->localPath(address);
  const std::string good = (base_ / "good-copy").string();
  fs::copy_file(local, good);

  std::size_t count = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!server_->running()) server_->start();
    writeLocal(remote("kept.bin"), randomBytes(kFiveMegabytes, 99));  // a newer version to fetch
    Pause& pause = pauses_.emplace_back();
    boost::signals2::scoped_connection slot = manager_->downloadProgress.connect(
        [&pause](const std::string&, std::uint64_t done, std::uint64_t) { return pause.atProgress(done); });
    ASSERT_TRUE(manager_->download(address));
    ASSERT_TRUE(pause.waitReached());
    EXPECT_TRUE(sameBytes(local, good)) << "the good copy was touched before the new one was whole";
    if (c.stop == Stop::ServerDies) {
      ASSERT_TRUE(server_->kill());
    } else {
      manager_->cancelDownload(address);
    }
    pause.resume();
    ASSERT_TRUE(recorder.waitFinished(++count));
    EXPECT_TRUE(recorder.finished().back().failed);
    EXPECT_TRUE(sameBytes(local, good));
    EXPECT_TRUE(manager_->isDownloaded(address));
    EXPECT_EQ(cachedFiles(cacheDir_), std::vector<std::string>{local}) << "a partial file stayed";
    const FileCache::Entries onDisk = indexOnDisk(cacheDir_);
    ASSERT_NE(indexEntry(onDisk, address), nullptr);
    EXPECT_EQ(indexEntry(onDisk, address)->size, kFiveMegabytes);
  }
}

// What a crash in the middle of a download leaves (the cache folder as it
// is then) never counts as a downloaded file at the next start, and the
// partial bytes are removed there.
TEST_F(Downloads, APartialDownloadNeverCountsAsCached) {
  const std::string address = putRemote("partial.bin", kFiveMegabytes);
  Recorder recorder(*manager_, false);
  boost::signals2::scoped_connection slot = pauseAtFirstProgress();
  ASSERT_TRUE(manager_->download(address));
  ASSERT_TRUE(pause_.waitReached());
  EXPECT_FALSE(cache_->contains(address.c_str()));
  EXPECT_FALSE(manager_->isDownloaded(address));
  const fs::path image = base_ / "after-crash";
  ASSERT_EQ(0, std::system(("cp -a '" + cacheDir_.string() + "' '" + image.string() + "'").c_str()));
  pause_.resume();
  ASSERT_TRUE(recorder.waitFinished(1));

  FileCache restarted(image.string(), 100);
  EXPECT_FALSE(restarted.contains(address.c_str()));
  EXPECT_TRUE(restarted.lookup(address.c_str(), false).empty());
  EXPECT_EQ(restarted.total(), 0u);
  EXPECT_TRUE(cachedFiles(image).empty()) << "partial bytes survived the restart";
}

// The whole content of a file, or "" when it cannot be read.
std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What a program killed (or a machine cut off) between a download's end and
// the flush of its copy leaves: the user had the whole file under its name,
// yet the next start does not take it as cached (it is fetched again), also
// when it replaced an older copy; a copy whose flush ended is kept. The
// download runs in a child process that the cache's sync thread kills just
// before the flush; the child reports first what the user had by then.
TEST_F(Downloads, AKillBeforeTheFlushLeavesNoCopyTheNextStartServes) {
  const struct {
    const char* what;
    bool olderCopy;  // the cache holds an older version, flushed and listed
    bool kill;
  } cases[] = {
      {"a new copy, killed before its flush", false, true},
      {"a copy over an older one, killed before its flush", true, true},
      {"a copy flushed before the program ended", false, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = base_ / ("killed-" + std::to_string(index++));
    const std::string address = putRemote("durable.bin", kFiveMegabytes, 40 + index);
    const std::string expected = contentOf(remote("durable.bin"));
    if (c.olderCopy) {
      FileCache older(dir.string(), 100);
      const std::string bytes = randomBytes(kFiveMegabytes, 1);
      older.store(address.c_str(), bytes.data(), bytes.data() + bytes.size());
    }  // flushed and listed when it closes

    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      const auto say = [&](const std::string& line) {
        const std::string text = line + "\n";
        if (::write(report[1], text.data(), text.size()) < 0) ::_exit(9);
      };
      FileCache cache(dir.string(), 100);
      TransferManager manager(cache);
      std::mutex mutex;
      std::condition_variable changed;
      bool finished = false;
      std::string outcome;
      boost::signals2::scoped_connection onEnd =
          manager.downloadFinished.connect([&](const std::string&, std::exception* error) {
            std::lock_guard<std::mutex> lock(mutex);
            outcome = error ? std::string("failed: ") + error->what() : "ok";
            finished = true;
            changed.notify_all();
          });
      const std::string local = manager.localPath(address);
      cache.setBeforeSync([&, kill = c.kill](const std::string& path) {
        // The flush never holds up the download's end: it is awaited here.
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, 60s, [&] { return finished; })) say("finished: not within 60 s");
        say("finished: " + outcome);
        say(std::string("named: ") + (path == local && manager.isDownloaded(address) ? "yes" : "no"));
        say(std::string("whole: ") + (contentOf(local) == expected ? "yes" : "no"));
        if (kill) ::kill(::getpid(), SIGKILL);
      });
      if (!manager.download(address)) ::_exit(3);
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, 60s, [&] { return finished; });
      }
      cache.waitUntilSynced();  // a killed child never gets past this
      say("flushed");
      ::_exit(0);
    }
    ::close(report[1]);
    std::string said;
    char buffer[256];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_NE(said.find("finished: ok\nnamed: yes\nwhole: yes\n"), std::string::npos)
        << "the download was not the user's before its flush: " << said;
    if (c.kill) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << said;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
      EXPECT_NE(said.find("flushed"), std::string::npos) << said;
    }

    FileCache restarted(dir.string(), 100);
    const std::string local = restarted.pathFor(address.c_str(), false);
    if (c.kill) {
      EXPECT_FALSE(restarted.contains(address.c_str())) << "a copy whose flush a kill cut short is served";
      EXPECT_TRUE(restarted.lookup(address.c_str(), false).empty());
      EXPECT_EQ(restarted.total(), 0u);
      EXPECT_TRUE(cachedFiles(dir).empty());
    } else {
      EXPECT_EQ(restarted.lookup(address.c_str(), false), local);
      EXPECT_EQ(contentOf(local), expected);
      EXPECT_EQ(restarted.total(), kFiveMegabytes);
      ASSERT_NE(indexEntry(indexOnDisk(dir), address), nullptr);
    }
  }
}

// A download makes room in the cache only for a copy it keeps. While it
// runs, nothing is evicted for it (the cache's entries stay as they are, in
// memory and in the index on disk); once whole, the least recently used
// entries make way for it, named to the caller before the download is
// announced finished; failed or cancelled, it has cost no other copy.
TEST_F(Downloads, RoomIsMadeOnlyForACopyThatIsKept) {
  enum class End { Whole, ServerDies, Cancelled };
  const struct {
    const char* what;
    End end;
  } cases[] = {
      {"the device drops mid-way", End::ServerDies},
      {"cancelled mid-way", End::Cancelled},
      {"whole", End::Whole},
  };
  constexpr std::uint64_t kMegabyte = 1u << 20;
  cache_->limit = 6 * kMegabyte;  // four others and the new file do not fit together
  // What each download named as evicted, and whether it came before its end.
  std::mutex madeRoomMutex;
  std::vector<EvictedCopies> madeRoom;
  std::vector<bool> madeRoomBeforeEnd;
  std::atomic<bool> ended{false};
  boost::signals2::scoped_connection onMadeRoom =
      manager_->downloadMadeRoom.connect([&](const std::string&, const EvictedCopies& evicted) {
        std::lock_guard<std::mutex> lock(madeRoomMutex);
        madeRoom.push_back(evicted);
        madeRoomBeforeEnd.push_back(!ended.load());
      });
  boost::signals2::scoped_connection onEnd =
      manager_->downloadFinished.connect([&](const std::string&, std::exception*) { ended = true; });
  Recorder recorder(*manager_, false);
  std::size_t count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!server_->running()) server_->start();
    cache_->clear();
    std::vector<std::string> others;
    for (int i = 0; i < 4; ++i) {
      others.push_back(url("other" + std::to_string(i)));  // others[0] is the least recently used
      const std::string bytes(kMegabyte, static_cast<char>('a' + i));
      cache_->store(others.back().c_str(), bytes.data(), bytes.data() + bytes.size());
    }
    cache_->waitUntilSynced();
    const std::string address = putRemote("room.bin", kFiveMegabytes);
    std::vector<std::string> paths;
    for (const std::string& other : others) paths.push_back(manager_->localPath(other));
    {
      std::lock_guard<std::mutex> lock(madeRoomMutex);
      madeRoom.clear();
      madeRoomBeforeEnd.clear();
      ended = false;
    }
    Pause& pause = pauses_.emplace_back();
    // Checked on the download thread at every chunk: nothing has gone.
    std::atomic<int> goneMidway{0};
    boost::signals2::scoped_connection slot =
        manager_->downloadProgress.connect([&](const std::string&, std::uint64_t done, std::uint64_t) {
          const FileCache::Entries onDisk = indexOnDisk(cacheDir_);
          for (const std::string& other : others) {
            if (!cache_->contains(other.c_str()) || !indexEntry(onDisk, other)) ++goneMidway;
          }
          return pause.atProgress(done);
        });
    ASSERT_TRUE(manager_->download(address));
    ASSERT_TRUE(pause.waitReached());
    if (c.end == End::ServerDies) {
      ASSERT_TRUE(server_->kill());
    } else if (c.end == End::Cancelled) {
      manager_->cancelDownload(address);
    }
    pause.resume();
    ASSERT_TRUE(recorder.waitFinished(++count));
    const Event event = recorder.finished().back();
    cache_->waitUntilSynced();
    EXPECT_EQ(goneMidway.load(), 0) << "an entry was evicted while the download ran";
    const FileCache::Entries onDisk = indexOnDisk(cacheDir_);
    if (c.end == End::Whole) {
      ASSERT_FALSE(event.failed) << event.message;
      EXPECT_TRUE(sameBytes(manager_->localPath(address), remote("room.bin")));
      // Three of four made way for it, oldest first.
      for (int i = 0; i < 3; ++i) EXPECT_FALSE(cache_->contains(others[i].c_str())) << others[i];
      EXPECT_TRUE(cache_->contains(others[3].c_str()));
      EXPECT_EQ(cache_->total(), kFiveMegabytes + kMegabyte);
      EXPECT_EQ(onDisk.size(), 2u);
      EXPECT_NE(indexEntry(onDisk, address), nullptr);
      EXPECT_NE(indexEntry(onDisk, others[3]), nullptr);
      // Named once, oldest first, before the end was announced.
      std::lock_guard<std::mutex> lock(madeRoomMutex);
      ASSERT_EQ(madeRoom.size(), 1u);
      EXPECT_TRUE(madeRoomBeforeEnd[0]);
      ASSERT_EQ(madeRoom[0].size(), 3u);
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(madeRoom[0][i].key, FileCache::cacheKey(others[i].c_str()));
        EXPECT_EQ(madeRoom[0][i].path, paths[i]);
        EXPECT_EQ(madeRoom[0][i].size, kMegabyte);
      }
    } else {
      EXPECT_TRUE(event.failed);
      for (const std::string& other : others) {
        EXPECT_TRUE(cache_->contains(other.c_str())) << other;
        EXPECT_NE(indexEntry(onDisk, other), nullptr) << other;
      }
      EXPECT_EQ(cache_->total(), 4 * kMegabyte);
      EXPECT_EQ(onDisk.size(), 4u);
      EXPECT_FALSE(cache_->contains(address.c_str()));
      std::lock_guard<std::mutex> lock(madeRoomMutex);
      EXPECT_TRUE(madeRoom.empty());
    }
  }
}

// A file larger than the cache's limit says so before it starts: at once
// when its listing gives its size, else when the device has opened it, before
// any of its bytes come. Either way the cache keeps every copy it had.
TEST_F(Downloads, AFileLargerThanTheCacheSaysSoBeforeItStarts) {
  cache_->limit = 1u << 20;
  const std::vector<std::string> others = {url("thumb0"), url("thumb1")};
  for (const std::string& other : others) {
    const std::string bytes(300000, 't');
    cache_->store(other.c_str(), bytes.data(), bytes.data() + bytes.size());
  }
  cache_->waitUntilSynced();
  const std::string address = putRemote("too-big.bin", kFiveMegabytes);
  Recorder recorder(*manager_, true);
  const auto expectTooLarge = [](const std::string& message, const boost::system::error_code& code) {
    EXPECT_EQ(code, boost::system::errc::file_too_large) << message;
    EXPECT_NE(message.find("the file (5.2 MB) is larger than the file cache can hold (1.0 MB)"), std::string::npos)
        << message;
  };

  try {
    manager_->download(address, kFiveMegabytes);
    ADD_FAILURE() << "a download larger than the cache started";
  } catch (const boost::system::system_error& e) {
    expectTooLarge(e.what(), e.code());
  }
  EXPECT_TRUE(recorder.events().empty()) << "signals of a download that never started";

  ASSERT_TRUE(manager_->download(address));  // no size from a listing
  ASSERT_TRUE(recorder.waitFinished(1));
  const Event event = recorder.finished().back();
  EXPECT_TRUE(event.failed);
  expectTooLarge(event.message, event.code);
  for (const Event& e : recorder.events()) EXPECT_NE(e.kind, Event::Progress) << "bytes came: " << e.done;

  for (const std::string& other : others) EXPECT_TRUE(cache_->contains(other.c_str())) << other;
  EXPECT_EQ(cache_->total(), 600000u);
  EXPECT_FALSE(cache_->contains(address.c_str()));
  EXPECT_FALSE(manager_->isDownloaded(address));
  EXPECT_EQ(cachedFiles(cacheDir_).size(), others.size());
}

// The index file is written once a download's copy is in place and on the
// disk, not after every chunk; it is right then, whether the download
// succeeded or failed.
TEST_F(Downloads, IndexIsWrittenWhenTheDownloadEndsNotPerChunk) {
  const std::string good = putRemote("indexed.bin", kFiveMegabytes);
  const std::string refused = putRemote("refused.bin", kFiveMegabytes, 9);
  Recorder recorder(*manager_, true);
  IndexWrites writes(cacheDir_);

  ASSERT_TRUE(manager_->download(good));
  ASSERT_TRUE(recorder.waitFinished(1));
  ASSERT_FALSE(recorder.finished().back().failed) << recorder.finished().back().message;
  cache_->waitUntilSynced();  // the index lists the copy once it is on the disk
  std::size_t chunks = 0;
  for (const Event& event : recorder.events()) chunks += event.kind == Event::Progress ? 1 : 0;
  ASSERT_GE(chunks, 10u) << "too few progress calls to tell per-chunk writes apart";
  // The new entry once it is whole.
  EXPECT_LE(writes.take(), 1) << "over " << chunks << " progress calls";
  FileCache::Entries onDisk = indexOnDisk(cacheDir_);
  ASSERT_NE(indexEntry(onDisk, good), nullptr);
  EXPECT_EQ(indexEntry(onDisk, good)->size, kFiveMegabytes);

  boost::signals2::scoped_connection no = manager_->downloadProgress.connect(
      [&](const std::string& u, std::uint64_t done, std::uint64_t) { return u != refused || done < (1u << 20); });
  ASSERT_TRUE(manager_->download(refused));
  ASSERT_TRUE(recorder.waitFinished(2));
  ASSERT_TRUE(recorder.finished().back().failed);
  EXPECT_EQ(writes.take(), 0) << "a failed download wrote the index";
  onDisk = indexOnDisk(cacheDir_);
  EXPECT_EQ(indexEntry(onDisk, refused), nullptr) << "a failed download stayed in the index";
  ASSERT_NE(indexEntry(onDisk, good), nullptr);
  EXPECT_EQ(onDisk.size(), 1u);
}

TEST_F(Downloads, EntryRemovedDuringTheDownloadIsAFailure) {
  const std::string address = putRemote("removed.bin", kFiveMegabytes);
  Recorder recorder(*manager_, false);
  boost::signals2::scoped_connection slot = pauseAtFirstProgress();
  ASSERT_TRUE(manager_->download(address));
  ASSERT_TRUE(pause_.waitReached());
  manager_->removeDownload(address);
  EXPECT_FALSE(cache_->contains(address.c_str()));
  pause_.resume();
  ASSERT_TRUE(recorder.waitFinished(1));
  const Event event = recorder.finished().back();
  EXPECT_TRUE(event.failed) << "a download whose file is gone was reported finished";
  EXPECT_FALSE(event.message.empty());
  expectNothingLeft(address);
}

// The entry goes before the transfer has even opened its local file: the
// file it then writes is no cache entry, so the download fails and leaves no
// file that would pass for a downloaded one.
TEST_F(Downloads, EntryRemovedBeforeTheTransferOpensItsFileIsAFailure) {
  useGatedConnections();
  const std::string address = putRemote("early-removed.bin", 300000);
  Recorder recorder(*manager_, false);
  ASSERT_TRUE(manager_->download(address));
  ASSERT_TRUE(gate_.waitEntered());
  manager_->removeDownload(address);
  gate_.open();
  ASSERT_TRUE(recorder.waitFinished(1));
  const Event event = recorder.finished().back();
  EXPECT_TRUE(event.failed) << "a download the cache does not hold was reported finished";
  expectNothingLeft(address);
}

TEST_F(Downloads, ParallelDownloadsEachArriveWhole) {
  constexpr int kFiles = 4;
  std::vector<std::string> addresses;
  for (int i = 0; i < kFiles; ++i) {
    addresses.push_back(putRemote("p" + std::to_string(i), 700000 + 4096 * i, 100 + i));
  }
  Recorder recorder(*manager_, true);
  for (const std::string& address : addresses) ASSERT_TRUE(manager_->download(address));
  ASSERT_TRUE(recorder.waitFinished(kFiles));
  std::map<std::string, int> starts, finishes;
  for (const Event& event : recorder.events()) {
    if (event.kind == Event::Started) ++starts[event.url];
    if (event.kind == Event::Finished) {
      ++finishes[event.url];
      EXPECT_FALSE(event.failed) << event.message;
    }
  }
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(starts[addresses[i]], 1);
    EXPECT_EQ(finishes[addresses[i]], 1);
    EXPECT_TRUE(sameBytes(manager_->localPath(addresses[i]), remote("p" + std::to_string(i))));
    EXPECT_TRUE(manager_->isDownloaded(addresses[i]));
  }
}

// A device whose file system keeps names in ISO-8859-15, one byte per euro
// sign: 120 of them and ".txt" are 124 characters there and on the wire, and
// 364 bytes of UTF-8 here, more than a name may have on the cache's file
// system.
class LongNameDownloads : public Downloads {
 protected:
  SmbdOptions smbdOptions() const override {
    SmbdOptions options;
    options.globalLines.push_back("unix charset = ISO-8859-15");
    return options;
  }
  // The URL of name (UTF-8) in the share, as a listing makes it.
  std::string urlOf(const std::string& name) const {
    std::string address = "smb://" + server_->user() + ":" + server_->password() + "@" + server_->address() +
                          "/" + server_->shareName();
    Url::appendSegment(address, name);
    return address;
  }
};

// Two such names that differ only at their end: each is downloaded whole,
// kept under a bounded name of its own that ends with ".txt", opened, and
// found again after a restart.
TEST_F(LongNameDownloads, NamesOf364BytesAreKeptAndOpened) {
  std::string euros;
  for (int i = 0; i < 120; ++i) euros += "\xE2\x82\xAC";
  const std::string latin9(120, '\xA4');
  const struct {
    std::string name;    // as the client lists it
    std::string onDisk;  // as the device keeps it
    unsigned seed;
  } files[] = {
      {euros + "1.txt", latin9 + "1.txt", 11},
      {euros + "2.txt", latin9 + "2.txt", 12},
  };
  ASSERT_EQ(files[0].name.size(), 365u);
  Recorder recorder(*manager_, false);
  std::set<std::string> paths;
  for (const auto& file : files) {
    SCOPED_TRACE(file.onDisk.substr(file.onDisk.size() - 5));
    writeLocal(remote(file.onDisk), randomBytes(100000, file.seed));
    const std::string address = urlOf(file.name);
    ASSERT_TRUE(manager_->download(address));
    ASSERT_TRUE(recorder.waitFinished(paths.size() + 1));
    const Event event = recorder.finished().back();
    EXPECT_FALSE(event.failed) << event.message;
    ASSERT_TRUE(manager_->isDownloaded(address));
    const std::string local = manager_->localPath(address);
    const std::string kept = fs::path(local).filename().string();
    EXPECT_LE(kept.size(), 255u) << kept;
    EXPECT_EQ(kept.rfind("\xE2\x82\xAC", 0), 0u) << kept;
    EXPECT_EQ(kept.substr(kept.size() - 4), ".txt") << kept;
    EXPECT_TRUE(sameBytes(local, remote(file.onDisk))) << "opened, the same bytes";
    paths.insert(local);
  }
  EXPECT_EQ(paths.size(), 2u) << "one copy each";
  manager_.reset();
  cache_.reset();
  cache_ = std::make_unique<FileCache>(cacheDir_.string(), 100);
  manager_ = std::make_unique<TransferManager>(*cache_);
  for (const auto& file : files) {
    const std::string address = urlOf(file.name);
    EXPECT_TRUE(manager_->isDownloaded(address));
    EXPECT_EQ(cache_->lookup(address.c_str(), false), manager_->localPath(address));
    EXPECT_TRUE(sameBytes(manager_->localPath(address), remote(file.onDisk)));
  }
}

TEST(TransferManagerInstance, NeedsTheFileCacheAndIsMadeOnce) {
  if (FileCache::existingInstance() == nullptr) {
    EXPECT_THROW(TransferManager::instance(), std::logic_error);
  }
  ProcessFileCache process;
  FileCache& cache = *process;
  TransferManager& manager = TransferManager::instance();
  EXPECT_EQ(&manager, &TransferManager::instance());
  const std::string address = "smb://user@dev1/Docs/a%20b.txt";
  EXPECT_EQ(manager.localPath(address), cache.pathFor(address.c_str(), false));
  EXPECT_FALSE(manager.isDownloaded(address));
}

}  // namespace
