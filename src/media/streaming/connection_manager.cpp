/*
 * Keeps the set of live connections and two separate counts, places for streamed requests and
 * running reader threads. Set and places are used without a lock, so their calls must stay on the
 * service thread; the reader count has its own mutex because reader threads lower it themselves. A
 * connection that loses its place may still have a thread running, which is why one count can't
 * stand in for the other.
 */
#include "media/streaming/connection_manager.h"

#include <openssl/crypto.h>

#include "media/streaming/connection.h"
#include "platform/log.h"

namespace http {
namespace server {

connection_manager::connection_manager(std::string token, file_lookup lookup, server_limits limits)
    : prefix_(token.empty() ? "/" : "/" + token + "/"), lookup_(std::move(lookup)), limits_(limits) {}

bool connection_manager::start(connection_ptr c) {
  // At the limit, eviction removes one entry before the insert below, so the set never outgrows
  // maxConnections.
  if (connections_.size() >= limits_.maxConnections && !evictOldest()) {
    c->stop();
    return false;
  }
  connections_.insert(c);
  count_ = connections_.size();
  c->start();
  return true;
}

bool connection_manager::evictOldest() {
  connection_ptr oldest;
  for (const connection_ptr& candidate : connections_) {
    if (candidate->evictable() && (!oldest || candidate->sequence() < oldest->sequence())) oldest = candidate;
  }
  if (!oldest) return false;
  stop(oldest);
  return true;
}

// The pointer is taken by value, so the connection outlives its removal from the set until the
// call below returns.
void connection_manager::stop(connection_ptr c, bool reset) {
  connections_.erase(c);
  count_ = connections_.size();
  if (reset)
    c->abort();
  else
    c->stop();
}

void connection_manager::stop_all() {
  for (const connection_ptr& c : connections_) c->abort();
  connections_.clear();
  count_ = 0;
}

bool connection_manager::tokenMatches(const std::string& path, std::string& rest) const {
  if (path.size() < prefix_.size()) return false;
  // The size check above keeps this comparison inside the path. With prefix "/abc/", the path
  // "/abc/x/y" leaves "x/y" in rest.
  if (CRYPTO_memcmp(path.data(), prefix_.data(), prefix_.size()) != 0) return false;
  rest = path.substr(prefix_.size());
  return true;
}

bool connection_manager::takePlace() {
  if (places_ >= limits_.maxReaders) {
    if (const connection_ptr stalled = mostStalledWriter()) {
      HALVIO_LOG("Streaming: a player took no byte for " << stalled->stalledFor().count()
                                                         << " ms; its place goes to a new request");
      stop(stalled, true);  // leaves its place
    }
  }
  // Tested again because the stop above may have freed a place: with 16 of 16 taken, the count
  // drops to 15 and returns to 16 below.
  if (places_ >= limits_.maxReaders) {
    // Once per run of refusals: a crowd of players must not flood the log.
    if (!refusing_) HALVIO_LOG("Streaming: " << places_ << " requests streamed already; more are refused");
    refusing_ = true;
    return false;
  }
  refusing_ = false;
  ++places_;
  return true;
}

void connection_manager::leavePlace() {
  if (places_ > 0) --places_;
}

connection_ptr connection_manager::mostStalledWriter() const {
  connection_ptr most;
  // Starting below zero lets a wait of 0 ms still be chosen.
  std::chrono::milliseconds longest{-1};
  for (const connection_ptr& candidate : connections_) {
    if (!candidate->stalledWriter()) continue;
    const std::chrono::milliseconds stalled = candidate->stalledFor();
    if (stalled > longest) {
      longest = stalled;
      most = candidate;
    }
  }
  return most;
}

void connection_manager::writerStalled() const {
  if (stalledObserver_) stalledObserver_();
}

bool connection_manager::tryEnterReader() {
  std::lock_guard<std::mutex> lock(readersMutex_);
  // With maxReaders at 16, the 33rd thread is refused.
  if (readers_ >= 2 * limits_.maxReaders) return false;
  ++readers_;
  return true;
}

void connection_manager::readerLeft() {
  // Notified under the lock: a waiter cannot return (and destroy this object)
  // before the leaving thread has let go of it.
  std::lock_guard<std::mutex> lock(readersMutex_);
  --readers_;
  readersGone_.notify_all();
}

std::size_t connection_manager::readers() const {
  std::lock_guard<std::mutex> lock(readersMutex_);
  return readers_;
}

void connection_manager::waitForReaders() {
  std::unique_lock<std::mutex> lock(readersMutex_);
  // Returns at once when no reader runs; the condition is checked again after each wake-up.
  readersGone_.wait(lock, [this] { return readers_ == 0; });
}

}  // namespace server
}  // namespace http
