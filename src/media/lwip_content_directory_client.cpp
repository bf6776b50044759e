/*
 * Instantiates the client template over the tunnel transport for every includer.
 */
#include "media/lwip_content_directory_client.h"

#include "media/detail/basic_content_directory_client_impl.h"

template class UPnP::detail::BasicContentDirectoryClient<UPnP::detail::TunnelHttpTransport>;
