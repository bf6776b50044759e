#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <netinet/in.h>

#include "doubles/peernet/peernet_fields.h"

namespace halvio::test {

// The assist (relay) server. One TCP listener and one UDP socket on the same
// port of a loopback address. Each end of a relayed connection reaches it on
// its link socket and first sends the assist request: an HTTP POST to
// "/assist/request" whose form carries "command" 52, "connection", "conn_try"
// and "conn_dir"; over UDP the whole request is one datagram. The relay
// answers with the bare body "assist=1" (one write or one datagram, no HTTP
// head) and pairs the two ends that name the same connection, try and
// direction. From then on it copies bytes (TCP) or datagrams (UDP) between
// them unchanged (UDP in batches: one system call takes up to 32 datagrams,
// one sends them on); what an end sends before its partner arrives waits (TCP in
// the socket, UDP in a bounded queue). As an end reads its answer with one
// receive, the other end's stream reaches it only 200 ms after its answer.
class PeernetRelay {
 public:
  explicit PeernetRelay(const std::string& address = "127.0.0.3");
  ~PeernetRelay();
  PeernetRelay(const PeernetRelay&) = delete;
  PeernetRelay& operator=(const PeernetRelay&) = delete;

  const std::string& address() const { return address_; }
  int port() const { return port_; }
  // The next assist requests are answered with these bodies, one each
  // (e.g. "assist=0" refuses); afterwards "assist=1" again.
  void scriptAnswer(const std::string& body);
  // Every assist request received, in order (path, form, datagram flag and
  // the sender's address).
  std::vector<PeernetRequest> requests() const;
  // Pairs whose two ends both arrived.
  int pairsJoined() const;
  bool waitForPairs(int n, int timeout_ms) const;
  // Bytes (TCP) or payload bytes (UDP) copied so far, both ways together.
  std::uint64_t bytesRelayed() const { return relayed_.load(); }

 private:
  struct TcpEnd;
  void acceptLoop();
  void serveTcp(int fd);
  void udpLoop();
  void udpFromUnjoined(const std::string& datagram, const sockaddr_in& from);
  // Logs the request and returns the answer body; "" refuses silently (so
  // does refuse: a third end for a full UDP pair).
  std::string admit(PeernetRequest request, bool refuse);
  static std::string pairKey(const PeernetFields& fields);

  std::string address_;
  int listen_fd_ = -1;
  int udp_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> relayed_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<PeernetRequest> log_;
  std::deque<std::string> answers_;
  int pairs_ = 0;
  // TCP: key -> the first end's socket, waiting for its partner.
  std::map<std::string, int> tcp_waiting_;
  std::map<int, int> tcp_partner_;  // socket -> partner socket, once joined
  std::map<int, std::chrono::steady_clock::time_point> answered_;  // when its answer went out
  // UDP: sender "addr:port" -> key; key -> the senders; queued datagrams of a
  // sender whose partner has not come yet.
  std::map<std::string, std::string> udp_key_;
  std::map<std::string, std::vector<sockaddr_in>> udp_ends_;
  std::map<std::string, std::deque<std::string>> udp_queue_;
  std::unordered_map<std::uint64_t, sockaddr_in> udp_partner_;  // a joined end's key -> the other end
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
  std::thread udp_thread_;
};

}  // namespace halvio::test
