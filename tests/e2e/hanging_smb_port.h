#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvio::test {

// The SMB port of a device that hangs: it accepts connections but reads and
// answers nothing except a NetBIOS keep-alive on each of them every second.
// A client skips keep-alives, so every read of its waits as long as the hang
// lasts, however short its own read time-out. release() ends the hang: the
// held connections are reset (their requests unread) and later ones refused.
//
// One thread of its own accepts and keeps the connections alive; release()
// and the destructor are for the owner thread.
class HangingSmbPort {
 public:
  // Listens on address:port; throws std::runtime_error when it cannot.
  HangingSmbPort(const std::string& address, std::uint16_t port);
  ~HangingSmbPort();
  HangingSmbPort(const HangingSmbPort&) = delete;
  HangingSmbPort& operator=(const HangingSmbPort&) = delete;

  // Idempotent.
  void release();
  bool hanging() const { return m_listenFd >= 0; }

 private:
  void serve();

  int m_listenFd = -1;
  int m_wake[2] = {-1, -1};
  std::vector<int> m_held;  // the serving thread's until it is joined
  std::thread m_thread;
};

}  // namespace halvio::test
