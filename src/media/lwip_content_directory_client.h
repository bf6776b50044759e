#pragma once

// The client of a device's UPnP ContentDirectory service over the tunnel's
// TCP/IP stack, through lwip_http::client: the variant a device makes when its
// address is a tunnel address (5.x). Same operations and contracts as
// UPnP::ContentDirectoryClient (media/content_directory_client.h); status
// errors are lwip_http::http_error.

#include "cloud/lwip_http_client.h"
#include "media/detail/basic_content_directory_client.h"
#include "media/detail/tunnel_ssdp_search.h"

namespace UPnP {
namespace detail {

struct TunnelHttpTransport {
  using Client = lwip_http::client;
  using Error = lwip_http::http_error;
  using Discovery = TunnelSsdpSearch;
};

}  // namespace detail

class LWIPContentDirectoryClient : public detail::BasicContentDirectoryClient<detail::TunnelHttpTransport> {
 public:
  using BasicContentDirectoryClient::BasicContentDirectoryClient;
};

}  // namespace UPnP

extern template class UPnP::detail::BasicContentDirectoryClient<UPnP::detail::TunnelHttpTransport>;
