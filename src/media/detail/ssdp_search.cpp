/*
 * Builds the M-SEARCH text and holds an open UDP socket beside it; the constructor sets the
 * timer's expiry but starts no wait.
 */
#include "media/detail/ssdp_search.h"

#include <chrono>

namespace UPnP {
namespace detail {

std::string ssdpSearchRequest(int mx) {
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: 239.255.255.250:1900\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: " + std::to_string(mx) + "\r\n"
         "ST: urn:schemas-upnp-org:service:ContentDirectory:1\r\n"
         "\r\n";
}

OsSsdpSearch::OsSsdpSearch()
    : m_request(ssdpSearchRequest(kMx)), m_socket(m_io), m_timer(m_io) {
  m_socket.open(boost::asio::ip::udp::v4());
  m_timer.expires_after(std::chrono::seconds(kMx));
}

OsSsdpSearch::~OsSsdpSearch() {
  boost::system::error_code ignored;
  // Shutting down an unconnected socket can fail; the error_code overload keeps that from throwing
  // out of the destructor.
  m_socket.shutdown(boost::asio::ip::udp::socket::shutdown_both, ignored);
  m_socket.close(ignored);
}

}  // namespace detail
}  // namespace UPnP
