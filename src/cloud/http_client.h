#pragma once
// The synchronous HTTP/1.1 client over the operating system's sockets: one
// object per request, TLS for https (certificate and host name verified, SNI
// sent), one connection per request, no redirects, cookies or proxies.
//
//   http::client c(0);                       // 0 POST, 1 GET
//   c.headers["SOAPACTION"] = "\"...\"";
//   c.body.assign(text.begin(), text.end());
//   c.request("http://192.168.1.5:8200/ctl/ContentDir");
//   if (c.response.readStatusCode() != 200) throw http::http_error(c.response.statusMessage);
//   std::vector<char>& bytes = c.response.readBody();
//
// Every failure derives from std::runtime_error: std::system_error from
// request() ("resolve: ...", "connect: ...", an invalid URL or header),
// std::runtime_error "Connection problem", and http::http_error from the reads
// ("Non-HTTP response" when the peer does not answer with HTTP, fails TLS or
// stays silent past the time limit; "Truncated response" and the cap errors).
// Status codes, 4xx and 5xx included, are returned, never thrown.
//
// The same client over the tunnel's TCP/IP stack is lwip_http::client (its own
// header), a second instantiation of the same template with its own http_error.

#include <stdexcept>
#include <string>

#include "cloud/detail/basic_http_client.h"
#include "cloud/detail/os_socket.h"
#include "cloud/http_options.h"

namespace http {

class http_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using header_map = halvio::http_detail::header_map;
using ssl_iostream_device = halvio::http_detail::ssl_iostream_device;
using response = halvio::http_detail::basic_response<http_error>;
using client = halvio::http_detail::basic_client<halvio::http_detail::OsSocket, http_error>;
using options = halvio::HttpOptions;

using halvio::http_detail::hostPortText;
using halvio::http_detail::splitHeader;
using halvio::http_detail::splitUrl;

}  // namespace http

extern template class halvio::http_detail::basic_response<http::http_error>;
extern template class halvio::http_detail::basic_client<halvio::http_detail::OsSocket, http::http_error>;
