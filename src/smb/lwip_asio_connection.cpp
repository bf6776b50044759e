#include "smb/lwip_asio_connection.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <system_error>

#include "smb/netbios.h"

namespace com_tobrant {
namespace {

[[noreturn]] void fail(const std::error_code& ec, const char* operation) {
  throw boost::system::system_error(boost::system::error_code(ec.value(), boost::system::system_category()),
                                    operation);
}

}  // namespace

LWIPAsioConnection::LWIPAsioConnection(const std::string& url) : SMBConnection(url) {}

LWIPAsioConnection::~LWIPAsioConnection() {
  try {
    disconnect();
  } catch (const std::exception&) {
    // A destructor never throws; the connection is gone either way.
  }
}

void LWIPAsioConnection::setIoTimeout(std::chrono::milliseconds timeout) { stream_.setTimeout(timeout); }

void LWIPAsioConnection::closeSocket() {
  const std::error_code ec = stream_.close();
  if (ec) fail(ec, "close");
}

bool LWIPAsioConnection::openSocket() {
  const std::error_code ec = stream_.connect(host_, static_cast<unsigned>(port_));
  if (ec == std::errc::invalid_argument) {
    throw boost::system::system_error(boost::system::errc::make_error_code(boost::system::errc::invalid_argument));
  }
  if (ec) fail(ec, "connect");
  return stream_.isOpen() && stream_.nativeHandle() >= 0;
}

void LWIPAsioConnection::readExactly(uint8_t* data, std::size_t size) {
  while (size > 0) {
    std::error_code ec;
    const long got = stream_.readSome(data, size, ec);
    if (got == 0) throw boost::system::system_error(boost::asio::error::eof, "read");
    if (got < 0) fail(ec, "read");
    data += got;
    size -= static_cast<std::size_t>(got);
  }
}

void LWIPAsioConnection::writeAll(const uint8_t* data, std::size_t size) {
  while (size > 0) {
    std::error_code ec;
    const long sent = stream_.writeSome(data, size, ec);
    if (sent < 0) fail(ec, "write");
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

void LWIPAsioConnection::read(Buffer& buffer) {
  readOrReset([this](uint8_t* data, std::size_t size) { readExactly(data, size); }, buffer);
}

void LWIPAsioConnection::write(const Buffer& buffer) {
  writeOrReset([&] { writeAll(buffer.data(), buffer.size()); });
}

}  // namespace com_tobrant
