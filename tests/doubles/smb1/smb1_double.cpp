#include "smb1_double.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace halvio::test {

std::vector<smb1::Bytes> byteByByte(const smb1::Bytes& bytes) {
  std::vector<smb1::Bytes> pieces;
  for (uint8_t b : bytes) pieces.push_back({b});
  return pieces;
}

Smb1Double::Smb1Double(std::vector<Smb1Step> script, const std::string& address)
    : script_(std::move(script)), address_(address) {
  if (::pipe(wakeFds_) != 0) throw std::runtime_error("smb1 double: pipe failed");
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("smb1 double: socket failed");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("smb1 double: not an IPv4 address: " + address_);
  }
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 4) != 0) {
    throw std::runtime_error("smb1 double: cannot listen on " + address_);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

Smb1Double::~Smb1Double() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  stopped_.notify_all();
  const char wake = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFds_[1], &wake, 1);
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

std::string Smb1Double::url(const std::string& share, const std::string& user, const std::string& password) const {
  return "smb://" + user + ":" + password + "@" + address_ + ":" + std::to_string(port_) + "/" + share;
}

std::vector<smb1::Bytes> Smb1Double::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::string Smb1Double::mismatch() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mismatch_;
}

bool Smb1Double::scriptDone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nextStep_ >= script_.size();
}

int Smb1Double::connectionsAccepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

bool Smb1Double::waitReadable(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
  for (;;) {
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (fds[1].revents & POLLIN)) return false;
    return true;
  }
}

bool Smb1Double::readFrame(int fd, smb1::Bytes& body) {
  auto readExactly = [&](uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (!waitReadable(fd)) return false;
      const ssize_t got = ::recv(fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  };
  uint8_t header[4];
  if (!readExactly(header, 4)) return false;
  const std::size_t length = (std::size_t(header[1]) << 16) | (std::size_t(header[2]) << 8) | header[3];
  body.assign(length, 0);
  return length == 0 || readExactly(body.data(), length);
}

void Smb1Double::stall() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopped_.wait(lock, [this] { return stop_; });
}

bool Smb1Double::pause(std::chrono::milliseconds gap) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !stopped_.wait_for(lock, gap, [this] { return stop_; });
}

void Smb1Double::serve() {
  for (;;) {
    if (!waitReadable(listenFd_)) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++accepted_;
    }
    serveConnection(fd);
    ::close(fd);
  }
}

void Smb1Double::serveConnection(int fd) {
  smb1::Bytes body;
  for (;;) {
    Smb1Step step;
    bool scripted = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (nextStep_ < script_.size()) {
        step = script_[nextStep_++];
        scripted = true;
      }
    }
    std::vector<smb1::Bytes> requests;
    const int toRead = !scripted ? 1 : step.expect != 0 ? std::max(step.requests, 1) : 0;
    for (int i = 0; i < toRead; ++i) {
      if (!readFrame(fd, body)) return;
      requests.push_back(body);
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(body);
      const uint8_t got = body.size() > 4 ? body[4] : 0;
      if (scripted && got != step.expect && mismatch_.empty()) {
        char text[96];
        std::snprintf(text, sizeof text, "step %zu: expected command 0x%02x, got 0x%02x", nextStep_ - 1,
                      step.expect, got);
        mismatch_ = text;
      }
      if (!scripted) {
        smb1::Header h;
        h.command = got;
        h.uid = body.size() >= 32 ? smb1::get16(body, 28) : 0;
        h.mid = body.size() >= 32 ? smb1::get16(body, 30) : 0;
        step.send = {smb1::frame(smb1::message(h, {}, {}))};
      }
    }
    if (step.answer) {
      const std::vector<smb1::Bytes> more = step.answer(requests);
      step.send.insert(step.send.end(), more.begin(), more.end());
    }
    for (const smb1::Bytes& bytes : step.send) {
      if (step.gap.count() > 0 && !pause(step.gap)) return;
      if (!smb1::sendAll(fd, bytes)) return;
    }
    if (step.then == Smb1Step::Then::Stall) {
      stall();
      return;
    }
    if (step.then == Smb1Step::Then::Close) return;
  }
}

}  // namespace halvio::test
