#include "model/media_server_client.h"

#include <stdexcept>

#include "media/content_directory_client.h"

namespace {

[[noreturn]] void noTunnel() { throw std::runtime_error("Tunnel transport not available"); }

}  // namespace

void MediaServerUrl::setPath(const std::string& p) {
  path = p;
  url = host + path;
}

MediaServerClient::MediaServerClient(const std::string& address) : m_tunnel(isTunnelAddress(address)) {
  if (!m_tunnel) m_client.reset(new UPnP::ContentDirectoryClient(address));
}

MediaServerClient::~MediaServerClient() = default;

bool MediaServerClient::isTunnelAddress(const std::string& address) {
  return address.compare(0, 2, "5.") == 0;
}

bool MediaServerClient::checkControlUrl(const MediaServerUrl& url) {
  if (!m_client) return false;
  return m_client->checkControlUrl(UPnP::ControlUrl{url.url, url.host, url.path});
}

void MediaServerClient::setControlUrl(const std::string& address) {
  if (m_client) m_client->setControlUrl(address);
}

void MediaServerClient::download(const std::string& url, std::vector<char>& bytes) {
  if (!m_client) noTunnel();
  m_client->download(url, bytes);
}

void MediaServerClient::browse(const std::string& controlUrl, UPnP::Item& object, UPnP::ItemList* children,
                               std::uint64_t startingIndex, std::uint64_t requestedCount) {
  if (!m_client) noTunnel();
  m_client->browse(controlUrl, object, children, startingIndex, requestedCount);
}
