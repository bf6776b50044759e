#pragma once

// The media-server client, written once over an HTTP transport: the OS-socket
// variant (UPnP::ContentDirectoryClient) and the tunnel variant share this
// code and differ only in the Transport they are made with:
//
//   struct Transport {
//     using Client = ...;     // http::client-like: Client(method, HttpOptions),
//                             // headers, body, request(url), response
//     using Error = ...;      // the HTTP error of that client's namespace
//     class Discovery;        // the SSDP search state made at construction
//   };
//
// Include media/content_directory_client.h, not this file.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/http_options.h"
#include "media/upnp_object.h"

namespace UPnP {

// The device's control address as the core keeps it: the full URL (address,
// ":8200", "/ctl/ContentDir", no scheme), the host part and the path. Only
// url is used by the client.
struct ControlUrl {
  std::string url;
  std::string host;
  std::string path;
};

// What a check of a control URL found (checkControl):
// - ControlPoint: the server answered 400, as a SOAP control point answers a
//   request without a SOAP action;
// - NoControlPoint: nothing there is a media server: nothing listens
//   (refused), the connection was reset or closed before a reply, the reply is
//   not HTTP, or its status is another one (cause says which);
// - NotAnswering: the server did not answer as a whole: silent, or sending a
//   little at a time, past the exchange limit, or its host cannot be reached
//   any more; or the check was stopped (halvio::abortExchanges). cause names
//   the server and what happened ("the media server at 127.0.0.2:8200 did
//   not answer within 5 s").
struct ControlCheck {
  enum Outcome { ControlPoint, NoControlPoint, NotAnswering };
  Outcome outcome = NoControlPoint;
  std::string cause;
};

namespace detail {

// Thread safety: every operation may run on any thread at the same time as
// the others; each request uses its own HTTP client and XML documents, and the
// stored address is guarded by the client's mutex.
template <class Transport>
class BasicContentDirectoryClient {
 public:
  // Caps on reply bodies: a Browse reply (every child of a folder at once)
  // and a downloaded resource (thumbnails, in practice).
  static constexpr std::size_t kMaxBrowseReplyBytes = 32u * 1024 * 1024;
  static constexpr std::size_t kMaxResourceBytes = 64u * 1024 * 1024;
  // The limit of each exchange as a whole when none is set: the HTTP
  // client's own limit of one step.
  static constexpr std::chrono::milliseconds kDefaultExchangeLimit{15000};
  using Clock = std::chrono::steady_clock;

  // address: the device's address, used as the host of downloaded resources;
  // null gives an empty address. Sends nothing. Throws
  // boost::system::system_error "open" when the discovery socket cannot be
  // opened.
  explicit BasicContentDirectoryClient(const char* address);
  explicit BasicContentDirectoryClient(const std::string& address)
      : BasicContentDirectoryClient(address.c_str()) {}
  ~BasicContentDirectoryClient();
  BasicContentDirectoryClient(const BasicContentDirectoryClient&) = delete;
  BasicContentDirectoryClient& operator=(const BasicContentDirectoryClient&) = delete;

  // Sends an HTTP POST without a body to url (no scheme means plain http) and
  // reads only the status: true exactly when it is 400, the answer of a SOAP
  // control point to a request without a SOAP action. Any other status and
  // every failure (no connection, no HTTP reply, no whole head within the
  // exchange limit) give false. Never throws.
  bool checkControlUrl(const std::string& url);
  bool checkControlUrl(const ControlUrl& url);
  // The same POST, telling a server that is not there (or is no media server)
  // from one that did not answer within the exchange limit. Never throws.
  ControlCheck checkControl(const std::string& url);

  // The deadline of every exchange (connect, request and the whole reply)
  // of the operations below, counted from its start: a server that is
  // silent, or that sends a little at a time (a byte a second), fails it
  // then; no wait of it is longer. A stop (halvio::abortExchanges) ends an
  // exchange within a moment whatever the limit. Any thread.
  void setExchangeLimit(std::chrono::milliseconds limit) { m_limit.store(limit); }
  std::chrono::milliseconds exchangeLimit() const { return m_limit.load(); }

  // Replaces the stored address (the device's current address).
  void setControlUrl(const std::string& address);
  std::string address() const;

  // Browses object at the control URL. With children: when object is
  // incomplete its metadata is read into it first, then one new Container per
  // "container" and one new Item per "item" of the reply are appended, in
  // document order. Without: object is updated from its own metadata (the last
  // element of the reply wins). requestedCount 0 asks for every child.
  // A status other than 200 throws Transport::Error with the reason phrase;
  // a reply without a DIDL-Lite Result, or one that is not XML, gives no
  // objects and a log line. A failed exchange names the server and its
  // address ("the media server at H:P did not answer within 5 s", "... closed
  // the connection before its reply was whole", "... sent a reply larger
  // than 32 MiB", "...: connect: Connection refused"); a stop
  // (halvio::abortExchanges) leaves as std::system_error operation_canceled. Only boost/std system errors and
  // runtime errors leave it (anything else becomes a std::runtime_error).
  // Each exchange ends by the exchange limit, and by end when that comes
  // first (a caller's budget for several browses): once end has passed,
  // the browse fails as a server that did not answer, sending nothing.
  void browse(const std::string& controlUrl, Item& object, ItemList* children,
              std::uint64_t startingIndex = 0, std::uint64_t requestedCount = 0,
              Clock::time_point end = Clock::time_point::max());

  // Fetches a resource of a parsed object with its host replaced by the stored
  // address (port, path and query kept). Status 200: bytes receives the body.
  // Otherwise throws Transport::Error with the reason phrase. Only http URLs
  // are accepted (std::runtime_error otherwise). Errors and the exchange's
  // limit as for browse. A body over maxBytes is refused: at the head when
  // its length says so, else once that many bytes came.
  void download(const std::string& resourceUrl, std::vector<char>& bytes,
                std::size_t maxBytes = kMaxResourceBytes);

  // The SSDP search message prepared at construction. It is never sent: the
  // control address always comes from the device's address.
  const std::string& discoveryRequest() const;

 private:
  void browseOnce(const std::string& controlUrl, Item& object, ItemList* children,
                  std::uint64_t startingIndex, std::uint64_t requestedCount, Clock::time_point end);
  // The HTTP options of one exchange that must be over by end.
  halvio::HttpOptions optionsUntil(Clock::time_point end) const;
  void downloadOnce(const std::string& resourceUrl, std::vector<char>& bytes, std::size_t maxBytes);

  std::atomic<std::chrono::milliseconds> m_limit{kDefaultExchangeLimit};
  mutable std::mutex m_mutex;  // guards m_address
  std::string m_address;
  std::unique_ptr<typename Transport::Discovery> m_discovery;
};

}  // namespace detail
}  // namespace UPnP
