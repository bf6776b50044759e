/*
 * Drives a non-blocking TCP socket, with poll() supplying the time limits. connect resolves the
 * host, then tries the addresses one by one until one accepts; after that readSome and writeSome
 * wait for readiness before they touch the descriptor. Every wait passes through waitFor, which
 * shares one deadline and a lasting abort flag among them. When no address accepts, the descriptor
 * is dropped, and reads and writes return -1.
 */
#include "cloud/detail/os_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/exchange_abort.h"

namespace halvio::http_detail {
namespace {

class ResolverCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "resolver"; }
  std::string message(int code) const override { return gai_strerror(code); }
};

}  // namespace

// Error categories compare by address, so everyone must get this one object; noNameServerAnswered
// relies on it.
const std::error_category& resolverCategory() {
  static ResolverCategory category;
  return category;
}

bool noNameServerAnswered(const std::error_code& code) {
  return code.category() == resolverCategory() && code.value() == EAI_AGAIN;
}

namespace {

// One address to connect to: IPv4, or IPv6 for a numeric IPv6 host.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::vector<Address> resolve(const std::string& host, unsigned port) {
  Address numeric;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&numeric.storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<uint16_t>(port));
  numeric.length = sizeof(sockaddr_in);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) return {numeric};
  // Cleared because the IPv4 attempt has already written family and port into the same storage.
  numeric = Address();
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&numeric.storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(static_cast<uint16_t>(port));
  numeric.length = sizeof(sockaddr_in6);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) return {numeric};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc == EAI_NONAME || rc == EAI_ADDRFAMILY) {
    // Where loopback is the only interface (a private network namespace),
    // AI_ADDRCONFIG counts no IPv4 address configured and refuses even
    // "localhost": ask once more for what the name has.
    hints.ai_flags = 0;
    rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  }
  if (rc != 0) {
    // EAI_SYSTEM only says that the cause is in errno.
    if (rc == EAI_SYSTEM) throw std::system_error(errno, std::generic_category(), "resolve");
    throw std::system_error(rc, resolverCategory(), "resolve");
  }
  std::vector<Address> addresses;
  for (addrinfo* a = found; a; a = a->ai_next) {
    Address address;
    // The hints ask for AF_INET alone, so each result is a sockaddr_in.
    std::memcpy(&address.storage, a->ai_addr, sizeof(sockaddr_in));
    address.length = sizeof(sockaddr_in);
    addresses.push_back(address);
  }
  freeaddrinfo(found);
  return addresses;
}

}  // namespace

OsSocket::~OsSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// poll() reports errors and hang-ups as ready too, so true only means it is time to make the
// socket call, which then tells the outcome.
bool OsSocket::waitFor(short events) {
  pollfd p{fd_, events, 0};
  const auto waited = deadline_.waitInSlices(timeout_, [&p](int ms) { return ::poll(&p, 1, ms); });
  aborted_ = aborted_ || waited == ExchangeDeadline::Wait::Aborted;
  return waited == ExchangeDeadline::Wait::Ready;
}

void OsSocket::connect(const std::string& host, unsigned port) {
  if (halvio::exchangesAborted()) throw std::system_error(ECANCELED, std::generic_category(), "connect");
  // Thrown as it stands if the lookup yields no address.
  int error = ECONNREFUSED;
  for (const Address& address : resolve(host, port)) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "connect");
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) return;
    error = errno;
    if (error != EINPROGRESS) continue;
    // Each address gets the full step limit: three silent ones at 5 s take 15 s unless the
    // deadline comes first.
    if (!waitFor(POLLOUT)) {
      error = aborted_ ? ECANCELED : ETIMEDOUT;
      if (aborted_) break;
      continue;
    }
    // Writable only means the attempt has ended; SO_ERROR holds its result, 0 for connected.
    socklen_t length = sizeof error;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error == 0) return;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  throw std::system_error(error, std::generic_category(), "connect");
}

long OsSocket::readSome(void* data, std::size_t size) {
  if (fd_ < 0) return -1;
  for (;;) {
    if (!waitFor(POLLIN)) return -1;
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n >= 0) return static_cast<long>(n);
    // Readiness can be gone by the time of recv; then wait again, with a new step limit but the
    // same deadline.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

long OsSocket::writeSome(const void* data, std::size_t size) {
  if (fd_ < 0) return -1;
  for (;;) {
    if (!waitFor(POLLOUT)) return -1;
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would by default end
    // the process. Fewer than size bytes may go out.
    ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n > 0) return static_cast<long>(n);
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

}  // namespace halvio::http_detail
