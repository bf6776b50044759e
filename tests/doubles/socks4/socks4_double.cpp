/*
 * Plays a SOCKS 4 proxy whose mode decides how it answers. LoopbackServer runs serve() on a thread
 * per connection: it reads the request, records it, tries the destination, replies and, when
 * granted, hands both sockets to relay(). Only the request list changes after construction, and
 * the mutex guards it. An incomplete request gets no reply and no record.
 */
#include "doubles/socks4/socks4_double.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace halvio::test {
namespace {

constexpr std::size_t kMaxField = 255;

}  // namespace

Socks4Double::Socks4Double(Mode mode, std::string expected_user)
    : mode_(mode), expected_user_(std::move(expected_user)), server_("SOCKS 4 double", [this](int fd) { serve(fd); }) {}

std::vector<Socks4Request> Socks4Double::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Reads one byte at a time, so that nothing after the request is consumed: what the client sends
// early stays in the socket for relay().
bool Socks4Double::readRequest(int fd, Socks4Request& request) {
  auto byte = [&](unsigned char& out) {
    if (!server_.waitReadable(fd)) return false;
    if (::recv(fd, &out, 1, 0) != 1) return false;
    request.raw.push_back(static_cast<char>(out));
    return true;
  };
  auto field = [&](std::string& out) {
    unsigned char c;
    while (byte(c)) {
      if (c == 0) return true;
      // Tested after the zero byte, so a field of 255 characters passes and a 256th fails the
      // request.
      if (out.size() == kMaxField) return false;
      out.push_back(static_cast<char>(c));
    }
    return false;
  };
  unsigned char head[8];
  for (unsigned char& b : head) {
    if (!byte(b)) return false;
  }
  request.version = head[0];
  request.command = head[1];
  // The port comes high byte first: 0x01 0xBB is 443.
  request.port = static_cast<std::uint16_t>(head[2] << 8 | head[3]);
  request.address = std::to_string(head[4]) + "." + std::to_string(head[5]) + "." + std::to_string(head[6]) + "." +
                    std::to_string(head[7]);
  if (!field(request.user)) return false;
  const bool form4a = head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0;
  if (form4a && !field(request.host)) return false;
  return true;
}

void Socks4Double::relay(int client, int server) {
  char buffer[16384];
  bool client_open = true, server_open = true;
  while (client_open || server_open) {
    // poll skips an entry whose descriptor is -1, so a side that has ended does not wake the loop
    // again.
    pollfd entries[3] = {{client_open ? client : -1, POLLIN, 0}, {server_open ? server : -1, POLLIN, 0},
                         {server_.wakeFd(), POLLIN, 0}};
    int n = ::poll(entries, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || server_.stopping() || (entries[2].revents & POLLIN)) return;
    for (int side = 0; side < 2; ++side) {
      if (!entries[side].revents) continue;
      const int from = side == 0 ? client : server;
      const int to = side == 0 ? server : client;
      ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
      if (got <= 0 || !sendAll(to, buffer, static_cast<std::size_t>(got))) {
        // One direction ended: pass the end on and keep the other.
        ::shutdown(to, SHUT_WR);
        (side == 0 ? client_open : server_open) = false;
      }
    }
  }
}

void Socks4Double::serve(int fd) {
  Socks4Request request;
  const bool complete = readRequest(fd, request);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before any reply, so a client that has its answer finds the request in requests().
    if (complete) requests_.push_back(request);
  }
  int server = -1;
  if (complete) {
    unsigned char reply[8] = {0, 91, 0, 0, 0, 0, 0, 0};
    bool grant = mode_ == Mode::Relay && request.version == 4 && request.command == 1 &&
                 (expected_user_.empty() || request.user == expected_user_);
    if (grant) {
      const std::string target = request.host.empty() ? request.address
                                 : request.host == "localhost" ? std::string("127.0.0.1") : request.host;
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(request.port);
      server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Stops at the first failure: a host name other than localhost fails in inet_pton, no
      // connect is tried, and the reply stays 91.
      grant = ::inet_pton(AF_INET, target.c_str(), &address.sin_addr) == 1 && server >= 0 &&
              ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    if (grant) reply[1] = 90;
    switch (mode_) {
      case Mode::Silent:
        // Reads and drops what comes until the client closes or the server stops, which keeps the
        // connection open with no answer.
        while (server_.waitReadable(fd)) {
          char sink[256];
          if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
        }
        break;
      case Mode::ShortReply:
        sendAll(fd, reinterpret_cast<const char*>(reply), 4);
        break;
      default:
        if (sendAll(fd, reinterpret_cast<const char*>(reply), sizeof reply) && grant) relay(fd, server);
    }
  }
  // The socket may exist even when the connect failed, so it is closed whether or not the request
  // was granted.
  if (server >= 0) ::close(server);
}

}  // namespace halvio::test
