/*
 * Answers HTTP/1.1 requests with replies scripted by the test. For each connection serve() gathers
 * bytes until a head and its body are complete, records the request, calls the handler and acts on
 * the reply's flags. Bytes left over stay for the next turn, so pipelined requests are answered in
 * order. Connections run on their own threads and the handler is called without the lock, so a
 * handler must guard any state it shares.
 */
#include "doubles/http11/http11_double.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace halvio::test {
namespace {

// Limits what is gathered while the head is still incomplete; the body is not counted against it.
constexpr std::size_t kMaxHead = 1 << 20;

std::string reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

std::string statusLine(int status) { return "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n"; }

void parseHead(Http11Request& request, const std::string& head) {
  std::size_t pos = head.find("\r\n");
  const std::string first = head.substr(0, pos);
  const std::size_t a = first.find(' ');
  // A search starting at npos finds nothing, so a line without a blank leaves method and target
  // empty. In "GET /x HTTP/1.1" the blanks are at 3 and 6, which gives the two characters "/x".
  const std::size_t b = first.find(' ', a == std::string::npos ? a : a + 1);
  if (a != std::string::npos) {
    request.method = first.substr(0, a);
    request.target = first.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  }
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    const std::string line = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    const std::size_t colon = line.find(':');
    // This also skips the empty line that ends the head.
    if (colon == std::string::npos) continue;
    std::size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    request.headers.emplace_back(line.substr(0, colon), line.substr(v));
  }
}

std::size_t contentLength(const Http11Request& request) {
  for (const auto& [name, value] : request.headers) {
    // The first such header counts, in any letter case; text that is not a number gives 0, like a
    // missing header.
    if (::strcasecmp(name.c_str(), "Content-Length") == 0) return std::strtoul(value.c_str(), nullptr, 10);
  }
  return 0;
}

}  // namespace

std::string http11LengthReply(int status, const std::string& body, const std::vector<std::string>& extra_headers) {
  std::string reply = statusLine(status) + "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& header : extra_headers) reply += header + "\r\n";
  return reply + "\r\n" + body;
}

std::string http11ChunkedReply(int status, const std::vector<std::string>& chunks,
                               const std::vector<std::string>& trailer, const std::vector<std::string>& extra_headers) {
  std::string reply = statusLine(status) + "Transfer-Encoding: chunked\r\n";
  for (const auto& header : extra_headers) reply += header + "\r\n";
  reply += "\r\n";
  char size[32];
  for (const auto& chunk : chunks) {
    // The size is in hex, so 26 bytes are announced as "1a". An empty chunk would write size 0,
    // which a reader takes for the end of the body.
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    reply += size + chunk + "\r\n";
  }
  reply += "0\r\n";
  for (const auto& line : trailer) reply += line + "\r\n";
  return reply + "\r\n";
}

std::string http11CloseReply(int status, const std::string& body) {
  return statusLine(status) + "Connection: close\r\n\r\n" + body;
}

// handler_ is set before server_ is built, since a connection may call serve() as soon as the
// server exists.
Http11Double::Http11Double(Handler handler)
    : handler_(std::move(handler)), server_("HTTP double", [this](int fd) { serve(fd); }) {}

std::vector<Http11Request> Http11Double::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

int Http11Double::connections() const { return server_.accepted(); }

void Http11Double::serve(int fd) {
  std::string pending;
  char buffer[4096];
  auto readMore = [&]() {
    if (!server_.waitReadable(fd)) return false;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  bool open = true;
  while (open) {
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (pending.size() > kMaxHead || !readMore()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    Http11Request request;
    parseHead(request, pending.substr(0, end + 4));
    // If the blank line is found at 40 and the length is 5, the request takes 40 + 4 + 5 = 49
    // bytes.
    const std::size_t total = end + 4 + contentLength(request);
    while (pending.size() < total) {
      if (!readMore()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    request.raw = pending.substr(0, total);
    request.body = pending.substr(end + 4, total - end - 4);
    pending.erase(0, total);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the handler runs, so both the handler and an answered client find the
      // request in requests().
      requests_.push_back(request);
    }
    const Http11Reply reply = handler_(request);
    // The flags are tried in the order silent, endless_header, hold, close, and the first one set
    // decides.
    if (reply.silent) {
      // Reading goes on only to notice that the client has gone; what arrives is never parsed.
      while (readMore()) {
      }
      break;
    }
    if (!sendAll(fd, reply.bytes)) break;
    if (reply.endless_header) {
      const std::string line = "X-Filler: " + std::string(200, 'f') + "\r\n";
      // Bounded all the same: 256 MiB, far past any reader's limit.
      for (int i = 0; i < (1 << 20) && !server_.stopping() && sendAll(fd, line); ++i) {
      }
      break;
    }
    if (reply.hold) {
      while (readMore()) {
      }
      break;
    }
    if (reply.close) break;
  }
}

}  // namespace halvio::test
