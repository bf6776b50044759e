/*
 * Plays a scripted HTTP/1.1 server over plain TCP or TLS, and offers builders for reply text and
 * readers for form bodies. The accept thread starts one worker per connection; the worker reads a
 * single request, logs it, calls the handler and plays back the reply it returns. mutex_ guards
 * the log, the connection count, the open descriptors and the stop flag. Stopping goes through a
 * pipe whose one byte is written by the destructor and not read, so it stays readable and wakes
 * every thread that polls it.
 */
#include "doubles/cloud/scripted_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace halvio::test {

std::string HttpRequestRecord::header(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  return std::string();
}

// Tells a header that is absent from one sent with an empty value; header() returns an empty
// string for both.
bool HttpRequestRecord::hasHeader(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
  return false;
}

namespace {

// Each line ends in CRLF, but the blank line that closes the head is left to the caller.
std::string headerLines(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out;
  for (const auto& h : headers) out += h.first + ": " + h.second + "\r\n";
  return out;
}

std::string trim(const std::string& text) {
  std::size_t first = text.find_first_not_of(" \t\r");
  std::size_t last = text.find_last_not_of(" \t\r");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// The double's own reading of a request head.
bool parseHead(const std::string& head, HttpRequestRecord& record) {
  std::size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  // Splitting at the first and last blank keeps blanks inside the target: "GET /a b HTTP/1.1"
  // gives target "/a b". With fewer than two blanks the head is refused.
  std::size_t a = requestLine.find(' '), b = requestLine.rfind(' ');
  if (a == std::string::npos || b == a) return false;
  record.method = requestLine.substr(0, a);
  record.target = requestLine.substr(a + 1, b - a - 1);
  record.version = requestLine.substr(b + 1);
  std::size_t at = lineEnd + 2;
  while (at < head.size()) {
    // The caller cuts the head off before its blank line, so the last header has no CRLF and runs
    // to the end of the text.
    std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    at = end + 2;
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) record.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  return true;
}

}  // namespace

std::string httpReply(int status, const std::string& reason, const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + headerLines(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The reason is "OK" whatever the status. chunkSize must be above zero, because the loop advances
// by it. A 10-byte body with chunkSize 4 goes out as chunks of 4, 4 and 2 bytes; an empty body
// gives only the closing zero chunk.
std::string chunkedReply(int status, const std::string& body, std::size_t chunkSize,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " OK\r\n" + headerLines(headers) +
                    "Transfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += chunkSize) {
    std::string chunk = body.substr(at, chunkSize);
    // Chunk sizes are hexadecimal on the wire: 26 bytes are announced as "1a".
    std::snprintf(size, sizeof size, "%zx", chunk.size());
    out += std::string(size) + "\r\n" + chunk + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The body has no stated length, so the client finds its end only when serve() closes the
// connection.
std::string closeDelimitedReply(int status, const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& headers) {
  return "HTTP/1.1 " + std::to_string(status) + " OK\r\n" + headerLines(headers) + "Connection: close\r\n\r\n" +
         body;
}

std::string unframedReply(int status, const std::string& reason, const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + headerLines(headers) + "\r\n" + body;
}

// Decodes in one pass and does not look at its output again, so "a%2Bb+c" gives "a+b c" and
// "%2541" gives "%41". A percent sign without two hex digits after it is copied as it stands.
std::string formDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The first matching field wins, and name is compared with the undecoded key. Values are decoded
// after the split at '&', so "b=x%26y" yields "x&y" instead of breaking in two. A missing field
// and one without a value both give an empty string.
std::string formField(const std::string& body, const std::string& name) {
  std::size_t at = 0;
  while (at <= body.size()) {
    std::size_t end = body.find('&', at);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(at, end - at);
    std::size_t equals = pair.find('=');
    if (pair.substr(0, equals) == name) return equals == std::string::npos ? "" : formDecode(pair.substr(equals + 1));
    at = end + 1;
  }
  return std::string();
}

// Owns the OpenSSL context. A non-null tls_ is also what makes serve() start with a handshake.
struct ScriptedHttpServer::Tls {
  SSL_CTX* context = nullptr;
  ~Tls() { SSL_CTX_free(context); }
};

ScriptedHttpServer::ScriptedHttpServer(const Options& options, Handler handler)
    : options_(options), handler_(std::move(handler)) {
  if (!options_.certFile.empty()) {
    tls_.reset(new Tls);
    tls_->context = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(tls_->context, options_.certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_->context, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("double: cannot load certificate");
  }
  // Polled beside the sockets, so that a stop can interrupt waits that have no timeout.
  if (pipe(wakeFds_) != 0) throw std::runtime_error("double: pipe");
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options_.port);
  inet_pton(AF_INET, options_.address.c_str(), &address.sin_addr);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd_, options_.backlog) != 0) {
    // errno is saved first because the close calls may change it. The descriptors are closed by
    // hand since the destructor does not run when a constructor throws.
    int error = errno;
    ::close(listenFd_);
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
    throw std::runtime_error("double: cannot listen on " + options_.address + ":" + std::to_string(options_.port) +
                             ": " + strerror(error));
  }
  // With port 0 the system picks the port, so the real number is read back from the socket.
  socklen_t length = sizeof address;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, when the socket, port and TLS context that the threads use are ready.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Ends reads and writes that workers are blocked in; the pipe only reaches those waiting in
    // poll.
    for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
  }
  if (write(wakeFds_[1], "x", 1) < 0) {
  }
  // The accept thread goes first, so that workers_ can no longer change while it is walked. The
  // joins run without mutex_, which each worker still needs to remove its descriptor, and the
  // shared descriptors are closed only after all threads have ended.
  acceptThread_.join();
  for (Worker& worker : workers_) worker.thread.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

std::vector<HttpRequestRecord> ScriptedHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Leaves the connection count as it is.
void ScriptedHttpServer::clearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

int ScriptedHttpServer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

// Called by the accept thread with mutex_ held; workers_ is touched by that
// thread and by the destructor after it has joined the accept thread.
void ScriptedHttpServer::reapFinishedWorkers() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    // done is set after serve() has returned, so the worker no longer needs mutex_ and joining it
    // under the lock cannot deadlock.
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ScriptedHttpServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // A connection accepted after the destructor walked openFds_ would miss its shutdown, so it is
    // dropped here.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    openFds_.push_back(fd);
    reapFinishedWorkers();
    // Shared by the thread and its Worker entry, so the flag stays put when the vector moves its
    // entries.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, done] {
                          serve(fd);
                          done->store(true);
                        }),
                        done});
  }
}

void ScriptedHttpServer::serve(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_->context);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      ssl = nullptr;
      goto done;
    }
  }
  {
    // The enclosing braces let the earlier goto reach done without jumping over these
    // initialisations, which C++ forbids.
    auto readSome = [&](char* data, int size) -> int { return ssl ? SSL_read(ssl, data, size) : static_cast<int>(recv(fd, data, size, 0)); };
    auto writeAll = [&](const std::string& bytes) {
      std::size_t at = 0;
      while (at < bytes.size()) {
        int n = ssl ? SSL_write(ssl, bytes.data() + at, static_cast<int>(bytes.size() - at))
                    : static_cast<int>(send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL));
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
      }
      return true;
    };
    std::string data;
    char buffer[4096];
    std::size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      int n = readSome(buffer, sizeof buffer);
      // Gives up when the peer closes or fails, or when more than 1 MiB has arrived without the
      // end of a head.
      if (n <= 0 || data.size() > (1 << 20)) goto done;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    HttpRequestRecord record;
    if (!parseHead(data.substr(0, headEnd), record)) goto done;
    std::size_t length = record.hasHeader("Content-Length") ? std::stoul(record.header("Content-Length")) : 0;
    // Part of the body may have come with the head. A head of 40 bytes and a Content-Length of 5
    // need 40 + 4 + 5 = 49 bytes. If the peer closes early, the shorter body is still logged and
    // answered.
    while (data.size() < headEnd + 4 + length) {
      int n = readSome(buffer, sizeof buffer);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    record.body = data.substr(headEnd + 4, length);
    record.raw = data;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(record);
    }
    // Runs without mutex_, so a handler may call requests(), which already holds this request.
    // Handlers of different connections can run at the same time and must guard their own shared
    // state.
    ScriptedReply reply = handler_(record);
    if (reply.silent || reply.delay.count() > 0) {
      pollfd wake{wakeFds_[0], POLLIN, 0};
      int waited = poll(&wake, 1, reply.silent ? -1 : static_cast<int>(reply.delay.count()));
      // Zero means that the delay ran out; anything else ends the connection without a reply.
      if (waited != 0) goto done;  // stopping
    }
    if (!writeAll(reply.bytes)) goto done;
    {
      // The trickle: one byte at a time, until the bytes are out, the
      // client went or the server stops; then, when asked, the connection
      // is held until the server stops.
      pollfd wake{wakeFds_[0], POLLIN, 0};
      for (char byte : reply.trickled) {
        // The wait comes before each byte, the first included: three bytes at 1000 ms take about
        // three seconds.
        if (poll(&wake, 1, static_cast<int>(reply.trickleEvery.count())) != 0) goto done;
        if (!writeAll(std::string(1, byte))) goto done;
      }
      if (reply.holdOpen) {
        // Ends when the server stops, or when the client closes its side.
        pollfd both[2] = {{wakeFds_[0], POLLIN, 0}, {fd, POLLIN, 0}};
        while (poll(both, 2, -1) > 0 && !(both[0].revents & POLLIN)) {
          if (both[1].revents & (POLLHUP | POLLERR)) goto done;
          if (both[1].revents & POLLIN) {
            // Input is read and dropped, or poll would return at once again and again; a result of
            // zero or less means the client has gone.
            const int n = readSome(buffer, sizeof buffer);
            if (n <= 0) goto done;
          }
        }
        goto done;
      }
    }
    // Reached only by a reply played to its end; the jumps to done skip the TLS closure notice.
    if (ssl) SSL_shutdown(ssl);
  }
done:
  if (ssl) SSL_free(ssl);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Removed before the close, so the destructor cannot shut down a descriptor number that has
    // since been reused.
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  }
  ::close(fd);
}

}  // namespace halvio::test
