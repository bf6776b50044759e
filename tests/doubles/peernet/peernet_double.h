#pragma once

#include <atomic>
#include <chrono>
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

#include "doubles/peernet/peernet_device.h"
#include "doubles/peernet/peernet_fields.h"
#include "doubles/peernet/peernet_relay.h"

namespace halvio::test {

// Double of the peer-network service on loopback: the control server (HTTP/1.1
// form posts at "/peer/request" on persistent connections, and the same
// requests as single UDP datagrams on the same port), the assist server
// ("/assist/request" on the same listener; the relay that links use is
// PeernetRelay), and a line server that plays the event server (commands
// 31-34, key "event") or, built with other numbers, the notification server
// (61-64, key "notification"). Everything is parsed and encoded here from the
// wire format, never with the client's code.
//
// Each request goes to a log the tests read; a script of faults is consumed
// one entry per control request.
//
// Signalling between two ends. A connect request (2) gets a connection number
// ("connection", "clientVersion" 3; a number the request carries is kept)
// and is passed to the other end: a node
// that registered gets command 2 at its next event poll and answers with its
// connect accept (19); a scripted device (addDevice) answers by its rules.
// Once both ends are in, each gets connect information (4): "role" (the
// requester 0 and connects, unless setRequesterRole says otherwise), "ip" and
// "port" of the other end (its address as seen, or the "ip" it sent for a
// local-network try, with the port its "conn_port" names: "a1" = its port + 1,
// "a0" = its port, a number = that port; the relay for a relayed try),
// "peer_ip" (the other end's tunnel address), "my_ip", "conn_direct" and
// "enc_type" (the first cipher of the requester's "enc_types" that the
// acceptor offers too, 0 when either wants none). Busy (13) and connect
// errors (18) are passed to the other end; disconnect (9) becomes
// disconnected (10) there; connected (8) goes to both ends once both sent it.
//
//   PeernetControlDouble server;
//   server.addUser("phone", digest);
//   server.setLineNotifier([&](const std::string&) { events.sendEvents(); });
//   PeernetDevice& device = server.addDevice("X");
//   device.acceptOnlyRelayed();          // or refuseDirectTcp(), replyBusy(3),
//                                        // replyConnectionError("1"), ...
//   ... the node opens towards "X" ...
//   server.tries();                      // every 2 and 19 with try, dir, transport
//   device.open("phone", 2, 0);          // the device opens at the same time
enum class PeernetFault {
  kNone,         // answer as usual (a script entry that lets one request pass)
  kReply,        // answer with the scripted body instead
  kRefuse,       // close the connection without an answer
  kReset,        // reset the connection without an answer (a server that crashed)
  kInvalidUser,  // answer "error" "Invalid User ..."
  kSilence,      // answer nothing and keep the connection
  kCloseMid,     // write half an answer, then close
  kGarbage,      // write bytes that are no HTTP answer, then close
  kOversized,    // an answer body larger than the client takes
  kRaw,          // write the scripted bytes as they stand (closed after unless they name a Content-Length)
  kTrickle,      // a head that promises a body, then a byte of it every 50 ms until the client closes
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
  // An account: it signs in under its own name and under every node name a
  // phone makes of it ("_SUB_<user>_<identifier>"), with this digest.
  void addAccount(const std::string& user, const std::string& password_digest);
  // Lines (already encoded, without line end) the next event poll of user returns.
  void queueCommand(const std::string& user, const std::string& line);
  // The next control requests meet these faults, one each.
  void scriptFault(PeernetFault fault);
  // Every control request of this command meets the fault from now on
  // (before the script above; kNone ends it): a server that is silent to
  // one command only.
  void faultCommand(int command, PeernetFault fault);
  // Every control request of this command is answered as usual, but only
  // this long after it came (0 ends it): a slow server.
  void delayCommand(int command, std::chrono::milliseconds delay);
  // The next control request is answered with this body (a well-framed reply).
  void scriptReply(const std::string& body);
  // The next control request is answered with these bytes, head and all.
  void scriptRawAnswer(const std::string& bytes);
  void setTunnelAddress(const std::string& ip, const std::string& mask);
  void setPrefConnTry(int value) { pref_conn_try_ = value; }

  std::vector<PeernetRequest> requests() const;
  std::vector<int> commands() const;  // the command numbers in arrival order
  // Waits until the log holds n requests with this command; false on time-out.
  bool waitForCommand(int command, std::size_t n, int timeout_ms) const;
  int connectionsAccepted() const { return accepted_.load(); }
  // True once every accepted connection has been closed by its client.
  bool waitForNoOpenConnection(int timeout_ms) const;
  // The registration strings handed out (one per accepted register).
  std::string registrationOf(const std::string& user) const;
  // Closes every open client connection (the next request must reconnect).
  void dropConnections();

  // ---- signalling between two ends ----
  // A scripted far end, registered from now on. Owned by the server.
  PeernetDevice& addDevice(const std::string& name);
  // Called with the node's name whenever a line is queued for its event poll
  // (tests wire the event server's sendEvents here). Not called under a lock
  // of the server.
  void setLineNotifier(std::function<void(const std::string& node)> notify);
  // The tunnel address other ends get as "peer_ip" for this node (default:
  // the address command 6 hands out).
  void setTunnelAddressOf(const std::string& node, const std::string& ip);
  // Forces "enc_type" in connect information; -1 (default) chooses.
  void setEncType(int id) { enc_type_ = id; }
  // Link role of the end that sent the connect request (default 0: it connects).
  void setRequesterRole(int role) { requester_role_ = role; }
  int requesterRole() const { return requester_role_.load(); }
  // Connected (8) goes to each end when the other end sent it (false) or to
  // both once both sent it (true, default).
  void setConnectedWhenBoth(bool both) { connected_when_both_ = both; }
  // The next connection number handed out (numbers then count up).
  void setNextConnection(std::uint64_t number);
  PeernetRelay& relay() { return relay_; }

  // Every connect request (2) and connect accept (19), in arrival order: the
  // nodes' and the devices' own (a device's accept counts as its 19).
  struct Try {
    std::string node, peer;
    int command = 0;         // 2 or 19
    std::string connection;  // as sent ("" on a first request)
    int conn_try = -1, conn_dir = -1;
    int transport = -1;      // 0 TCP, 1 UDP (the socket it came on)
    bool relayed = false, direct = false;
  };
  std::vector<Try> tries() const;
  std::vector<Try> tries(const std::string& node) const;  // those of one end
  // Every line queued for a node's event poll (decoded), in order.
  std::vector<PeernetFields> linesSentTo(const std::string& node) const;
  // Waits until n lines with this command were queued for node.
  bool waitForLine(const std::string& node, int command, std::size_t n, int timeout_ms) const;

  // ---- used by PeernetDevice ----
  std::uint64_t takeConnectionNumber();
  void deviceAccepted(const std::string& device, std::uint64_t connection, int conn_try, int conn_dir,
                      const std::string& address, int port);
  std::uint64_t deviceOpen(const std::string& device, const PeernetTryInfo& info, const std::string& app_data,
                           const std::string& address, int port);
  void deviceReports(const std::string& device, std::uint64_t connection, int command, const std::string& error);

 private:
  void acceptLoop();
  void serve(int fd, int connection);
  void udpLoop();
  using Deferred = std::vector<std::function<void()>>;
  std::string answer(const PeernetRequest& request, Deferred& after);
  // Signalling (peernet_pairing.cpp); called with mutex_ held.
  struct End;
  struct Pairing;
  std::string connectRequest(const PeernetRequest& request, Deferred& after);
  std::string connectAccept(const PeernetRequest& request, Deferred& after);
  void connectionMessage(const PeernetRequest& request, Deferred& after);
  void inform(Pairing& pairing, Deferred& after);
  void sendLine(const std::string& node, const PeernetFields& line, Deferred& after);
  PeernetDevice* findDevice(const std::string& name) const;
  End endOf(const PeernetRequest& request, bool direct) const;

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
  std::map<int, PeernetFault> command_faults_;  // guarded by mutex_
  std::map<int, std::chrono::milliseconds> command_delays_;  // guarded by mutex_
  std::map<std::string, std::string> users_;          // user -> password digest
  std::map<std::string, std::string> accounts_;       // account -> password digest
  std::map<std::string, std::string> registrations_;  // user -> registration string
  std::map<std::string, std::deque<std::string>> pending_;
  std::string tunnel_ip_ = "5.1.2.3";
  std::string tunnel_mask_ = "255.0.0.0";
  std::vector<int> client_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
  std::thread udp_thread_;

  struct End {
    std::string node;
    bool present = false;
    std::string address;  // where the other end reaches it
    int port = 0;
    std::string seen;     // its address as the server sees it
    std::string enc_types = "0-0";
  };
  struct Pairing {
    std::uint64_t number = 0;
    int conn_try = 0, conn_dir = 0, transport = 0;
    bool relayed = false, direct = false;
    int requester_role = 0;
    End ends[2];  // 0 the requester of the current try, 1 the acceptor
    bool informed = false;
    bool connected[2] = {false, false};
  };
  std::atomic<int> enc_type_{-1};
  std::atomic<int> requester_role_{0};
  std::atomic<bool> connected_when_both_{true};
  std::uint64_t next_connection_ = 1;
  std::map<std::uint64_t, Pairing> pairings_;
  std::vector<Try> tries_;
  std::map<std::string, std::vector<PeernetFields>> lines_sent_;
  std::map<std::string, std::string> node_tunnel_ip_;
  std::function<void(const std::string&)> notify_;
  PeernetRelay relay_;
  // Declared last: destroyed first, while the server they call still works.
  std::vector<std::unique_ptr<PeernetDevice>> devices_;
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
  // True once every accepted connection has been closed by its client.
  bool waitForNoOpenConnection(int timeout_ms) const;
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
  int open_ = 0;  // under mutex_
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
