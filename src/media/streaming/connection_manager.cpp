#include "media/streaming/connection_manager.h"

#include "media/streaming/connection.h"

namespace http {
namespace server {

void connection_manager::start(connection_ptr c) {
  connections_.insert(c);
  c->start();
}

void connection_manager::stop(connection_ptr c) {
  connections_.erase(c);
  c->stop();
}

void connection_manager::stop_all() {
  for (const connection_ptr& c : connections_) c->abort();
  connections_.clear();
}

void connection_manager::readerEntered() {
  std::lock_guard<std::mutex> lock(readersMutex_);
  ++readers_;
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
  readersGone_.wait(lock, [this] { return readers_ == 0; });
}

}  // namespace server
}  // namespace http
