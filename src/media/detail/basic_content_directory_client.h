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

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
  // every failure (no connection, no HTTP reply) give false. Never throws.
  bool checkControlUrl(const std::string& url);
  bool checkControlUrl(const ControlUrl& url);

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
  // objects and a log line. Only boost/std system errors and runtime errors
  // leave it (anything else becomes a std::runtime_error).
  void browse(const std::string& controlUrl, Item& object, ItemList* children,
              std::uint64_t startingIndex = 0, std::uint64_t requestedCount = 0);

  // Fetches a resource of a parsed object with its host replaced by the stored
  // address (port, path and query kept). Status 200: bytes receives the body.
  // Otherwise throws Transport::Error with the reason phrase. Only http URLs
  // are accepted (std::runtime_error otherwise). Errors as for browse. A
  // body over maxBytes is refused (Transport::Error "Response too large"):
  // at the head when its length says so, else once that many bytes came.
  void download(const std::string& resourceUrl, std::vector<char>& bytes,
                std::size_t maxBytes = kMaxResourceBytes);

  // The SSDP search message prepared at construction. It is never sent: the
  // control address always comes from the device's address.
  const std::string& discoveryRequest() const;

 private:
  void browseOnce(const std::string& controlUrl, Item& object, ItemList* children,
                  std::uint64_t startingIndex, std::uint64_t requestedCount);
  void downloadOnce(const std::string& resourceUrl, std::vector<char>& bytes, std::size_t maxBytes);

  mutable std::mutex m_mutex;  // guards m_address
  std::string m_address;
  std::unique_ptr<typename Transport::Discovery> m_discovery;
};

}  // namespace detail
}  // namespace UPnP
