#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "doubles/support/loopback_server.h"

namespace halvio::test {

// One request as the HTTP/1.1 double received it, read with its own small
// parser: the head up to the blank line, then "Content-Length" bytes of body.
struct Http11Request {
  std::string raw;  // exactly the bytes received for this request
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// What the double does with one request.
struct Http11Reply {
  std::string bytes;           // written as they stand (status line and all)
  bool close = false;          // close the connection after writing
  bool hold = false;           // after writing, read nothing more: hold the connection until the client goes
  bool silent = false;         // write nothing and hold the connection
  bool endless_header = false; // after bytes, write header lines for ever (until the client goes)
};

// Reply texts, built here from the wire format: with "Content-Length", in
// chunks (each chunk as given, then the trailer lines), and delimited by the
// close ("Connection: close", no length; pair it with close = true).
std::string http11LengthReply(int status, const std::string& body,
                              const std::vector<std::string>& extra_headers = {});
std::string http11ChunkedReply(int status, const std::vector<std::string>& chunks,
                               const std::vector<std::string>& trailer = {},
                               const std::vector<std::string>& extra_headers = {});
std::string http11CloseReply(int status, const std::string& body);

// A plain HTTP/1.1 server on 127.0.0.1 (any free port) that keeps each
// connection open for further requests unless told otherwise, records every
// request in arrival order and answers with the handler's reply.
// Threads: an accept thread and one per connection; the record has its own
// lock. The destructor ends every connection and joins every thread.
class Http11Double {
 public:
  using Handler = std::function<Http11Reply(const Http11Request&)>;

  explicit Http11Double(Handler handler);
  Http11Double(const Http11Double&) = delete;
  Http11Double& operator=(const Http11Double&) = delete;

  std::uint16_t port() const { return server_.port(); }
  std::vector<Http11Request> requests() const;
  int connections() const;

 private:
  void serve(int fd);

  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<Http11Request> requests_;
  LoopbackServer server_;  // last: ends its threads before the rest goes
};

}  // namespace halvio::test
