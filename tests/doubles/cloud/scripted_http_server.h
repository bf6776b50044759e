#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace halvio::test {

// One request as the double read it, with its own small parser.
struct HttpRequestRecord {
  std::string method;
  std::string target;   // as sent on the request line
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
  std::string body;
  std::string raw;      // request line, header block and body as received

  // The value of the first header with this name (case-blind), empty if none.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

// What the double sends back for one request.
struct ScriptedReply {
  std::string bytes;                       // written as they stand (status line and all)
  std::chrono::milliseconds delay{0};      // before anything is written
  bool silent = false;                     // never answer; hold the connection until stop
  // After bytes: these, one byte every trickleEvery (a peer that keeps
  // sending a little); a stop ends the trickle.
  std::string trickled;
  std::chrono::milliseconds trickleEvery{1000};
  // After everything: keep the connection open (no close, no TLS closure)
  // until the server stops or the client closes.
  bool holdOpen = false;
};

// Builders of common replies: a Content-Length reply, a chunked one (the body
// in chunks of chunkSize), and one delimited by closing the connection.
std::string httpReply(int status, const std::string& reason, const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers = {});
std::string chunkedReply(int status, const std::string& body, std::size_t chunkSize,
                         const std::vector<std::pair<std::string, std::string>>& headers = {});
std::string closeDelimitedReply(int status, const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& headers = {});
// One with no framing at all: no Content-Length, no chunks, no "Connection:
// close" (its body runs until the close, RFC 9112 6.3).
std::string unframedReply(int status, const std::string& reason, const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers = {});

// A TCP server on one address and port that reads one HTTP request per
// connection, logs it, and writes the reply its handler makes, then closes.
// With certificate and key files it speaks TLS.
// Threads: one accept thread and one per connection; the log has its own lock.
class ScriptedHttpServer {
 public:
  using Handler = std::function<ScriptedReply(const HttpRequestRecord&)>;

  struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;              // 0: any free port
    std::string certFile;                // TLS when set
    std::string keyFile;
    int backlog = 16;
  };

  ScriptedHttpServer(const Options& options, Handler handler);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Requests received so far, in arrival order.
  std::vector<HttpRequestRecord> requests() const;
  void clearRequests();
  // Connections accepted so far (also those that sent nothing).
  int connections() const;

 private:
  void acceptLoop();
  void reapFinishedWorkers();
  void serve(int fd);
  struct Tls;

  Options options_;
  Handler handler_;
  std::unique_ptr<Tls> tls_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  int wakeFds_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<HttpRequestRecord> requests_;
  std::vector<int> openFds_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;  // finished ones are joined by the accept thread
  int connections_ = 0;
  bool stopping_ = false;
  std::thread acceptThread_;
};

// Percent-decodes a form value ('+' becomes a blank).
std::string formDecode(const std::string& text);
// The value of field name in an application/x-www-form-urlencoded body, decoded.
std::string formField(const std::string& body, const std::string& name);

}  // namespace halvio::test
