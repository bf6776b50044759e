#pragma once

// A scripted stand-in for a device's media server, for what a real minidlna
// never sends: other statuses to the control check, broken Browse replies,
// objects with malformed attributes. It speaks plain HTTP/1.1 on a loopback
// port with its own small reader and writer (not the client's code): each
// connection carries one request, which is recorded, answered with the bytes
// the test's handler returns, and closed.
//
// Threads: one serving thread, started by the constructor and joined by the
// destructor; the handler runs on it. requests() may be read from any thread
// (one mutex guards the record).

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvio::test {

struct MediaRequest {
  std::string method;                                        // "POST", "GET"
  std::string target;                                        // "/ctl/ContentDir"
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;

  // The value of the first header of that name (compared without case); empty
  // when there is none.
  std::string header(const std::string& name) const;
};

class MediaServerDouble {
 public:
  // Returns the whole reply, status line to body, exactly as it is to be sent.
  using Handler = std::function<std::string(const MediaRequest&)>;

  // Listens on address:port (0 picks a free port). Throws std::runtime_error
  // when it cannot listen.
  explicit MediaServerDouble(Handler handler, const std::string& address = "127.0.0.1",
                             std::uint16_t port = 0);
  ~MediaServerDouble();
  MediaServerDouble(const MediaServerDouble&) = delete;
  MediaServerDouble& operator=(const MediaServerDouble&) = delete;

  std::uint16_t port() const { return m_port; }
  const std::string& address() const { return m_address; }
  // address:port/ctl/ContentDir, without a scheme.
  std::string controlUrl() const;
  // Every request answered so far, in arrival order.
  std::vector<MediaRequest> requests() const;

 private:
  void serve();
  void answer(int connection);

  Handler m_handler;
  std::string m_address;
  std::uint16_t m_port = 0;
  int m_listener = -1;
  std::atomic<bool> m_stopping{false};
  mutable std::mutex m_mutex;  // guards m_requests
  std::vector<MediaRequest> m_requests;
  std::thread m_thread;
};

// A reply with the given status, reason, Content-Type and body, with its
// Content-Length and "Connection: close".
std::string mediaReply(int status, const std::string& reason, const std::string& body = std::string(),
                       const std::string& contentType = "text/xml; charset=\"utf-8\"");

// A 200 Browse reply whose Result carries the DIDL-Lite document made of
// objects (the elements inside "DIDL-Lite"), escaped as text.
std::string browseReply(const std::string& objects);

// A 200 reply carrying an arbitrary SOAP envelope text.
std::string soapReply(const std::string& envelope);

}  // namespace halvio::test
