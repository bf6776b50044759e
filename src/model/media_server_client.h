#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/detail/basic_content_directory_client.h"
#include "media/upnp_object.h"

namespace UPnP {
class ContentDirectoryClient;
class LWIPContentDirectoryClient;
}

// Where a device's media server takes its ContentDirectory requests: the
// device's address and ":8200" (host), "/ctl/ContentDir" (path), and the two
// together without a scheme (url).
struct MediaServerUrl {
  std::string url;
  std::string host;
  std::string path;

  explicit MediaServerUrl(const std::string& hostText) : host(hostText) {}
  // path := p, then url := host + path.
  void setPath(const std::string& p);
};

// A device's client of its media server, over the operating system's sockets
// for a local address or over the tunnel for an address beginning "5.". The
// kind is fixed when the client is made; the device makes a new client when
// the kind of its address changes. The tunnel kind is
// UPnP::LWIPContentDirectoryClient, over the tunnel's TCP/IP stack.
//
// Threads: every operation may run on any thread at the same time as the
// others (the ContentDirectory client guards its own state).
class MediaServerClient {
 public:
  // Sends nothing. May throw the system error of the client's discovery
  // socket.
  explicit MediaServerClient(const std::string& address);
  ~MediaServerClient();
  MediaServerClient(const MediaServerClient&) = delete;
  MediaServerClient& operator=(const MediaServerClient&) = delete;

  // The limit of each exchange with a media server as a whole (connect,
  // request and the whole reply), for the clients made from now on; also
  // the budget of one folder listing's pairing. 15 s unless set (halvio-core
  // sets its --timeout). Process-wide; any thread.
  static void setExchangeLimit(std::chrono::milliseconds limit);
  static std::chrono::milliseconds exchangeLimit();

  static bool isTunnelAddress(const std::string& address);
  bool viaTunnel() const { return m_tunnel; }

  // An HTTP POST without a body to the url: true exactly when the answer is
  // 400. Never throws.
  bool checkControlUrl(const MediaServerUrl& url);
  // The same, telling no media server from one that did not answer within
  // the exchange limit (UPnP::ControlCheck). Never throws.
  UPnP::ControlCheck checkControl(const MediaServerUrl& url);
  // The device's current address, used as the host of downloaded resources.
  void setControlUrl(const std::string& address);
  // HTTP GET of a resource URL; status 200 fills bytes, any other status throws
  // the HTTP client's error; socket errors pass through. A body over maxBytes
  // is refused at the head when its length says so, else once that many
  // bytes came (the HTTP client's error).
  void download(const std::string& url, std::vector<char>& bytes, std::size_t maxBytes);
  // Browse of object at the control URL: its children into children, or its
  // own metadata without a list. Errors as for download; every exchange also
  // ends by end (see UPnP::ContentDirectoryClient::browse).
  void browse(const std::string& controlUrl, UPnP::Item& object, UPnP::ItemList* children,
              std::uint64_t startingIndex, std::uint64_t requestedCount,
              std::chrono::steady_clock::time_point end = std::chrono::steady_clock::time_point::max());

 private:
  bool m_tunnel;
  std::unique_ptr<UPnP::ContentDirectoryClient> m_client;            // null for the tunnel
  std::unique_ptr<UPnP::LWIPContentDirectoryClient> m_tunnelClient;  // null for a local address
};
