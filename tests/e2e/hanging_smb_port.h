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
// With a backend (a real SMB server elsewhere), the device hangs only once a
// session is set up: each connection is passed on to the backend until the
// client's first request past setting up its session (anything but a
// negotiation, a session set-up, a tree connect, their ends and an echo),
// which is held unread; the connection hangs from then on as above, its link
// to the backend closed.
//
// One thread of its own accepts, passes on and keeps the connections alive;
// release() and the destructor are for the owner thread.
class HangingSmbPort {
 public:
  // Listens on address:port; throws std::runtime_error when it cannot.
  HangingSmbPort(const std::string& address, std::uint16_t port);
  // The same, passing each connection on to backendAddress:backendPort
  // until it hangs.
  HangingSmbPort(const std::string& address, std::uint16_t port, const std::string& backendAddress,
                 std::uint16_t backendPort);
  ~HangingSmbPort();
  HangingSmbPort(const HangingSmbPort&) = delete;
  HangingSmbPort& operator=(const HangingSmbPort&) = delete;

  // Idempotent.
  void release();
  bool hanging() const { return m_listenFd >= 0; }

 private:
  // A connection passed on to the backend; pending holds the start of a
  // request not read whole yet.
  struct Link {
    int client = -1;
    int backend = -1;
    std::string pending;
  };

  void listenOn(const std::string& address, std::uint16_t port);
  void serve();
  void accept();
  // Passes the whole requests read from the link's client on, or holds the
  // connection at the first one past the session; false when the link ended.
  bool passRequests(Link& link);
  static bool passReplies(Link& link);
  void keepAlive();

  std::string m_backendAddress;
  std::uint16_t m_backendPort = 0;
  int m_listenFd = -1;
  int m_wake[2] = {-1, -1};
  // The serving thread's until it is joined.
  std::vector<int> m_held;
  std::vector<Link> m_links;
  std::thread m_thread;
};

}  // namespace halvio::test
