#pragma once
// Shared by the streaming server's tests: a real smbd whose share holds the
// files, the process-wide streaming server on 127.0.0.1:8787, and real clients
// (curl, a raw socket, smbstatus) run against them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media/streaming/streaming_server.h"
#include "peers/child_process.h"
#include "peers/smbd_server.h"
#include "peers/temp_dir.h"
#include "platform/url.h"
#include "support/netns.h"

namespace streaming_test {

using Clock = std::chrono::steady_clock;

// Deterministic bytes in which no 4 KiB block repeats at another offset: one
// MiB of xorshift output, repeated, with every 4 KiB block stamped with its
// own offset. Fast enough for files of tens of MiB even under sanitizers.
inline std::string patternBytes(std::size_t size, uint64_t seed) {
  constexpr std::size_t kBase = 1 << 20;
  std::string base(std::min(size, kBase) + 8, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i + 8 <= base.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&base[i], &x, 8);
  }
  std::string bytes(size, '\0');
  for (std::size_t at = 0; at < size; at += kBase) bytes.replace(at, std::min(kBase, size - at), base, 0, std::min(kBase, size - at));
  for (std::size_t at = 0; at + 8 <= size; at += 4096) {
    const uint64_t stamp = at ^ (seed << 48);
    std::memcpy(&bytes[at], &stamp, 8);
  }
  return bytes;
}

// A reply as curl saw it.
struct CurlReply {
  int exitCode = -1;
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string output;  // curl's own messages

  // A header's value, "" when absent.
  std::string header(const std::string& lowerName) const {
    const auto found = headers.find(lowerName);
    return found == headers.end() ? std::string() : found->second;
  }
};

// The status line of a raw response.
inline std::string statusLineOf(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// The body of a raw response (after the empty line), or "<no head end>".
inline std::string bodyOf(const std::string& response) {
  const std::size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "<no head end>" : response.substr(end + 4);
}

// The size of a file that a player reading slowly cannot have taken whole
// into the sockets' buffers: the largest receive buffer the kernel grows a
// connection to (tcp_rmem, 32 MiB on some machines) and the largest send
// buffer, with room to spare. Below it the server's reader may have read
// the whole file while the player is still near its start.
inline std::size_t longerThanTheSocketsHold() {
  const auto largest = [](const char* path) -> std::size_t {
    std::ifstream in(path);
    std::size_t least = 0, usual = 0, most = 0;
    return (in >> least >> usual >> most) ? most : std::size_t{4} << 20;
  };
  const std::size_t buffered = largest("/proc/sys/net/ipv4/tcp_rmem") + largest("/proc/sys/net/ipv4/tcp_wmem");
  return std::max<std::size_t>(std::size_t{24} << 20, buffered + (std::size_t{8} << 20));
}

// Polls `done` every 10 ms until it holds or `limitMs` passes; returns the
// milliseconds it took, or limitMs + 1 when it never held.
inline long long waitUntil(const std::function<bool()>& done, long long limitMs) {
  const auto start = Clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  while (!done()) {
    if (elapsed() > limitMs) return limitMs + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return elapsed();
}

inline uint64_t fileSize(const std::string& path) {
  boost::system::error_code ec;
  const auto size = boost::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

class StreamingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    smbd_ = std::make_unique<halvio::test::SmbdServer>();
    smbd_->start();
    work_ = std::make_unique<halvio::test::TempDir>("streamt");
  }

  void TearDown() override {
    if (!smbd_) return;
    // Leave no reader, no SMB session and no listening socket behind for the
    // next test of this process: stop() returns before the server has closed
    // its port.
    StreamingServer::instance().stop();
    EXPECT_LT(waitUntil(stoppedAndClosed, 10000), 10000) << "the streaming server did not stop";
  }

  // The server has closed its port and connections, its readers have ended
  // and its SMB sessions are closed.
  static bool stoppedAndClosed() {
    const StreamingServer& s = StreamingServer::instance();
    return !s.serving() && s.readersRunning() == 0 && s.sessionsOpen() == 0;
  }

  // Stops the server and waits until everything of it has ended.
  static bool stopAndWait() {
    StreamingServer::instance().stop();
    return waitUntil(stoppedAndClosed, 10000) <= 10000;
  }

  // The local path of a file of the share (relative path, '/'-separated).
  std::string sharePath(const std::string& relative) const { return smbd_->sharePath() + "/" + relative; }

  // Writes a file into the share (folders made as needed).
  void putFile(const std::string& relative, const std::string& content) {
    const std::string path = sharePath(relative);
    boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
    halvio::test::writeFile(path, content);
  }

  // The smb URL of a file of the share, credentials included.
  std::string smbUrl(const std::string& relative) const {
    return Url::compose("smb", smbd_->user(), smbd_->password(), smbd_->address(), "",
                        smbd_->shareName() + "/" + relative);
  }

  std::string streamableUrl(const std::string& relative) {
    return StreamingServer::instance().streamableUrl(smbUrl(relative));
  }

  std::string workPath(const std::string& name) const { return work_->path() + "/" + name; }

  // Runs curl (-sS) with the extra arguments; body, headers and status come back.
  CurlReply curl(const std::string& url, const std::vector<std::string>& extra = {},
                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const std::string bodyPath = workPath("body");
    const std::string headPath = workPath("head");
    ::unlink(bodyPath.c_str());
    ::unlink(headPath.c_str());
    std::vector<std::string> argv = {"curl", "-sS", "-o", bodyPath, "-D", headPath, "-w", "%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    const halvio::test::CommandResult result = halvio::test::runCommand(argv, {}, limit);
    CurlReply reply;
    reply.exitCode = result.exitCode;
    reply.output = result.output;
    // -w prints the code last on standard output; messages of -sS precede it.
    const std::size_t digits = result.output.size() >= 3 ? result.output.size() - 3 : 0;
    reply.status = std::atoi(result.output.substr(digits).c_str());
    reply.body = halvio::test::readFile(bodyPath);
    std::istringstream head(halvio::test::readFile(headPath));
    std::string line;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers[name] = line.substr(colon + 2);
    }
    return reply;
  }

  // A socket connected to 127.0.0.1:8787 (-1 on failure); receiveBuffer, when
  // not 0, is set before connecting.
  static int connectToServer(int receiveBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (!connectSocket(fd, 8787)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Connects a socket made already to 127.0.0.1:port, with time-outs of 20 s
  // for its sends and receives.
  static bool connectSocket(int fd, unsigned short port) {
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  static bool sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Everything the server sends on fd until it closes, resets or 20 s pass
  // without a byte.
  static std::string receiveAll(int fd) {
    std::string answer;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
  }

  // Whether the server has closed (or reset) fd, looked at without waiting.
  static bool closedByServer(int fd) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // Sends raw bytes to 127.0.0.1:8787 and returns everything the server sends
  // until it closes (at most 10 s).
  static std::string rawExchange(const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "socket failed";
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8787);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      std::size_t sent = 0;
      while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      char buffer[65536];
      for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
      }
    } else {
      answer = "connect failed";
    }
    ::close(fd);
    return answer;
  }

  // A player on a raw socket with a small receive buffer, read at the test's
  // pace: the server can then run ahead of it only by its queue and its own
  // send buffer.
  class SlowPlayer {
   public:
    explicit SlowPlayer(const std::string& request) {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      const int small = 64 * 1024;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      timeval timeout{10, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(8787);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        closed_ = true;
      }
    }
    ~SlowPlayer() { ::close(fd_); }
    SlowPlayer(const SlowPlayer&) = delete;
    SlowPlayer& operator=(const SlowPlayer&) = delete;

    // Reads until `total` bytes (head included) have arrived or the server
    // closed; false when it closed first.
    bool readUntil(std::size_t total) {
      char buffer[16384];
      while (received_.size() < total) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
          closed_ = true;
          return false;
        }
        received_.append(buffer, static_cast<std::size_t>(n));
      }
      return true;
    }
    void readToEnd() { readUntil(std::string::npos); }
    bool closed() const { return closed_; }
    // The body received so far (after the head's empty line).
    std::string body() const {
      const std::size_t end = received_.find("\r\n\r\n");
      return end == std::string::npos ? std::string() : received_.substr(end + 4);
    }

   private:
    int fd_ = -1;
    bool closed_ = false;
    std::string received_;
  };

  // The request path of a local URL ("/<token>/<key>/<name>").
  static std::string pathOf(const std::string& localUrl) {
    const std::string prefix = "http://127.0.0.1:8787";
    return localUrl.compare(0, prefix.size(), prefix) == 0 ? localUrl.substr(prefix.size()) : localUrl;
  }

  // smbstatus of the test smbd; "-L" lists the open (locked) files.
  std::string smbstatus(const std::string& option) const {
    return halvio::test::runCommand({"smbstatus", "-s", smbd_->configPath(), option}, {}, std::chrono::seconds(20))
        .output;
  }

  // Bytes the test smbd's processes have read so far (files and sockets):
  // how far readers have gone through the device's files.
  uint64_t smbdBytesRead() const {
    uint64_t total = 0;
    for (const pid_t pid : halvio::test::processesWithArgument(smbd_->configPath())) {
      std::ifstream io("/proc/" + std::to_string(pid) + "/io");
      std::string key;
      uint64_t value = 0;
      while (io >> key >> value) {
        if (key == "rchar:") total += value;
      }
    }
    return total;
  }

  bool noOpenFiles() const { return smbstatus("-L").find("No locked files") != std::string::npos; }

  // The test smbd's processes: its main process, its helpers and one per
  // client connection (session).
  std::vector<pid_t> smbdProcesses() const { return halvio::test::processesWithArgument(smbd_->configPath()); }

  std::unique_ptr<halvio::test::SmbdServer> smbd_;
  std::unique_ptr<halvio::test::TempDir> work_;
};

}  // namespace streaming_test
