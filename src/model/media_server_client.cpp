/*
 * Forwards media server requests to one of two ContentDirectory clients, chosen in the constructor
 * from the address text. Exactly one of the two pointers is set from then on, so each operation
 * tests m_client and otherwise uses m_tunnelClient unchecked. The exchange limit is a process-wide
 * atomic that the constructor copies into the new client.
 */
#include "model/media_server_client.h"

#include <atomic>

#include "media/content_directory_client.h"
#include "media/lwip_content_directory_client.h"

void MediaServerUrl::setPath(const std::string& p) {
  path = p;
  // url is a joined copy: changing host later leaves it stale until setPath runs again.
  url = host + path;
}

namespace {

std::atomic<std::chrono::milliseconds> g_exchangeLimit{
    UPnP::ContentDirectoryClient::kDefaultExchangeLimit};

}  // namespace

void MediaServerClient::setExchangeLimit(std::chrono::milliseconds limit) { g_exchangeLimit.store(limit); }

std::chrono::milliseconds MediaServerClient::exchangeLimit() { return g_exchangeLimit.load(); }

MediaServerClient::MediaServerClient(const std::string& address) : m_tunnel(isTunnelAddress(address)) {
  if (m_tunnel) {
    m_tunnelClient.reset(new UPnP::LWIPContentDirectoryClient(address));
    m_tunnelClient->setExchangeLimit(exchangeLimit());
  } else {
    m_client.reset(new UPnP::ContentDirectoryClient(address));
    m_client->setExchangeLimit(exchangeLimit());
  }
}

// Defined here, where both client types are complete, because unique_ptr cannot delete the types
// the header only forward-declares.
MediaServerClient::~MediaServerClient() = default;

bool MediaServerClient::isTunnelAddress(const std::string& address) {
  return address.compare(0, 2, "5.") == 0;
}

bool MediaServerClient::checkControlUrl(const MediaServerUrl& url) {
  return checkControl(url).outcome == UPnP::ControlCheck::ControlPoint;
}

UPnP::ControlCheck MediaServerClient::checkControl(const MediaServerUrl& url) {
  return m_client ? m_client->checkControl(url.url) : m_tunnelClient->checkControl(url.url);
}

void MediaServerClient::setControlUrl(const std::string& address) {
  if (m_client) {
    m_client->setControlUrl(address);
  } else {
    m_tunnelClient->setControlUrl(address);
  }
}

void MediaServerClient::download(const std::string& url, std::vector<char>& bytes, std::size_t maxBytes) {
  if (m_client) {
    m_client->download(url, bytes, maxBytes);
  } else {
    m_tunnelClient->download(url, bytes, maxBytes);
  }
}

void MediaServerClient::browse(const std::string& controlUrl, UPnP::Item& object, UPnP::ItemList* children,
                               std::uint64_t startingIndex, std::uint64_t requestedCount,
                               std::chrono::steady_clock::time_point end) {
  if (m_client) {
    m_client->browse(controlUrl, object, children, startingIndex, requestedCount, end);
  } else {
    m_tunnelClient->browse(controlUrl, object, children, startingIndex, requestedCount, end);
  }
}
