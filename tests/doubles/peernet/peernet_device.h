#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "doubles/peernet/peernet_fields.h"

namespace halvio::test {

class PeernetControlDouble;

// What the scripted far end does with a connect request for a try.
enum class PeernetAnswer {
  kAccept,           // accepts: the server sends connect information (4) to both ends
  kBusy,             // the requester gets busy (13)
  kReject,           // the requester gets reject (17) with "reject_str" = text
  kConnectError,     // the requester gets connect error (18) with "error_str" = text
  kConnectionError,  // the request's own answer carries "connection_error" = text
  kSilent,           // the request is answered with its number; nothing follows
  // The try is one it does not support: it answers as a conforming far end
  // does, with a connect request (2) of its own for the connection in
  // direction 1 at the try named by "text", with "ip" "-1" and "port" -1,
  // and a connect error (18) with "error_str" 51.
  kUnsupportedTry,
};

// What the far end does with the link once the connect information came.
enum class PeernetLink {
  kHold,    // makes the link, reports connected (8) and keeps it
  kEcho,    // as kHold, and sends every byte or datagram back
  kClose,   // makes the link, reports connected, then closes it (the other end gets 10)
  kRefuse,  // does not make it: its TCP port refuses, it connects nowhere, it answers no probe
  kServe,   // makes the link and hands it to the link server (setLinkServer)
};

// A joined link as the link server gets it. The server runs on the link's own
// thread, returns when the link ends (stop set, the other end gone, or its own
// failure) and calls connected() when the device should report connected (8).
struct PeernetLinkEnd {
  int fd = -1;          // joined to the other end (or to the relay); the device closes it
  std::uint64_t connection = 0;
  std::string node;     // the other end's name
  int transport = 0;    // 0 TCP, 1 UDP
  bool relayed = false;
  int role = 1;         // link role: 0 this end connected, 1 it accepted
  int enc_type = 0;     // the cipher of the connect information
  std::string peer_ip;  // the other end's tunnel address
  const std::atomic<bool>* stop = nullptr;
  std::function<void()> connected;
};

// Which tries a rule applies to; -1 matches anything.
struct PeernetTryMatch {
  int transport = -1;  // 0 TCP, 1 UDP
  int relayed = -1;    // 1 tries through the relay, 0 the others
  int direct = -1;     // 1 local-network tries ("conn_direct" 1), 0 the others
  int conn_try = -1;   // one try number
};

struct PeernetDeviceRule {
  PeernetTryMatch match;
  PeernetAnswer answer = PeernetAnswer::kAccept;
  PeernetLink link = PeernetLink::kHold;
  std::string text = "1";  // reject_str, error_str or the connection_error value
  int times = -1;          // number of requests the rule serves; -1 for ever
};

// A connection try as the device sees it.
struct PeernetTryInfo {
  std::uint64_t connection = 0;
  std::string node;  // the other end
  int conn_try = 0;
  int conn_dir = 0;
  int transport = 0;  // 0 TCP, 1 UDP
  bool relayed = false;
  bool direct = false;
};

// A scripted node of the peer network ("the device"), played inside the
// control double. It is registered from the start, answers connect requests
// by its rules (first matching rule with uses left; accept and hold when none
// matches), makes its end of the link on its own loopback address (TCP listen
// or connect, UDP probes, or through the relay with its own assist request)
// and can open towards a node itself. It never runs the data path: once a
// link is up it holds it, echoes on it or closes it as scripted.
class PeernetDevice {
 public:
  PeernetDevice(PeernetControlDouble& server, std::string name);
  ~PeernetDevice();
  PeernetDevice(const PeernetDevice&) = delete;
  PeernetDevice& operator=(const PeernetDevice&) = delete;

  const std::string& name() const { return name_; }
  // Loopback address its link sockets bind to (default 127.0.0.2).
  void setAddress(const std::string& address);
  std::string address() const;
  // Its tunnel address ("peer_ip" of the node's connect information).
  void setTunnelAddress(const std::string& ip);
  std::string tunnelAddress() const;
  // The "enc_types" it offers (default "3-1,4-2,2-3,1-4"; "0-0" wants none).
  void setEncTypes(const std::string& types);
  std::string encTypes() const;
  // Its "clientVersion" in the answers the nodes get (default 3).
  void setVersion(int version) { version_ = version; }
  int version() const { return version_; }

  // Rules, consulted in the order given.
  void script(const PeernetDeviceRule& rule);
  // Forgets every rule (later requests: accept and hold, or what is scripted next).
  void clearScript();
  // Shorthands for the common scripts.
  void acceptOnlyRelayed();            // every try that is not relayed: link refused
  void refuseDirectTcp();              // TCP tries that are not relayed: link refused
  void replyBusy(int times = -1);      // busy for the next requests
  void replyConnectionError(const std::string& value = "1", int times = -1);
  void replyReject(const std::string& text, int times = -1);
  void replyConnectError(const std::string& text, int times = -1);
  void setLink(PeernetLink link);      // what every accepted link does (default kHold)
  // Serves every accepted link with serve (sets the default link to kServe).
  void setLinkServer(std::function<void(PeernetLinkEnd&)> serve);
  // A connect error (18) from the node makes the device ask for the reverse
  // direction of that try (its own connect request with "conn_dir" 1).
  void setReverseOnError(bool on) { reverse_on_error_ = on; }

  // Opens towards node: the server assigns a connection number and sends the
  // node a connect request (2) naming this device. Returns the number. With a
  // connection number it asks again for that connection (a later try: the
  // node's retry), dropping the link of the earlier try.
  std::uint64_t open(const std::string& node, int conn_try, int transport, const std::string& app_data = "",
                     bool relayed = false, std::uint64_t connection = 0);
  // Closes every link and tells the server; the other ends get disconnected (10).
  void disconnect();
  // Drops every link at once and tells nobody, as a crashed device would;
  // later requests are answered as before.
  void dropLinks();

  // Observations.
  int linksUp() const;
  bool waitForLinks(int n, int timeout_ms) const;
  // What happened, one line each: "request <try> <dir> <TCP|UDP>", "accept ...",
  // "link up <connection> <TCP|UDP> <relayed|direct|wan>", "link failed ...",
  // "link refused ...", "punched <connection>" (three 0xFF bytes came before
  // the probes), "closed <connection>" (by this device), "ended <connection>"
  // (a held TCP link the other end closed), "served <connection>" (the link
  // server returned), "command <n>", "open ...", "reverse ...".
  std::vector<std::string> events() const;
  bool waitForEvent(const std::string& prefix, int timeout_ms) const;
  // Bytes (TCP) or datagram payloads (UDP) received on links, in order.
  std::string received() const;

  // ---- called by the server (never by tests) ----
  // Ends its threads and links; later commands are ignored.
  void stop();
  // Chooses the answer to a node's connect request. Returns the rule used.
  PeernetDeviceRule decide(const PeernetTryInfo& info);
  // Accepts: prepares the link end, then tells the server (on the device's thread).
  void accept(const PeernetTryInfo& info, PeernetLink link, int role);
  // A command line the server sends this node (4, 8, 10, 13, 17, 18, 2).
  void deliver(const PeernetFields& line);

 private:
  struct Link;
  void post(std::function<void()> job);
  void workLoop();
  void record(const std::string& event);
  void onConnectInfo(const PeernetFields& line);
  void runLink(std::shared_ptr<Link> link);
  bool assist(int fd, const Link& link);
  bool udpProbes(Link& link);
  void holdLink(Link& link);
  void closeLinks(std::uint64_t connection, bool tell_server);

  PeernetControlDouble& server_;
  const std::string name_;
  std::atomic<int> version_{3};
  std::atomic<bool> reverse_on_error_{false};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string address_ = "127.0.0.2";
  std::string tunnel_ip_ = "5.0.0.2";
  std::string enc_types_ = "3-1,4-2,2-3,1-4";
  PeernetLink default_link_ = PeernetLink::kHold;
  std::vector<PeernetDeviceRule> rules_;
  std::vector<std::string> events_;
  std::string received_;
  int links_up_ = 0;
  std::vector<std::shared_ptr<Link>> links_;
  std::function<void(PeernetLinkEnd&)> link_server_;
  std::deque<std::function<void()>> jobs_;
  std::thread worker_;
};

}  // namespace halvio::test
