#pragma once

// The client of a device's UPnP ContentDirectory service (its media server)
// over the operating system's sockets, through http::client. A device makes
// one with its address the first time it needs one and keeps it; the variant
// over the tunnel's TCP/IP stack has the same operations.
//
//   UPnP::ContentDirectoryClient media(address.c_str());
//   if (media.checkControlUrl(address + ":8200/ctl/ContentDir")) { ... }
//   UPnP::Container root("0");
//   UPnP::ItemList children;
//   media.browse(controlUrl, root, &children, 0, 0);
//   std::vector<char> jpeg;
//   media.download(children[0]->resources[1].url, jpeg);
//
// Every operation but the constructor and setControlUrl blocks for one HTTP
// exchange (the HTTP client's time-outs apply). See
// media/detail/basic_content_directory_client.h for the contracts.

#include "cloud/http_client.h"
#include "media/detail/basic_content_directory_client.h"
#include "media/detail/ssdp_search.h"

namespace UPnP {
namespace detail {

struct OsHttpTransport {
  using Client = http::client;
  using Error = http::http_error;
  using Discovery = OsSsdpSearch;
};

}  // namespace detail

class ContentDirectoryClient : public detail::BasicContentDirectoryClient<detail::OsHttpTransport> {
 public:
  using BasicContentDirectoryClient::BasicContentDirectoryClient;
};

}  // namespace UPnP

extern template class UPnP::detail::BasicContentDirectoryClient<UPnP::detail::OsHttpTransport>;
