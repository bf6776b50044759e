/*
 * Emits the HTTP client templates over TunnelSocket that the header declares extern.
 */
#include "cloud/lwip_http_client.h"

namespace halvio::http_detail {

template class basic_response<lwip_http::http_error>;
template class basic_client<TunnelSocket, lwip_http::http_error>;

}  // namespace halvio::http_detail
