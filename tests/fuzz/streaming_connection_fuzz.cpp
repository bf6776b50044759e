// libFuzzer target: the streaming server's whole connection, over a real TCP
// connection on 127.0.0.1 to a server of its own (token "t0k", any free port),
// whose one file "/t0k/1/f.mp4" is scripted from the input instead of read
// from a device.
//
// Input: 5 bytes of set-up, then the bytes the player sends.
//   [0..1]  the file's size, big-endian, times 5 (up to 327675 bytes)
//   [2]     the file's behaviour, its low 2 bits: 0 readable; 1 missing;
//           2 cannot be opened; 3 reads fail past byte [3] * 4096
//   [4]     the chunk each read hands over: 1 + [4] * 512 bytes
//   [5...]  the player's bytes, sent in pieces cut at each "\xff\xfe"; then
//           the player shuts its sending side down and reads to the end.
// Properties: every exchange ends (no hang); a reply is a status line,
// headers and a body no longer than its Content-Length, whose bytes are the
// file's at the range announced; a body is short only when the script made a
// read fail (or empty for HEAD); afterwards the server holds no connection
// and no reader.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/support/fuzz_target.h"
#include "media/streaming/reply.h"
#include "media/streaming/server.h"

using namespace http::server;

namespace {

struct script {
  std::string content;
  int behaviour = 0;
  uint64_t failAt = 0;
  std::size_t chunk = 1;
};

std::mutex scriptMutex;
std::shared_ptr<const script> currentScript;

class scripted_source : public stream_source {
 public:
  explicit scripted_source(std::shared_ptr<const script> s) : script_(std::move(s)) {}
  uint64_t size() const override { return script_->content.size(); }
  uint64_t read(uint64_t offset, uint64_t length, chunk_queue& queue) override {
    uint64_t done = 0;
    while (done < length && queue.room() > 0) {
      const uint64_t at = offset + done;
      if (at >= script_->content.size()) break;
      const uint64_t n = std::min<uint64_t>({script_->chunk, length - done, script_->content.size() - at});
      if (script_->behaviour == 3 && at + n > script_->failAt) throw std::runtime_error("scripted read failure");
      std::vector<uint8_t> chunk = queue.spare();
      chunk.assign(script_->content.begin() + static_cast<std::ptrdiff_t>(at),
                   script_->content.begin() + static_cast<std::ptrdiff_t>(at + n));
      queue.put(std::move(chunk));
      done += n;
    }
    return done;
  }

 private:
  std::shared_ptr<const script> script_;
};

class scripted_file : public stream_file {
 public:
  std::unique_ptr<stream_source> open() override {
    std::shared_ptr<const script> s;
    {
      std::lock_guard<std::mutex> lock(scriptMutex);
      s = currentScript;
    }
    if (s->behaviour == 1) throw file_not_found();
    if (s->behaviour == 2) throw std::runtime_error("scripted open failure");
    return std::make_unique<scripted_source>(s);
  }
};

server& theServer() {
  static const stream_file_ptr file = std::make_shared<scripted_file>();
  static server* s = [] {
    server_limits limits;
    limits.headTimeout = std::chrono::milliseconds(3000);
    limits.lingerTimeout = std::chrono::milliseconds(1000);
    auto* made = new server("127.0.0.1", "0", "t0k",
                            [](const std::string& path) { return path == "1/f.mp4" ? file : nullptr; }, limits);
    made->run();
    return made;
  }();
  return *s;
}

std::vector<std::string> pieces(const uint8_t* data, std::size_t size) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (i + 1 < size && data[i] == 0xFF && data[i + 1] == 0xFE) {
      out.emplace_back();
      ++i;
    } else {
      out.back().push_back(static_cast<char>(data[i]));
    }
  }
  return out;
}

// Sends the pieces, shuts the sending side, reads to the end; false when the
// server neither answered in full nor closed within the limit.
bool exchange(unsigned short port, const std::vector<std::string>& parts, std::string& answer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  HALVIO_FUZZ_CHECK(fd >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  HALVIO_FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
  for (const std::string& part : parts) {
    // The server may answer (and close) before everything was sent.
    if (!part.empty() && ::send(fd, part.data(), part.size(), MSG_NOSIGNAL) < 0) break;
  }
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool ended = false;
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ended = true;
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ended;
}

uint64_t number(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

std::string headerOf(const std::string& head, const std::string& name) {
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return std::string();
  const std::size_t begin = at + name.size() + 4;
  return head.substr(begin, head.find("\r\n", begin) - begin);
}

void checkReply(const script& s, const std::string& sent, const std::string& answer) {
  if (answer.empty()) return;  // closed unanswered: an incomplete head
  const std::size_t headEnd = answer.find("\r\n\r\n");
  HALVIO_FUZZ_CHECK(headEnd != std::string::npos);
  const std::string head = answer.substr(0, headEnd + 2);
  const std::string body = answer.substr(headEnd + 4);
  // One version on every reply, and every reply says the server closes.
  HALVIO_FUZZ_CHECK(head.compare(0, 9, "HTTP/1.1 ") == 0);
  HALVIO_FUZZ_CHECK(headerOf(head, "Connection") == "close");
  const int status = std::atoi(head.c_str() + 9);
  const std::string lengthText = headerOf(head, "Content-Length");
  HALVIO_FUZZ_CHECK(!lengthText.empty());
  const uint64_t length = number(lengthText);
  HALVIO_FUZZ_CHECK(body.size() <= length);
  const bool head_request = sent.compare(0, 5, "HEAD ") == 0;
  if (status != 200 && status != 206) {
    HALVIO_FUZZ_CHECK(status >= 400);
    if (!head_request) HALVIO_FUZZ_CHECK(body == reply::stockContent(status));
    return;
  }
  HALVIO_FUZZ_CHECK(s.behaviour == 0 || s.behaviour == 3);
  uint64_t first = 0;
  if (status == 206) {
    const std::string range = headerOf(head, "Content-Range");
    HALVIO_FUZZ_CHECK(range.compare(0, 6, "bytes ") == 0);
    first = number(range.substr(6));
    const uint64_t last = number(range.substr(range.find('-') + 1));
    HALVIO_FUZZ_CHECK(number(range.substr(range.find('/') + 1)) == s.content.size());
    HALVIO_FUZZ_CHECK(first <= last && last < s.content.size() && last - first + 1 == length);
  } else {
    HALVIO_FUZZ_CHECK(length == s.content.size());
  }
  HALVIO_FUZZ_CHECK(body == s.content.substr(static_cast<std::size_t>(first), body.size()));
  if (head_request) {
    HALVIO_FUZZ_CHECK(body.empty());
  } else if (s.behaviour != 3) {
    HALVIO_FUZZ_CHECK(body.size() == length);
  }
}

// The server has let go of the connection and its reader.
void checkServerIdle(const server& srv) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (srv.connections() != 0 || srv.readers() != 0) {
    HALVIO_FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  auto s = std::make_shared<script>();
  const std::size_t fileSize = ((std::size_t(data[0]) << 8) | data[1]) * 5;
  s->content.resize(fileSize);
  for (std::size_t i = 0; i < fileSize; ++i) s->content[i] = static_cast<char>((i * 131 + (i >> 8)) & 0xFF);
  s->behaviour = data[2] & 3;
  s->failAt = uint64_t(data[3]) * 4096;
  s->chunk = 1 + std::size_t(data[4]) * 512;
  {
    std::lock_guard<std::mutex> lock(scriptMutex);
    currentScript = s;
  }
  server& srv = theServer();
  const std::vector<std::string> parts = pieces(data + 5, size - 5);
  std::string sent;
  for (const std::string& part : parts) sent += part;
  std::string answer;
  HALVIO_FUZZ_CHECK(exchange(srv.port(), parts, answer));
  checkReply(*s, sent, answer);
  checkServerIdle(srv);
  return 0;
}
