#pragma once
// The HTTP/1.1 client over the tunnel's user-space TCP/IP stack: the same
// client as http::client (cloud/http_client.h, same contracts, same caps and
// time-outs), with its socket in the tunnel's stack, reached through the
// descriptor switch. The host must be a numeric address (5.x in practice);
// names are never resolved.
//
//   lwip_http::client c(1);                  // 0 POST, 1 GET
//   c.request("http://5.0.0.7:10000/nasService.xml");
//   if (c.response.readStatusCode() != 200) throw lwip_http::http_error(c.response.statusMessage);
//
// Failures: std::system_error from request() (the invalid-argument message for
// a host that is not numeric, "connect: ..." when the tunnel connection cannot
// be made), std::runtime_error "Connection problem", and lwip_http::http_error
// from the reads.

#include <stdexcept>

#include "cloud/detail/basic_http_client.h"
#include "cloud/detail/tunnel_socket.h"
#include "cloud/http_options.h"

namespace lwip_http {

class http_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using header_map = halvio::http_detail::header_map;
using ssl_iostream_device = halvio::http_detail::ssl_iostream_device;
using response = halvio::http_detail::basic_response<http_error>;
using client = halvio::http_detail::basic_client<halvio::http_detail::TunnelSocket, http_error>;
using options = halvio::HttpOptions;

using halvio::http_detail::splitHeader;
using halvio::http_detail::splitUrl;

}  // namespace lwip_http

extern template class halvio::http_detail::basic_response<lwip_http::http_error>;
extern template class halvio::http_detail::basic_client<halvio::http_detail::TunnelSocket, lwip_http::http_error>;
