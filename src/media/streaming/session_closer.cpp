/*
 * Keeps a list of files with open SMB sessions and a background thread that closes each one after
 * its idle time, or as soon as it is unused once closeAll() has marked it. Opening a session leads
 * to watch(), which starts the thread if none runs; a request's end leads to wake(), which makes
 * the thread look again. The list and flags are shared under mutex_, which is released while a
 * session is being closed.
 */
#include "media/streaming/session_closer.h"

#include <algorithm>

#include "media/streaming/smb_stream_file.h"
#include "platform/log.h"

namespace http {
namespace server {

session_closer::session_closer(std::chrono::milliseconds idle) : idle_(idle) {}

session_closer::~session_closer() {
  std::vector<watched> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    left.swap(files_);
  }
  changed_.notify_all();
  // Joined without mutex_, which the thread needs to finish its pass; only then are the leftover
  // sessions dropped.
  if (thread_.joinable()) thread_.join();
  for (watched& w : left) w.file->dropSession();
}

void session_closer::watch(const std::shared_ptr<smb_stream_file>& file) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (quit_) return;
  const auto known = std::find_if(files_.begin(), files_.end(), [&](const watched& w) { return w.file == file; });
  if (known == files_.end()) {
    files_.push_back({file, closing_});
  } else if (closing_) {
    known->closeWhenUnused = true;
  }
  // A sleeping thread needs no signal here: the request that opened the session still holds the
  // file, and its release() calls wake().
  if (running_) return;
  // The previous thread has ended (it clears running_ as its last step under
  // this lock) or never ran.
  if (thread_.joinable()) thread_.join();
  running_ = true;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    // The file stays listed, so the next watch() tries to start a thread again.
    running_ = false;
    HALVIO_LOG("Streaming: no thread to close idle sessions: " << halvio::quotedForLog(e.what()));
  }
}

void session_closer::wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  changed_.notify_all();
}

void session_closer::closeAll() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (watched& w : files_) w.closeWhenUnused = true;
    closing_ = true;
    woken_ = true;
  }
  changed_.notify_all();
}

void session_closer::resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  closing_ = false;
}

std::size_t session_closer::sessionsOpen() const {
  std::vector<std::shared_ptr<smb_stream_file>> files;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const watched& w : files_) files.push_back(w.file);
  }
  return static_cast<std::size_t>(
      std::count_if(files.begin(), files.end(), [](const auto& f) { return f->sessionOpen(); }));
}

void session_closer::run() {
  using clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!quit_) {
    if (files_.empty()) break;
    woken_ = false;
    const std::vector<watched> files = files_;
    // smb_stream_file calls watch() while holding its ioMutex_, and closeIfIdle() takes that
    // mutex, so keeping mutex_ here could deadlock.
    lock.unlock();
    // Closing waits for the device: never under the lock that requests take.
    const clock::time_point now = clock::now();
    std::vector<std::shared_ptr<smb_stream_file>> closed;
    clock::time_point next = clock::time_point::max();
    for (const watched& w : files) {
      const clock::duration idle = w.closeWhenUnused ? clock::duration::zero() : clock::duration(idle_);
      bool done = false;
      try {
        done = w.file->closeIfIdle(now, idle);
      } catch (const std::exception& e) {
        HALVIO_LOG("Streaming: closing a session failed: " << halvio::quotedForLog(e.what()));
        w.file->dropSession();
        done = true;
      }
      if (done) {
        closed.push_back(w.file);
      } else if (const auto since = w.file->idleSince()) {
        // The earliest deadline wins: with a 30 s idle time, files last used at 10 s and 25 s give
        // a wake-up at 40 s.
        next = std::min(next, *since + idle);
      }
    }
    lock.lock();
    files_.erase(std::remove_if(files_.begin(), files_.end(),
                                [&](const watched& w) {
                                  // A file opened again meanwhile stays watched.
                                  return std::find(closed.begin(), closed.end(), w.file) != closed.end() &&
                                         !w.file->sessionOpen();
                                }),
                 files_.end());
    // A wake() during the unlocked pass left woken_ set, so another pass starts at once instead of
    // the signal being lost.
    if (files_.empty() || quit_ || woken_) continue;
    if (next == clock::time_point::max()) {
      changed_.wait(lock, [this] { return woken_ || quit_; });
    } else {
      changed_.wait_until(lock, next, [this] { return woken_ || quit_; });
    }
  }
  // Still under the lock held since the empty check, so a concurrent watch() either is seen by
  // that check or finds running_ false and starts a new thread.
  running_ = false;
}

}  // namespace server
}  // namespace http
