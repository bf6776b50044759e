/*
 * Makes and inspects the IPv4 sockets the doubles use, and frames the HTTP text that goes over
 * them. bindOn builds its address with endpoint, and boundPort reads back the port the kernel
 * picked when 0 was asked for. A POST comes off a stream through readHttpPost or out of one
 * datagram through splitHttpPost; both let requestPath judge the request line. No state is kept
 * here: what a stream read brings beyond its request stays in the caller's pending string.
 */
#include "doubles/peernet/peernet_sockets.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "doubles/support/loopback_server.h"

namespace halvio::test::peernet {

bool writeAll(int fd, const std::string& bytes) { return sendAll(fd, bytes); }

sockaddr_in endpoint(const std::string& address, int port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &out.sin_addr) != 1) out.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return out;
}

std::string addressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

int bindOn(int type, const std::string& address, int port, bool listen_now) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (type == SOCK_DGRAM) {
    // Room for the bursts of a link's far end: a double must not be the place
    // where datagrams are lost.
    const int room = kDatagramRoom;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  }
  sockaddr_in local = endpoint(address, port);
  // listen is tried only on a stream socket and after the bind: for a datagram socket the second
  // half stops at the type check. Either failure closes fd here, so on -1 the caller has nothing
  // to close.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (type == SOCK_STREAM && listen_now && ::listen(fd, 16) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

bool peerOf(int fd, std::string& address, int& port) {
  sockaddr_in far{};
  socklen_t length = sizeof far;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&far), &length) != 0) return false;
  address = addressText(far);
  port = ntohs(far.sin_port);
  return true;
}

bool readable(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  // poll also reports a closed or broken connection, so true can mean that the next read gives the
  // end of the stream.
  return ::poll(&entry, 1, timeout_ms) > 0;
}

namespace {

// "Content-Length" of a head (0 without one); -1 when it is not a number.
long contentLength(const std::string& head) {
  std::size_t at = 0;
  // The search starts at the request line's end, so that line is never taken for a header. The
  // last header has no CRLF after it, as the caller cut the head before the blank line.
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    const std::size_t colon = head.find(':', at);
    const std::size_t line_end = head.find("\r\n", at);
    if (colon == std::string::npos || (line_end != std::string::npos && colon > line_end)) continue;
    std::string name = head.substr(at, colon - at);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "content-length") continue;
    char* end = nullptr;
    const long value = std::strtol(head.c_str() + colon + 1, &end, 10);
    return value < 0 ? -1 : value;
  }
  return 0;
}

// "POST <path> HTTP/1.1" -> path; false for anything else.
bool requestPath(const std::string& head, std::string& path) {
  // "POST /assist/request HTTP/1.1": the spaces are at 4 and 20, so the path is the 20 - 4 - 1 =
  // 15 characters from 5.
  const std::size_t first_space = head.find(' ');
  if (first_space == std::string::npos || head.compare(0, first_space, "POST") != 0) return false;
  const std::size_t second_space = head.find(' ', first_space + 1);
  if (second_space == std::string::npos) return false;
  path = head.substr(first_space + 1, second_space - first_space - 1);
  return true;
}

}  // namespace

bool readHttpPost(int fd, std::string& pending, std::string& path, std::string& body) {
  char buffer[4096];
  std::size_t head_end;
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (pending.size() > 65536) return false;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string head = pending.substr(0, head_end);
  pending.erase(0, head_end + 4);
  if (!requestPath(head, path)) return false;
  const long length = contentLength(head);
  // The negative case must go first: cast to an unsigned size in the loop below, -1 would ask for
  // an endless body. The cap is 1 MiB.
  if (length < 0 || length > (1 << 20)) return false;
  while (pending.size() < static_cast<std::size_t>(length)) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  body = pending.substr(0, static_cast<std::size_t>(length));
  // What is left came after the request, such as the first bytes of a relayed stream, which
  // serveTcp passes to the partner before it reads fd again.
  pending.erase(0, static_cast<std::size_t>(length));
  return true;
}

bool splitHttpPost(const std::string& datagram, std::string& path, std::string& body) {
  const std::size_t head_end = datagram.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  if (!requestPath(datagram.substr(0, head_end), path)) return false;
  body = datagram.substr(head_end + 4);
  return true;
}

std::string httpPost(const std::string& host, const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: " + host +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string httpAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

}  // namespace halvio::test::peernet
