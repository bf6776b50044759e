#pragma once

// The SSDP search state a media-server client prepares when it is made: the
// M-SEARCH message for ContentDirectory services, an I/O service with an IPv4
// UDP socket opened on it, and a timer of 100 seconds. Nothing here is ever
// sent, received or awaited; the control address always comes from the
// device's address. Owned by one client; not shared.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <string>

namespace UPnP {
namespace detail {

// The search message: "M-SEARCH * HTTP/1.1", the multicast HOST, MAN
// "ssdp:discover", MX mx and the ContentDirectory:1 search target, each line
// ending in CR LF, then an empty line.
std::string ssdpSearchRequest(int mx);

class OsSsdpSearch {
 public:
  static constexpr int kMx = 100;

  // Throws boost::system::system_error "open" when the socket cannot be opened.
  OsSsdpSearch();
  // Shuts the socket down and closes it; errors are swallowed.
  ~OsSsdpSearch();
  OsSsdpSearch(const OsSsdpSearch&) = delete;
  OsSsdpSearch& operator=(const OsSsdpSearch&) = delete;

  const std::string& request() const { return m_request; }

 private:
  std::string m_request;
  boost::asio::io_context m_io;
  boost::asio::ip::udp::socket m_socket;
  boost::asio::steady_timer m_timer;
  std::function<void()> m_callback;  // empty: no answer is ever awaited
};

}  // namespace detail
}  // namespace UPnP
