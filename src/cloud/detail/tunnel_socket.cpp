#include "cloud/detail/tunnel_socket.h"

#include <system_error>

namespace halvio::http_detail {

void TunnelSocket::connect(const std::string& host, unsigned port) {
  const std::error_code ec = stream_.connect(host, port);
  if (ec == std::errc::invalid_argument) throw std::system_error(ec);
  if (ec) throw std::system_error(ec, "connect");
}

long TunnelSocket::readSome(void* data, std::size_t size) {
  std::error_code ec;
  return stream_.readSome(data, size, ec);
}

long TunnelSocket::writeSome(const void* data, std::size_t size) {
  std::error_code ec;
  return stream_.writeSome(data, size, ec);
}

}  // namespace halvio::http_detail
