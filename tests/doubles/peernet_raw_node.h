#pragma once

// A bare node for the peer-network double's own tests: raw sockets and its
// own form coding, so that the double is checked against the wire format and
// not against itself or the client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "doubles/support/loopback_server.h"

namespace halvio::test::raw {

using halvio::test::sendAll;  // the doubles' own: every byte, or false

using Form = std::map<std::string, std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

inline std::string escape(const std::string& text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

inline std::string form(const Pairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) out += (out.empty() ? "" : "&") + escape(key) + "=" + escape(value);
  return out;
}

inline int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

inline std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// One line of "key=value&..." (no line end).
inline Form parse(const std::string& line) {
  Form out;
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t end = line.find('&', at);
    if (end == std::string::npos) end = line.size();
    const std::string part = line.substr(at, end - at);
    const std::size_t equals = part.find('=');
    if (equals != std::string::npos) out[unescape(part.substr(0, equals))] = unescape(part.substr(equals + 1));
    at = end + 1;
  }
  return out;
}

inline sockaddr_in to(const std::string& address, int port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &out.sin_addr);
  return out;
}

inline int localPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A socket of this type bound to address:port and, for TCP, connected to far:far_port.
inline int dial(int type, const std::string& far, int far_port, const std::string& local = "127.0.0.1",
                int local_port = 0) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in self = to(local, local_port);
  sockaddr_in other = to(far, far_port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&other), sizeof other) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One receive (a datagram, or what a stream has), "" on time-out or end.
inline std::string receive(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, timeout_ms) <= 0) return {};
  char buffer[65536];
  ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Exactly n bytes from a stream, fewer on time-out or end.
inline std::string receiveExactly(int fd, std::size_t n, int timeout_ms) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    char buffer[65536];
    ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

inline std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: peer\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// The body of one HTTP answer read from a stream; "" when none came.
inline std::string answerBody(int fd, int timeout_ms = 2000) {
  std::string text;
  std::size_t head_end;
  while ((head_end = text.find("\r\n\r\n")) == std::string::npos) {
    std::string more = receive(fd, timeout_ms);
    if (more.empty()) return {};
    text += more;
  }
  const std::size_t at = text.find("Content-Length: ");
  if (at == std::string::npos || at > head_end) return {};
  const std::size_t length = std::stoul(text.substr(at + 16));
  std::string body = text.substr(head_end + 4);
  if (body.size() < length) body += receiveExactly(fd, length - body.size(), timeout_ms);
  return body;
}

// A try's socket to the control server with the request sent on it and its answer.
struct Sent {
  int fd = -1;
  int port = 0;  // its local port, which the server sees
  Form answer;
  ~Sent() {
    if (fd >= 0) ::close(fd);
  }
};

// A node: registered on a control connection of its own, polls its lines,
// and sends connect requests and accepts on sockets of their own.
class Node {
 public:
  Node(int server_port, std::string name, std::string password = "digest")
      : server_port_(server_port), name_(std::move(name)), password_(std::move(password)) {
    control_ = dial(SOCK_STREAM, "127.0.0.1", server_port_);
    registration_ = call({{"command", "1"}, {"username", name_}, {"password", password_}, {"clientVersion", "3"}})["register"];
  }
  ~Node() {
    if (control_ >= 0) ::close(control_);
  }
  const std::string& name() const { return name_; }
  const std::string& registration() const { return registration_; }

  // A request on the control connection; the decoded answer.
  Form call(const Pairs& pairs) {
    if (!sendAll(control_, post("/peer/request", form(pairs)))) return {};
    return parse(answerBody(control_));
  }

  // The common part of a connection message.
  Pairs common(int command, const std::string& peer, const std::string& connection, int conn_try, int conn_dir) const {
    return {{"command", std::to_string(command)}, {"register", registration_},      {"connection", connection},
            {"conn_try", std::to_string(conn_try)}, {"conn_dir", std::to_string(conn_dir)}, {"username", name_},
            {"peer", peer}};
  }

  // A connect request (2) or accept (19) on its own TCP or UDP socket.
  void request(Sent& sent, bool udp, Pairs pairs) {
    if (udp) {
      // Bound, not connected: the same socket later takes the other end's datagrams.
      sent.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in self = to("127.0.0.1", 0);
      ::bind(sent.fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
    } else {
      sent.fd = dial(SOCK_STREAM, "127.0.0.1", server_port_);
    }
    sent.port = localPort(sent.fd);
    bool has_ip = false, has_port = false, has_conn_port = false;
    for (const auto& pair : pairs) {
      has_ip |= pair.first == "ip";
      has_port |= pair.first == "port";
      has_conn_port |= pair.first == "conn_port";
    }
    if (!has_ip) pairs.emplace_back("ip", "127.0.0.1");
    if (!has_port) pairs.emplace_back("port", std::to_string(sent.port));
    if (!has_conn_port) pairs.emplace_back("conn_port", udp ? "a0" : "a1");
    const std::string text = post("/peer/request", form(pairs));
    if (udp) {
      sockaddr_in server = to("127.0.0.1", server_port_);
      ::sendto(sent.fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
      sent.answer = parse(receive(sent.fd, 2000));
    } else {
      sendAll(sent.fd, text);
      sent.answer = parse(answerBody(sent.fd));
    }
  }

  // The lines of one event poll.
  std::vector<Form> poll() {
    if (!sendAll(control_, post("/peer/request", form({{"command", "15"}, {"register", registration_}, {"username", name_}}))))
      return {};
    const std::string body = answerBody(control_);
    std::vector<Form> lines;
    std::size_t at = 0;
    while (at < body.size()) {
      std::size_t end = body.find("\r\n", at);
      if (end == std::string::npos) end = body.size();
      if (end > at) lines.push_back(parse(body.substr(at, end - at)));
      at = end + 2;
    }
    return lines;
  }

  // Polls until a line with this command comes (kept lines of other commands
  // stay for later); an empty form on time-out.
  Form waitFor(int command, int timeout_ms = 3000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if ((*it)["command"] == std::to_string(command)) {
          Form found = *it;
          kept_.erase(it);
          return found;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) return {};
      for (auto& line : poll()) kept_.push_back(line);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Every line that came so far and was not taken by waitFor.
  std::vector<Form> drain() {
    for (auto& line : poll()) kept_.push_back(line);
    std::vector<Form> out;
    out.swap(kept_);
    return out;
  }

 private:
  int server_port_;
  std::string name_, password_, registration_;
  int control_ = -1;
  std::vector<Form> kept_;
};

}  // namespace halvio::test::raw
