// What other local programs can do to the streaming server on 127.0.0.1:8787
// without its token, and what a crowd of stalled players costs: the server
// stays bounded and the owner's player is still served. Real sockets, a real
// smbd behind the files.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "media/streaming/server.h"
#include "media/streaming/session_closer.h"
#include "media/streaming/smb_stream_file.h"
#include "streaming_fixture.h"

using namespace streaming_test;

namespace {

// The limits of the process-wide server (server_limits' defaults).
constexpr std::size_t kMaxConnections = 64;
constexpr std::size_t kMaxReaders = 16;
// The head time-out is 10 s; a connection it closes is seen closed well
// within this.
constexpr long long kHeadTimeoutSeenMs = 25000;

std::size_t countEntries(const char* folder) {
  std::size_t count = 0;
  if (DIR* dir = ::opendir(folder)) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

std::size_t threadsOfThisProcess() { return countEntries("/proc/self/task"); }

double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string limitsStatusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// Reads from fd until the reply head has arrived (or the server closed).
std::string readReplyHead(int fd) {
  std::string head;
  char byte;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &byte, 1, 0) == 1) head.push_back(byte);
  return head;
}

class StreamingLimitsTest : public StreamingFixture {
 protected:
  void TearDown() override {
    for (const int fd : sockets_) ::close(fd);
    sockets_.clear();
    StreamingFixture::TearDown();
  }

  int open(int receiveBuffer = 0) {
    const int fd = connectToServer(receiveBuffer);
    if (fd >= 0) sockets_.push_back(fd);
    return fd;
  }

  void closeAll() {
    for (const int fd : sockets_) ::close(fd);
    sockets_.clear();
  }

  std::vector<int> sockets_;

  // A server of the test's own on any free port, with the limits the test
  // sets, serving one file of the share as "/tok/f.mp4".
  class OwnServer {
   public:
    OwnServer(const std::string& smbUrl, const http::server::server_limits& limits)
        : closer_(std::chrono::minutes(10)),
          file_(std::make_shared<http::server::smb_stream_file>(smbUrl, closer_)),
          server_("127.0.0.1", "0", "tok",
                  [this](const std::string& path) { return path == "f.mp4" ? file_ : nullptr; }, limits) {}
    ~OwnServer() {
      server_.stop();
      closer_.closeAll();
    }
    OwnServer(const OwnServer&) = delete;
    OwnServer& operator=(const OwnServer&) = delete;

    http::server::server& server() { return server_; }
    unsigned short port() const { return server_.port(); }

    // A player that asks for the file and then takes no byte: a receive buffer
    // of 4 KiB that it never reads. -1 on failure.
    int stalledPlayer() const {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      const int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      if (fd < 0 || !connectSocket(fd, port()) || !sendAll(fd, request(""))) {
        if (fd >= 0) ::close(fd);
        return -1;
      }
      return fd;
    }

    // A player that asks for the first n bytes and reads the whole reply.
    std::string rangeOf(std::size_t n) const {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      std::string answer = "connect failed";
      if (connectSocket(fd, port()) && sendAll(fd, request("Range: bytes=0-" + std::to_string(n - 1) + "\r\n")))
        answer = receiveAll(fd);
      ::close(fd);
      return answer;
    }

   private:
    static std::string request(const std::string& lines) {
      return "GET /tok/f.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + lines + "\r\n";
    }

    http::server::session_closer closer_;
    std::shared_ptr<http::server::smb_stream_file> file_;
    http::server::server server_;
  };
};

// 300 connections that send half a request line and then nothing: the server
// keeps no more than its connection limit of them, closes each within its
// head time-out, and serves the owner's player meanwhile.
TEST_F(StreamingLimitsTest, HalfSentRequestsAreClosedAndNeverKeepThePlayerOut) {
  const std::string content = patternBytes(200000, 21);
  putFile("owner.mp4", content);
  const std::string url = streamableUrl("owner.mp4");
  for (int i = 0; i < 300; ++i) {
    const int fd = open();
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(sendAll(fd, "GET /")) << i;
  }
  const CurlReply reply = curl(url);
  EXPECT_EQ(reply.status, 200) << reply.output;
  EXPECT_TRUE(reply.body == content);
  EXPECT_LE(StreamingServer::instance().connectionsOpen(), kMaxConnections);
  const auto allClosed = [this] {
    return std::all_of(sockets_.begin(), sockets_.end(), [](int fd) { return closedByServer(fd); });
  };
  EXPECT_LT(waitUntil(allClosed, kHeadTimeoutSeenMs), kHeadTimeoutSeenMs);
}

// The token is checked as soon as the request line has arrived: a request
// without it is answered 404 at once, before its head is complete. With the
// token, a head that never ends is closed after the head time-out, unanswered.
TEST_F(StreamingLimitsTest, TheTokenIsCheckedOnTheRequestLine) {
  putFile("t.mp4", patternBytes(1000, 22));
  const std::string path = pathOf(streamableUrl("t.mp4"));
  const std::string rest = path.substr(path.find('/', 1));  // "/<key>/t.mp4"
  std::string wrongToken = path;
  wrongToken[1] = wrongToken[1] == '0' ? '1' : '0';
  struct Row {
    const char* what;
    std::string path;
  };
  const Row rows[] = {
      {"no token", rest},
      {"wrong token", wrongToken},
      {"token cut short", path.substr(0, 20)},
      {"root", "/"},
  };
  for (const Row& row : rows) {
    const int fd = open();
    ASSERT_GE(fd, 0);
    // The headers never end.
    ASSERT_TRUE(sendAll(fd, "GET " + row.path + " HTTP/1.1\r\nHost: 127.0.0.1"));
    EXPECT_EQ(limitsStatusLine(readReplyHead(fd)), "HTTP/1.1 404 Not Found") << row.what;
  }
  EXPECT_EQ(StreamingServer::instance().readersRunning(), 0u);

  const int fd = open();
  ASSERT_TRUE(sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1"));
  EXPECT_LT(waitUntil([fd] { return closedByServer(fd); }, kHeadTimeoutSeenMs), kHeadTimeoutSeenMs);
  EXPECT_EQ(receiveAll(fd), "");
}

// 200 players that ask for a large file and never read: at most the reader
// limit of them get a reader (and a thread), the others 503, and all of them
// together use one SMB session on the device. Once they are gone the file is
// served again.
TEST_F(StreamingLimitsTest, StalledReadersAreBoundedAndShareOneSession) {
  const std::string content = patternBytes(24 * 1024 * 1024, 23);
  putFile("big.mp4", content);
  const std::string path = pathOf(streamableUrl("big.mp4"));
  const std::size_t smbdBefore = smbdProcesses().size();
  const std::size_t threadsBefore = threadsOfThisProcess();

  for (int i = 0; i < 200; ++i) {
    const int fd = open(16 * 1024);
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n")) << i;
  }
  // A burst beyond the connection limit may see some of its connections
  // closed unanswered: they count as refused.
  std::size_t served = 0;
  std::size_t refused = 0;
  for (const int fd : sockets_) {
    const std::string status = limitsStatusLine(readReplyHead(fd));
    served += status == "HTTP/1.1 200 OK";
    refused += status == "HTTP/1.1 503 Service Unavailable" || status.empty();
  }
  EXPECT_EQ(served + refused, 200u);
  EXPECT_GE(served, 1u);
  EXPECT_LE(served, kMaxReaders);
  EXPECT_LE(StreamingServer::instance().readersRunning(), kMaxReaders);
  // The service thread, the session closer and the readers; a little room
  // for threads of the libraries.
  EXPECT_LE(threadsOfThisProcess(), threadsBefore + kMaxReaders + 4);
  EXPECT_LE(smbdProcesses().size(), smbdBefore + 1);

  closeAll();
  EXPECT_LT(waitUntil([] { return StreamingServer::instance().readersRunning() == 0; }, 10000), 10000);
  const CurlReply reply = curl("http://127.0.0.1:8787" + path, {"-r", "-100000"});
  EXPECT_EQ(reply.status, 206) << reply.output;
  EXPECT_TRUE(reply.body == content.substr(content.size() - 100000));
}

// With its descriptors exhausted the server cannot accept: it tries again
// after a growing pause instead of at once (which spun a core), and serves
// the waiting player as soon as descriptors are free again.
TEST_F(StreamingLimitsTest, FailedAcceptsBackOffAndRecover) {
  const std::string content = patternBytes(100000, 24);
  putFile("fd.mp4", content);
  const std::string path = pathOf(streamableUrl("fd.mp4"));

  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  const std::size_t inUse = countEntries("/proc/self/fd");
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, inUse + 32);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  const int player = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(player, 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(player)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  // The player's connection waits in the listening socket's backlog.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8787);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(player, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const std::size_t failedBefore = StreamingServer::instance().acceptFailures();
  const auto failuresSince = [failedBefore](std::size_t n) {
    return [failedBefore, n] { return StreamingServer::instance().acceptFailures() >= failedBefore + n; };
  };
  const bool first = waitUntil(failuresSince(1), 10000) <= 10000;
  const Clock::time_point firstAt = Clock::now();
  const double cpuAtFirst = processCpuSeconds();
  const bool fourth = waitUntil(failuresSince(4), 10000) <= 10000;
  const double wall = std::chrono::duration<double>(Clock::now() - firstAt).count();
  const double cpu = processCpuSeconds() - cpuAtFirst;
  for (const int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_TRUE(connected);
  ASSERT_TRUE(first);
  ASSERT_TRUE(fourth);
  // Pauses of 50, 100 and 200 ms between the first failure and the fourth
  // (the first seen up to one look of waitUntil late).
  EXPECT_GE(wall, 0.3);
  EXPECT_LT(cpu, wall / 2) << "the server spun while it could not accept";

  timeval timeout{20, 0};
  ::setsockopt(player, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ASSERT_TRUE(sendAll(player, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n"));
  const std::string answer = receiveAll(player);
  ::close(player);
  EXPECT_EQ(limitsStatusLine(answer), "HTTP/1.1 200 OK");
  const std::size_t bodyAt = answer.find("\r\n\r\n");
  EXPECT_TRUE(bodyAt != std::string::npos && answer.substr(bodyAt + 4) == content);
}

// Sockets of the test's own side numbered above the descriptor limit the
// test sets for the process, so that only the server's descriptors count
// against it; the limit is restored and the sockets closed on the way out.
class LoweredDescriptorLimit {
 public:
  LoweredDescriptorLimit() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // Room for the high sockets where the usual soft limit is 1024.
    rlimit roomy = saved_;
    roomy.rlim_cur = std::max<rlim_t>(saved_.rlim_cur, std::min<rlim_t>(saved_.rlim_max, 2 * kHigh));
    ::setrlimit(RLIMIT_NOFILE, &roomy);
  }
  ~LoweredDescriptorLimit() {
    ::setrlimit(RLIMIT_NOFILE, &saved_);
    for (const int fd : sockets_) ::close(fd);
  }
  LoweredDescriptorLimit(const LoweredDescriptorLimit&) = delete;
  LoweredDescriptorLimit& operator=(const LoweredDescriptorLimit&) = delete;

  // An unconnected socket numbered kHigh or above; -1 on failure.
  int highSocket() {
    const int low = ::socket(AF_INET, SOCK_STREAM, 0);
    if (low < 0) return -1;
    const int high = ::fcntl(low, F_DUPFD_CLOEXEC, kHigh);
    ::close(low);
    if (high >= 0) sockets_.push_back(high);
    return high;
  }

  // Leaves about `free` descriptors below the limit for whatever the process
  // opens next.
  bool lower(std::size_t free) {
    std::size_t below = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      while (const dirent* entry = ::readdir(dir)) below += entry->d_name[0] != '.' && std::atoi(entry->d_name) < kHigh;
      ::closedir(dir);
    }
    rlimit limit = saved_;
    limit.rlim_cur = below + free;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }

 private:
  static constexpr int kHigh = 1000;
  rlimit saved_{};
  std::vector<int> sockets_;
};

// A flood of idle connections takes every descriptor the process has left:
// the server closes the oldest of them to accept the next connection, so a
// player's request gets its answer while the flood lasts. A server of its
// own, whose head time-out cannot close the flood within the test.
TEST_F(StreamingLimitsTest, AFloodOfIdleConnectionsAtTheDescriptorLimitNeverKeepsThePlayerOut) {
  const std::string content = patternBytes(100000, 25);
  putFile("flood.mp4", content);
  http::server::session_closer closer(std::chrono::minutes(10));
  const auto file = std::make_shared<http::server::smb_stream_file>(smbUrl("flood.mp4"), closer);
  http::server::server_limits limits;
  limits.headTimeout = std::chrono::minutes(10);
  http::server::server server("127.0.0.1", "0", "tok",
                              [file](const std::string& path) { return path == "f.mp4" ? file : nullptr; }, limits);
  server.run();
  const std::string request = "GET /tok/f.mp4 HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n";
  const auto get = [&request](int fd, unsigned short port) {
    std::string answer;
    if (connectSocket(fd, port) && sendAll(fd, request)) answer = receiveAll(fd);
    ::close(fd);
    return answer;
  };
  // The player has played the file before: its session with the device is
  // open, and the request needs no new descriptor for the device. Twice: the
  // second read proves the session it found open, as the flooded one will
  // (UBSan's first check of that path's types needs a descriptor of its own
  // and, at the limit, reports a fault that is not there).
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(limitsStatusLine(get(::socket(AF_INET, SOCK_STREAM, 0), server.port())), "HTTP/1.1 200 OK");

  std::string answer;
  {
    LoweredDescriptorLimit descriptors;
    std::vector<int> flood(100);
    for (int& fd : flood) ASSERT_GE(fd = descriptors.highSocket(), 0);
    const int player = descriptors.highSocket();
    ASSERT_GE(player, 0);
    ASSERT_TRUE(descriptors.lower(16));
    for (const int fd : flood) ASSERT_TRUE(connectSocket(fd, server.port()));
    ASSERT_TRUE(connectSocket(player, server.port()));
    ASSERT_TRUE(sendAll(player, request));
    answer = receiveAll(player);
  }
  EXPECT_EQ(limitsStatusLine(answer), "HTTP/1.1 200 OK");
  const std::size_t bodyAt = answer.find("\r\n\r\n");
  EXPECT_TRUE(bodyAt != std::string::npos && answer.substr(bodyAt + 4) == content);
  EXPECT_GT(server.acceptFailures(), 0u) << "the flood never reached the descriptor limit";
  server.stop();
  closer.closeAll();
  EXPECT_LT(waitUntil([&closer] { return closer.sessionsOpen() == 0; }, 10000), 10000);
}

// Blocks until the server has closed or reset fd, without reading what it
// sent (the player stays stalled until then); false when that did not happen
// within the limit.
bool waitForServerClose(int fd, int limitMs) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, limitMs) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Counts the server's reports of a writer whose player took nothing for
// stalledWriter, as they come. The count outlives this object: the server's
// thread may report until the server itself is gone.
class StallCount {
 public:
  explicit StallCount(http::server::server& server) : state_(std::make_shared<State>()) {
    server.onWriterStalled([state = state_] {
      std::lock_guard<std::mutex> lock(state->mutex);
      ++state->count;
      state->changed.notify_all();
    });
  }
  std::size_t now() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->count;
  }
  // Whether the count reached n within a minute.
  bool reaches(std::size_t n) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state_->count >= n; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t count = 0;
  };
  std::shared_ptr<State> state_;
};

// Reads what is left of a reply on fd to its end; the body, or "<no head
// end>".
std::string restOfReply(int fd) {
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string received;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
  return bodyOf(received);
}

// Players that ask for a long file and then take no byte (paused): while a
// place is free each keeps its connection, far beyond the send time-out, and
// plays on to the end when it reads again. Once every place is taken, a new
// request takes the place of the one paused longest (reset), the other keeps
// its own.
TEST_F(StreamingLimitsTest, APausedPlayerKeepsItsConnectionUntilItsPlaceIsNeeded) {
  const std::string content = patternBytes(longerThanTheSocketsHold(), 26);
  putFile("stall.mp4", content);
  http::server::server_limits limits;
  limits.maxReaders = 2;
  limits.stalledWriter = std::chrono::milliseconds(200);
  limits.sendTimeout = std::chrono::milliseconds(400);
  OwnServer own(smbUrl("stall.mp4"), limits);
  StallCount stalls(own.server());
  own.server().run();

  const int first = own.stalledPlayer();
  ASSERT_GE(first, 0);
  ASSERT_TRUE(stalls.reaches(1)) << "the player's reply never stalled";
  // Paused for ten send time-outs: nobody else wants the place.
  EXPECT_FALSE(waitForServerClose(first, 10 * 400)) << "a paused player was cut off while places were free";
  const int second = own.stalledPlayer();
  ASSERT_GE(second, 0);
  ASSERT_TRUE(stalls.reaches(2));

  const std::string answer = own.rangeOf(100000);
  EXPECT_EQ(limitsStatusLine(answer), "HTTP/1.1 206 Partial Content");
  EXPECT_TRUE(bodyOf(answer) == content.substr(0, 100000));
  EXPECT_TRUE(waitForServerClose(first, 60000)) << "the player paused longest kept its place";
  EXPECT_FALSE(waitForServerClose(second, 0)) << "the player paused later lost its place too";
  ::close(first);
  EXPECT_TRUE(restOfReply(second) == content) << "the paused player did not play on to the end";
}

// curl as the player, writing into a pipe the test stops reading (a paused
// player): paused for ten send time-outs, it gets the whole file once read
// again, where the server used to reset it after the time-out.
TEST_F(StreamingLimitsTest, CurlPausedBeyondTheSendTimeoutGetsTheWholeFile) {
  const std::string content = patternBytes(longerThanTheSocketsHold(), 29);
  putFile("curl.mp4", content);
  http::server::server_limits limits;
  limits.stalledWriter = std::chrono::milliseconds(200);
  limits.sendTimeout = std::chrono::milliseconds(400);
  OwnServer own(smbUrl("curl.mp4"), limits);
  StallCount stalls(own.server());
  own.server().run();

  const std::string fifo = workPath("player");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  halvio::test::ChildProcess curl(
      {"curl", "-sS", "-o", fifo, "http://127.0.0.1:" + std::to_string(own.port()) + "/tok/f.mp4"},
      workPath("curl.out"));
  const int pipe = ::open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(pipe, 0);
  std::string body;
  char buffer[65536];
  const auto readUpTo = [&](std::size_t total) {
    for (ssize_t n; body.size() < total && (n = ::read(pipe, buffer, sizeof buffer)) > 0;)
      body.append(buffer, static_cast<std::size_t>(n));
  };
  // Counted before the first read: a stall that comes as soon as the
  // reading stops is counted before the test could look (a loaded machine).
  const std::size_t before = stalls.now();
  readUpTo(1 << 20);
  // The pause: nothing read until the server's writes have stalled, and ten
  // send time-outs more.
  ASSERT_TRUE(stalls.reaches(before + 1)) << "the paused player's reply never stalled";
  std::this_thread::sleep_for(10 * limits.sendTimeout);
  readUpTo(std::string::npos);
  ::close(pipe);
  ASSERT_TRUE(curl.waitFor(std::chrono::seconds(60)));
  EXPECT_TRUE(WIFEXITED(curl.status()) && WEXITSTATUS(curl.status()) == 0) << halvio::test::readFile(workPath("curl.out"));
  EXPECT_EQ(body.size(), content.size());
  EXPECT_TRUE(body == content);
}

// With every place held by a player that has taken nothing for a while, a new
// request takes the place of the one stalled longest, at once: it is served
// while the others still stall, and the one that gave up its place is reset.
TEST_F(StreamingLimitsTest, AStalledPlayerGivesItsPlaceToANewRequest) {
  const std::string content = patternBytes(longerThanTheSocketsHold(), 27);
  putFile("paused.mp4", content);
  http::server::server_limits limits;
  limits.maxReaders = 1;
  limits.stalledWriter = std::chrono::milliseconds(200);
  limits.sendTimeout = std::chrono::minutes(10);  // the time-out frees nothing within the test
  OwnServer own(smbUrl("paused.mp4"), limits);
  std::promise<void> stalledSeen;
  std::atomic<bool> told{false};
  own.server().onWriterStalled([&] {
    if (!told.exchange(true)) stalledSeen.set_value();
  });
  own.server().run();

  const int paused = own.stalledPlayer();
  ASSERT_GE(paused, 0);
  ASSERT_EQ(stalledSeen.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the player's reply never stalled";
  const std::string answer = own.rangeOf(100000);
  EXPECT_EQ(limitsStatusLine(answer), "HTTP/1.1 206 Partial Content");
  EXPECT_TRUE(bodyOf(answer) == content.substr(0, 100000));
  EXPECT_TRUE(waitForServerClose(paused, 60000)) << "the stalled player kept its place";
  ::close(paused);
}

// Heads that show the token and then stop, more of them than the server keeps
// connections: a player whose request arrives whole is still served at once
// (the oldest head still being read makes room), not after the head time-out.
TEST_F(StreamingLimitsTest, HalfSentHeadsWithTheTokenNeverKeepAWholeRequestOut) {
  const std::string content = patternBytes(200000, 28);
  putFile("heads.mp4", content);
  http::server::server_limits limits;
  limits.headTimeout = std::chrono::minutes(10);  // only room-making can let the player in
  OwnServer own(smbUrl("heads.mp4"), limits);
  own.server().run();
  for (std::size_t i = 0; i < limits.maxConnections + 36; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockets_.push_back(fd);
    ASSERT_TRUE(connectSocket(fd, own.port())) << i;
    ASSERT_TRUE(sendAll(fd, "GET /tok/f.mp4 HTTP/1.1\r\nHost: 127.0.0.1")) << i;
  }
  const std::string answer = own.rangeOf(100000);
  EXPECT_EQ(limitsStatusLine(answer), "HTTP/1.1 206 Partial Content");
  EXPECT_TRUE(bodyOf(answer) == content.substr(0, 100000));
  EXPECT_LE(own.server().connections(), limits.maxConnections);
}

}  // namespace
