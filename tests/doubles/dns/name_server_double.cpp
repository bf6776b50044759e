#include "doubles/dns/name_server_double.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace halvio::test {
namespace {

constexpr std::size_t kHeaderBytes = 12;

}  // namespace

NameServerDouble::NameServerDouble(const std::string& address) : address_(address) {
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  if (socket_ < 0 || ::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1 ||
      ::bind(socket_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    const std::string why = std::strerror(errno);
    if (socket_ >= 0) ::close(socket_);
    throw std::runtime_error("name server double: cannot listen on " + address + ":53: " + why);
  }
  thread_ = std::thread([this] { serve(); });
}

NameServerDouble::~NameServerDouble() {
  const char stop = 1;
  (void)!::write(wake_[1], &stop, 1);
  thread_.join();
  for (int fd : {socket_, wake_[0], wake_[1]}) ::close(fd);
}

void NameServerDouble::serve() {
  unsigned char query[512];
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
    if (fds[1].revents) return;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(socket_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < static_cast<ssize_t>(kHeaderBytes)) continue;
    // The query as it came, made a response: QR set, opcode and RD kept,
    // RA set, rcode 3; the question kept, no answer, authority or extra.
    unsigned char reply[512];
    std::memcpy(reply, query, static_cast<std::size_t>(n));
    reply[2] = static_cast<unsigned char>(0x80 | (query[2] & 0x79));
    reply[3] = 0x80 | 0x03;
    std::memset(reply + 6, 0, 6);
    // Only the question section follows the header (ARCOUNT is 0 now): an
    // EDNS record the query carried is left out.
    std::size_t end = kHeaderBytes;
    const int questions = query[4] << 8 | query[5];
    bool whole = true;
    for (int q = 0; q < questions && whole; ++q) {
      while (end < static_cast<std::size_t>(n) && query[end] != 0) end += 1 + query[end];
      end += 1 + 4;  // the root label, type and class
      whole = end <= static_cast<std::size_t>(n);
    }
    if (!whole) continue;
    // Counted before it goes: a client that has the answer finds it counted.
    ++answered_;
    ::sendto(socket_, reply, end, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
  }
}

}  // namespace halvio::test
