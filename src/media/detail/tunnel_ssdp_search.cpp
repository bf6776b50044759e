/*
 * Prepares the same search state as OsSsdpSearch, but holds its socket as a plain descriptor, so
 * the destructor has to close it by hand.
 */
#include "media/detail/tunnel_ssdp_search.h"

#include <sys/socket.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>

#include "media/detail/ssdp_search.h"
#include "p2p/adapter/fdshim.h"

namespace UPnP {
namespace detail {

TunnelSsdpSearch::TunnelSsdpSearch() : m_request(ssdpSearchRequest(kMx)), m_timer(m_io) {
  m_socket = fdshim_socket(AF_INET, SOCK_DGRAM, 0);
  if (m_socket < 0) {
    // errno is read at once, before another call can overwrite it.
    throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()), "open");
  }
  m_timer.expires_after(std::chrono::seconds(kMx));
}

TunnelSsdpSearch::~TunnelSsdpSearch() {
  if (m_socket < 0) return;
  fdshim_shutdown(m_socket, SHUT_RDWR);
  fdshim_close(m_socket);
}

}  // namespace detail
}  // namespace UPnP
