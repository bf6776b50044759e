/*
 * Answers each request as the plan says, then may send further bytes slowly to keep a reader
 * waiting. serve() loops over the requests of one connection, with readRequest() before the plan
 * and trickle() after it. The trickle's outcome goes into counters under the mutex, and the
 * condition variable wakes the tests that wait for them. A server stop ends a trickle without
 * counting it for either side.
 */
#include "doubles/support/trickle_server.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

namespace halvio::test {

TrickleServer::TrickleServer(Plan plan, std::chrono::milliseconds period, int max_drips, bool reads_requests)
    : plan_(std::move(plan)),
      period_(period),
      max_drips_(max_drips),
      reads_requests_(reads_requests),
      server_("trickle server", [this](int fd) { serve(fd); }) {}

TrickleServer::~TrickleServer() = default;

int TrickleServer::port() const { return server_.port(); }

bool TrickleServer::waitForFirstDrip(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The flag is not reset, so a drip sent before this call also satisfies it.
  return changed_.wait_for(lock, limit, [this] { return dripped_; });
}

bool TrickleServer::waitForEnd(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return ended_by_client_ + ended_by_cap_ > 0; });
}

int TrickleServer::endedByClient() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_by_client_;
}

int TrickleServer::endedByCap() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_by_cap_;
}

int TrickleServer::waitFor(int fd, int ms) {
  for (;;) {
    pollfd entries[2] = {{fd, POLLIN | POLLRDHUP, 0}, {server_.wakeFd(), POLLIN, 0}};
    const int n = ::poll(entries, 2, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || server_.stopping() || (entries[1].revents & POLLIN)) return -1;
    return entries[0].revents != 0 ? 1 : 0;
  }
}

bool TrickleServer::readRequest(int fd, std::string& buffered, std::string& request) {
  std::size_t head_end;
  char chunk[2048];
  const auto more = [&] {
    if (waitFor(fd, -1) != 1) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    // Nothing to read after all is no failure: the caller's loop checks its condition and waits
    // again.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return false;
    buffered.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  while ((head_end = buffered.find("\r\n\r\n")) == std::string::npos)
    if (!more()) return false;
  std::size_t length = 0;
  const std::string head = buffered.substr(0, head_end);
  // Starts after the first line break, so the request line is not searched. The 17 below is 2 for
  // the break and 15 for the header name; if the header is repeated, the last one counts.
  for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    if (::strncasecmp(head.c_str() + at + 2, "Content-Length:", 15) == 0)
      length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  }
  // With the head ending at 60 and a length of 5, the request is 60 + 4 + 5 = 69 bytes; what
  // follows stays buffered.
  while (buffered.size() < head_end + 4 + length)
    if (!more()) return false;
  request = buffered.substr(0, head_end + 4 + length);
  buffered.erase(0, request.size());
  return true;
}

bool TrickleServer::trickle(int fd, const std::string& drip, bool once) {
  const int drips = once ? static_cast<int>(drip.size()) : max_drips_;
  for (int sent = 0; sent < drips; ++sent) {
    if (sent > 0) {
      // The pause between bytes is also the watch on the client, so a close is noticed during the
      // period and not only at the next send.
      const int ready = waitFor(fd, static_cast<int>(period_.count()));
      if (ready < 0) return false;
      if (ready > 0) {
        char byte[256];
        const ssize_t n = ::recv(fd, byte, sizeof byte, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          std::lock_guard<std::mutex> lock(mutex_);
          ++ended_by_client_;
          changed_.notify_all();
          return false;
        }
      }
    }
    // Goes round the text: for "abc", byte number 4 is 4 % 3 = 1, the 'b'. The drip must not be
    // empty, which serve() checks.
    const char byte = drip[static_cast<std::size_t>(sent) % drip.size()];
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++ended_by_client_;
      changed_.notify_all();
      return false;
    }
    if (sent == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      dripped_ = true;
      changed_.notify_all();
    }
  }
  // A drip sent once is a complete reply, so it counts as no end and serve() goes on to the next
  // request.
  if (once) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  ++ended_by_cap_;
  changed_.notify_all();
  return false;
}

void TrickleServer::serve(int fd) {
  // Lives as long as the connection, as one recv may already bring the start of the next request.
  std::string buffered;
  for (int index = 0;; ++index) {
    std::string request;
    if (reads_requests_ && !readRequest(fd, buffered, request)) return;
    // Runs on the connection's thread without the lock, so with several connections the plan may
    // be called at the same time.
    const Reply reply = plan_(index, request);
    if (!sendAll(fd, reply.at_once)) return;
    if (!reply.drip.empty() && !trickle(fd, reply.drip, reply.drip_once)) return;
    if (!reads_requests_) return;
  }
}

}  // namespace halvio::test
