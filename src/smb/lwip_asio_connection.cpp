#include "smb/lwip_asio_connection.h"

#include <poll.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <system_error>

#include "p2p/adapter/fdshim.h"
#include "platform/exchange_abort.h"
#include "smb/netbios.h"

namespace com_tobrant {
namespace {

[[noreturn]] void fail(const std::error_code& ec, const char* operation) {
  if (ec == std::errc::operation_canceled) throwExchangeAborted(operation);
  throw boost::system::system_error(boost::system::error_code(ec.value(), boost::system::system_category()),
                                    operation);
}

}  // namespace

LWIPAsioConnection::LWIPAsioConnection(const std::string& url) : SMBConnection(url) {
  stream_.setStop([this] { return aborted(); });
}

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
  if (aborted()) throwExchangeAborted("connect");
  const std::error_code ec = stream_.connect(host_, static_cast<unsigned>(port_));
  if (ec == std::errc::invalid_argument) {
    throw boost::system::system_error(boost::system::errc::make_error_code(boost::system::errc::invalid_argument));
  }
  if (ec == std::errc::timed_out) throwConnectTimeout(host_, port_, ioTimeout());
  if (ec) fail(ec, "connect");
  return stream_.isOpen() && stream_.nativeHandle() >= 0;
}

void LWIPAsioConnection::readExactly(uint8_t* data, std::size_t size, ReplyDeadline& deadline) {
  while (size > 0) {
    // The stream's reads block up to its own time-out for each step; the
    // reply's deadline is kept by waiting here first for what is left of it,
    // in slices, so that an abort from another thread is seen meanwhile.
    if (aborted()) throwExchangeAborted("read");
    const int left = deadline.millisecondsLeft();
    if (left == 0) throwReplyTimeout(host_, port_, deadline);
    // A closed stream is not waited on: its read fails at once.
    const int ready =
        stream_.isOpen() ? fdshim_poll(stream_.nativeHandle(), POLLIN, halvio::abortCheckSlice(left), nullptr) : 1;
    if (ready == 0) continue;  // the deadline and the abort are looked at again
    if (ready < 0) fail(std::error_code(errno, std::generic_category()), "read");
    std::error_code ec;
    const long got = stream_.readSome(data, size, ec);
    if (got == 0) throw boost::system::system_error(boost::asio::error::eof, "read");
    if (got < 0) fail(ec, "read");
    deadline.progressed();
    data += got;
    size -= static_cast<std::size_t>(got);
  }
}

void LWIPAsioConnection::writeAll(const uint8_t* data, std::size_t size) {
  while (size > 0) {
    if (aborted()) throwExchangeAborted("write");
    std::error_code ec;
    const long sent = stream_.writeSome(data, size, ec);
    if (sent < 0) fail(ec, "write");
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

void LWIPAsioConnection::read(Buffer& buffer) {
  ReplyDeadline deadline;
  readWithin(buffer, deadline);
}

void LWIPAsioConnection::readWithin(Buffer& buffer, ReplyDeadline& deadline) {
  deadline.start(ioTimeout(), idleReplies_);
  readOrReset([&](uint8_t* data, std::size_t size) { readExactly(data, size, deadline); }, buffer);
}

void LWIPAsioConnection::write(const Buffer& buffer) {
  writeOrReset([&] { writeAll(buffer.data(), buffer.size()); });
}

}  // namespace com_tobrant
