#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvio::test {

// Double of the peer-network service on loopback: the control server (HTTP/1.1
// form posts at "/peer/request" on persistent connections, and the same
// requests as single UDP datagrams on the same port), the assist server
// ("/assist/request" on the same listener), and a line server that plays the
// event server (commands 31-34, key "event") or, built with other numbers, the
// notification server (61-64, key "notification"). Everything is parsed and
// encoded here from the wire format, never with the client's code.
//
// Each request goes to a log the tests read; a script of faults is consumed
// one entry per control request.

using PeernetFields = std::map<std::string, std::string>;

// Its own form coding (URL-encoded keys and values, "=" and "&").
std::string peernetEncode(const std::vector<std::pair<std::string, std::string>>& pairs);
PeernetFields peernetDecode(const std::string& text);

struct PeernetRequest {
  std::string path;       // "/peer/request", "/assist/request"
  PeernetFields fields;   // the decoded form body
  int connection = 0;     // which accepted connection (TCP, from 1), 0 for UDP
  bool datagram = false;
  int command() const;    // "command" as a number, -1 without one
};

enum class PeernetFault {
  kNone,         // answer as usual (a script entry that lets one request pass)
  kReply,        // answer with the scripted body instead
  kRefuse,       // close the connection without an answer
  kInvalidUser,  // answer "error" "Invalid User ..."
  kSilence,      // answer nothing and keep the connection
  kCloseMid,     // write half an answer, then close
  kGarbage,      // write bytes that are no HTTP answer, then close
  kOversized,    // an answer body larger than the client takes
};

class PeernetControlDouble {
 public:
  PeernetControlDouble();
  ~PeernetControlDouble();
  PeernetControlDouble(const PeernetControlDouble&) = delete;
  PeernetControlDouble& operator=(const PeernetControlDouble&) = delete;

  int port() const { return port_; }
  // A known user and the password digest it signs in with.
  void addUser(const std::string& user, const std::string& password_digest);
  // Lines (already encoded, without line end) the next event poll of user returns.
  void queueCommand(const std::string& user, const std::string& line);
  // The next control requests meet these faults, one each.
  void scriptFault(PeernetFault fault);
  // The next control request is answered with this body (a well-framed reply).
  void scriptReply(const std::string& body);
  void setTunnelAddress(const std::string& ip, const std::string& mask);
  void setPrefConnTry(int value) { pref_conn_try_ = value; }

  std::vector<PeernetRequest> requests() const;
  std::vector<int> commands() const;  // the command numbers in arrival order
  // Waits until the log holds n requests with this command; false on time-out.
  bool waitForCommand(int command, std::size_t n, int timeout_ms) const;
  int connectionsAccepted() const { return accepted_.load(); }
  // The registration strings handed out (one per accepted register).
  std::string registrationOf(const std::string& user) const;
  // Closes every open client connection (the next request must reconnect).
  void dropConnections();

 private:
  void acceptLoop();
  void serve(int fd, int connection);
  void udpLoop();
  std::string answer(const PeernetRequest& request);

  int listen_fd_ = -1;
  int udp_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> pref_conn_try_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<PeernetRequest> log_;
  std::deque<std::pair<PeernetFault, std::string>> faults_;
  std::map<std::string, std::string> users_;          // user -> password digest
  std::map<std::string, std::string> registrations_;  // user -> registration string
  std::map<std::string, std::deque<std::string>> pending_;
  std::string tunnel_ip_ = "5.1.2.3";
  std::string tunnel_mask_ = "255.0.0.0";
  std::vector<int> client_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
  std::thread udp_thread_;
};

// Line server of the event (or notification) channel.
struct PeernetLineNumbers {
  int login = 31, keepalive = 32, events = 33, end = 34;
  std::string key = "event";
};

class PeernetLineDouble {
 public:
  explicit PeernetLineDouble(PeernetLineNumbers numbers = {});
  ~PeernetLineDouble();
  PeernetLineDouble(const PeernetLineDouble&) = delete;
  PeernetLineDouble& operator=(const PeernetLineDouble&) = delete;

  int port() const { return port_; }
  // Login answers carry this value for the key (1 accepts).
  void setLoginValue(const std::string& value) { std::lock_guard<std::mutex> l(mutex_); login_value_ = value; }
  // No answer to logins / to keep-alives while set.
  void setSilentLogin(bool silent) { silent_login_ = silent; }
  void setSilentKeepalive(bool silent) { silent_keepalive_ = silent; }
  // Sends a line with the events (or end) command to every logged-in connection.
  void sendEvents();
  void sendEnd();
  // Every decoded line received, in order.
  std::vector<PeernetFields> lines() const;
  int count(int command) const;
  bool waitForCount(int command, int n, int timeout_ms) const;
  int connectionsAccepted() const { return accepted_.load(); }
  // Shuts every open client connection down (the client must reconnect).
  void dropConnections();

 private:
  void acceptLoop();
  void serve(int fd);
  void sendAll(const std::string& line);

  PeernetLineNumbers numbers_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> silent_login_{false};
  std::atomic<bool> silent_keepalive_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string login_value_ = "1";
  std::vector<PeernetFields> lines_;
  std::vector<int> logged_in_fds_;
  std::vector<int> client_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace halvio::test
