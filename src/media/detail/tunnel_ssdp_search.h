#pragma once

// The SSDP search state of the tunnel's media-server client: the same
// M-SEARCH message as OsSsdpSearch, an IPv4 UDP socket of the tunnel's stack
// (through the descriptor switch) and a timer of 100 seconds on an I/O
// service. Nothing is ever sent, received or awaited. Owned by one client.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <string>

namespace UPnP {
namespace detail {

class TunnelSsdpSearch {
 public:
  static constexpr int kMx = 100;

  // Throws boost::system::system_error "open" when the stack gives no socket.
  TunnelSsdpSearch();
  // Shuts the socket down and closes it; errors are swallowed.
  ~TunnelSsdpSearch();
  TunnelSsdpSearch(const TunnelSsdpSearch&) = delete;
  TunnelSsdpSearch& operator=(const TunnelSsdpSearch&) = delete;

  const std::string& request() const { return m_request; }
  // The socket's switch descriptor (50000 or above).
  int socket() const { return m_socket; }

 private:
  std::string m_request;
  boost::asio::io_context m_io;
  int m_socket = -1;
  boost::asio::steady_timer m_timer;
  std::function<void()> m_callback;  // empty: no answer is ever awaited
};

}  // namespace detail
}  // namespace UPnP
