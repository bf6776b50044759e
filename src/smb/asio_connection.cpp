/*
 * Gives an SMB connection blocking-style connect, read and write on top of a non-blocking socket.
 * Reads and writes try the socket first and enter the shared poll loop only when it would block; a
 * connect is started and then waited for in the same loop. That loop returns false when time runs
 * out, leaving the choice of error to its caller, and throws on an abort or a failed poll.
 */
#include "smb/asio_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>

#include "platform/exchange_abort.h"

#include "smb/netbios.h"

namespace com_tobrant {
namespace {

// POSIX lets the two errno values for a socket that is not ready differ, so both are tested.
bool wouldBlock(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

}  // namespace

AsioConnection::AsioConnection(const std::string& url) : SMBConnection(url), socket_(io_) {}

// Disconnecting here, not in the base destructor, means socket_ still exists and virtual calls
// still reach this class's closeSocket().
AsioConnection::~AsioConnection() {
  try {
    disconnect();
  } catch (const std::exception&) {
    // A destructor never throws; the connection is gone either way.
  }
}

void AsioConnection::closeSocket() {
  if (socket_.is_open()) socket_.close();
}

bool AsioConnection::openSocket() {
  if (aborted()) throwExchangeAborted("connect");
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host_, ec);
  if (ec) throw boost::system::system_error(boost::system::errc::make_error_code(boost::system::errc::invalid_argument));
  // The open() below fails on a socket that is already open, so an earlier one is closed first; an
  // error from that close is ignored.
  if (socket_.is_open()) socket_.close(ec);
  const boost::asio::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(port_));
  socket_.open(endpoint.protocol());
  socket_.non_blocking(true);
  try {
    connectWithin(endpoint);
  } catch (...) {
    // The overload taking ec does not throw, so the exception rethrown is the one from the
    // connect.
    socket_.close(ec);
    throw;
  }

  // The time-outs of the socket itself, as a second line behind the polls.
  timeval limit{};
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
  limit.tv_sec = static_cast<time_t>(ioTimeout_.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((ioTimeout_.count() % 1000) * 1000);
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // Both options are optional: a failure only lands in ec, and the connection is used without
  // them.
  socket_.set_option(boost::asio::socket_base::keep_alive(true), ec);
  socket_.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  return socket_.is_open() && socket_.native_handle() >= 0;
}

void AsioConnection::connectWithin(const boost::asio::ip::tcp::endpoint& endpoint) {
  // Asio's own connect waits with poll(-1) whatever the socket's mode (the
  // kernel's SYN retries last about two minutes against an address that
  // drops them): the connect is started here and waited for in slices.
  const int fd = socket_.native_handle();
  int rc;
  do {
    rc = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return;
  if (errno != EINPROGRESS) {
    throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()),
                                      "connect");
  }
  if (!waitReady(POLLOUT, static_cast<int>(ioTimeout_.count()), "connect"))
    throwConnectTimeout(host_, port_, ioTimeout_);
  // POLLOUT only says that the attempt has ended. A refused connect also wakes the poll, and its
  // error is found in SO_ERROR.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) {
    throw boost::system::system_error(boost::system::error_code(error, boost::system::system_category()),
                                      "connect");
  }
}

bool AsioConnection::waitReady(short events, int timeoutMs, const char* operation) {
  pollfd pfd{};
  pfd.fd = socket_.native_handle();
  pfd.events = events;
  // In slices, so that an abort from another thread is seen while it waits.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (aborted()) throwExchangeAborted(operation);
    // The end is fixed before the loop, so slices and interrupted polls do not extend the wait.
    // Rounding up keeps a remainder of 0.4 ms as 1; rounded down it would be 0 and time out early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int rc = ::poll(&pfd, 1, halvio::abortCheckSlice(static_cast<int>(left.count())));
    // Error and hang-up conditions count as ready too; the caller's next socket call reports them.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) {
      throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()),
                                        operation);
    }
  }
}

void AsioConnection::readExactly(uint8_t* data, std::size_t size, ReplyDeadline& deadline) {
  while (size > 0) {
    // Checked before every read, not only before a wait: bytes that keep
    // coming (keep-alives) must not keep the reply going either.
    if (aborted()) throwExchangeAborted("read");
    const int left = deadline.millisecondsLeft();
    if (left == 0) throwReplyTimeout(host_, port_, deadline);
    boost::system::error_code ec;
    const std::size_t got = socket_.read_some(boost::asio::buffer(data, size), ec);
    if (wouldBlock(ec)) {
      if (!waitReady(POLLIN, left, "read")) throwReplyTimeout(host_, port_, deadline);
      continue;
    }
    // A peer that closes the connection also ends up here, as Asio's end-of-file error, so the
    // loop cannot spin on empty reads.
    if (ec) throw boost::system::system_error(ec, "read");
    deadline.progressed();
    data += got;
    size -= got;
  }
}

void AsioConnection::writeAll(const uint8_t* data, std::size_t size) {
  while (size > 0) {
    if (aborted()) throwExchangeAborted("write");
    boost::system::error_code ec;
    const std::size_t sent = socket_.write_some(boost::asio::buffer(data, size), ec);
    if (wouldBlock(ec)) {
      // Each wait gets the full ioTimeout_, so a large buffer may take longer than that in total
      // while the peer keeps accepting bytes.
      if (!waitReady(POLLOUT, static_cast<int>(ioTimeout_.count()), "write")) {
        throw boost::system::system_error(boost::asio::error::timed_out, "write");
      }
      continue;
    }
    if (ec) throw boost::system::system_error(ec, "write");
    data += sent;
    size -= sent;
  }
}

void AsioConnection::read(Buffer& buffer) {
  ReplyDeadline deadline;
  readWithin(buffer, deadline);
}

void AsioConnection::readWithin(Buffer& buffer, ReplyDeadline& deadline) {
  // Started once, outside the callback: however often the callback runs for this reply, its reads
  // draw on the same deadline.
  deadline.start(ioTimeout_, idleReplies_);
  readOrReset([&](uint8_t* data, std::size_t size) { readExactly(data, size, deadline); }, buffer);
}

void AsioConnection::write(const Buffer& buffer) {
  writeOrReset([&] { writeAll(buffer.data(), buffer.size()); });
}

}  // namespace com_tobrant
