/*
 * Accepts loopback connections and runs the given function for each on its own thread.
 * acceptLoop() registers the descriptor before it starts the worker, and run() removes and closes
 * it afterwards, both under the mutex. Stopping relies on a wake byte that stays unread, so it
 * ends every waitReadable().
 */
#include "doubles/support/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace halvio::test {

LoopbackServer::LoopbackServer(const std::string& what, Serve serve) : serve_(std::move(serve)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is still 0, so the system picks a free one and getsockname tells which.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The destructor does not run when the constructor throws, so the descriptors are closed here.
    if (listen_fd_ >= 0) ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    throw std::runtime_error(what + " cannot listen");
  }
  port_ = ntohs(address.sin_port);
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  [[maybe_unused]] ssize_t w = ::write(wake_[1], "x", 1);
  accept_thread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ends a recv or send that blocks in a worker. run() closes under the same lock, so no listed
    // descriptor has been closed yet.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the lock, because run() needs it to finish.
  for (auto& worker : workers_) worker.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

int LoopbackServer::accepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

bool LoopbackServer::waitReadable(int fd) const {
  for (;;) {
    pollfd entries[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(entries, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || stopping_ || (entries[1].revents & POLLIN)) return false;
    // A hangup or error counts as readable too; the caller's next recv reports it.
    if (entries[0].revents) return true;
  }
}

void LoopbackServer::acceptLoop() {
  while (waitReadable(listen_fd_)) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    ++accepted_;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { run(fd); });
  }
}

void LoopbackServer::run(int fd) {
  serve_(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
  ::close(fd);
}

bool sendAll(int fd, const char* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace halvio::test
