#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace http {
namespace server {

class smb_stream_file;

// Closes the SMB sessions of streamed files that no request has used for
// `idle`, on a thread of its own (closing talks to the device, which the
// server's service thread never waits for). The thread runs while a session
// is open and ends when none is left; the next session starts it again.
//
// Thread-safe.
class session_closer {
 public:
  explicit session_closer(std::chrono::milliseconds idle);
  // Waits for the thread; sessions still open are dropped without a word to
  // the device.
  ~session_closer();
  session_closer(const session_closer&) = delete;
  session_closer& operator=(const session_closer&) = delete;

  // A session of file was opened: close it once it is idle.
  void watch(const std::shared_ptr<smb_stream_file>& file);
  // A request ended: look at the sessions again.
  void wake();
  // Closes every session as soon as no request uses it, those opened from
  // now on too (the server stops)...
  void closeAll();
  // ...until this call (the server runs again): sessions opened from now on
  // wait for their idle time again.
  void resume();
  // Sessions open (for diagnostics and for waiting until a stop is complete).
  std::size_t sessionsOpen() const;

 private:
  struct watched {
    std::shared_ptr<smb_stream_file> file;
    bool closeWhenUnused = false;
  };

  void run();

  const std::chrono::milliseconds idle_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<watched> files_;
  bool closing_ = false;
  bool woken_ = false;
  bool quit_ = false;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace server
}  // namespace http
