#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "doubles/peernet/peernet_device.h"
#include "doubles/peernet/peernet_node_wire.h"

namespace halvio::test {

class PeernetControlDouble;

struct PeernetNodeOptions {
  std::string name = "X";              // its node name (the device's)
  std::string linkAddress = "127.0.0.2";  // loopback address its link sockets use
  std::string tap = "pntap0";          // the TAP device it bridges to
  std::string tunnelAddress = "5.1.2.3";  // given to the TAP; announced as its "peer_ip"
  int prefixLength = 8;
  int mtu = 1400;
  // The shared key that wraps session keys (raw bytes, at least 24).
  std::string wrappingKey = peernetDefaultWrappingKey();
  std::string encTypes = "3-1,4-2,2-3,1-4";  // what it offers
  int dataCheckRounds = 1;  // probe rounds of a direct TCP link (UDP and relayed: 1)
  int keepAliveMs = 15000;  // a keep-alive after this long without sending
  int helloTimeoutMs = 3000;
  int probeWaitMs = 5000;   // for each probe answer when it checks the link itself
  // Latency added to each direction between the links and the TAP (the
  // round trip grows by twice this), for the benchmarks; 0: none.
  std::chrono::microseconds oneWayDelay{0};
};

// What one link did, for the tests.
struct PeernetNodeLink {
  std::uint64_t connection = 0;
  int transport = 0;
  bool relayed = false;
  int role = 1;
  int cipher = 0;         // the connect information's cipher
  bool encrypted = false;  // both session keys were there: frames travel encrypted
  PeernetHello hello;     // the other end's hello line
  std::string failure;    // why it ended early ("" when it ran until closed)
  bool inService = false;  // it reached the data loop (and may have left it)
  std::uint64_t framesIn = 0, framesOut = 0;  // data frames from and to the other end
  std::uint64_t keepAlivesIn = 0, keepAlivesOut = 0;
  std::uint64_t probesAnswered = 0;
  std::uint64_t dropped = 0;  // payloads whose trailer or decryption failed
};

// The device at the far end of the tunnel, written from the wire format
// independently of the client's tunnel code (OpenSSL EVP for the ciphers, its
// own framing and hello line). A node of the peer-network double: it
// registers as a scripted device (device() takes the usual rules) and serves
// each link the signalling gives it: the hello line (its session key from
// RAND_bytes wrapped with the shared key, the other end's unwrapped), the data
// check (it answers probes, or sends them when it connected), connected (8)
// to the server, then frames both ways between the link and a TAP device in
// the test's network namespace (tunnelAddress()/prefixLength, MTU 1400), with
// a keep-alive after keepAliveMs of silence.
//
//   PeernetControlDouble server;
//   PeernetNode node(server);                     // "X" at 5.1.2.3 on pntap0
//   SmbdOptions o; o.address = node.tunnelAddress(); ... smbd behind it
//   ... the phone opens "X" and reaches 5.1.2.3 through the link ...
//   node.stop();                                  // the links drop, as in a crash
//
// Needs root in a private network namespace; one node per TAP name.
// Construction throws std::runtime_error when the TAP cannot be made. Must
// end before the server it registered with.
class PeernetNode {
 public:
  PeernetNode(PeernetControlDouble& server, PeernetNodeOptions options = {});
  ~PeernetNode();
  PeernetNode(const PeernetNode&) = delete;
  PeernetNode& operator=(const PeernetNode&) = delete;

  PeernetDevice& device() { return device_; }
  const std::string& tunnelAddress() const;
  std::string mac() const;  // the TAP's, as sent in "peer_mac"

  // The keep-alive period of links that start from now on.
  void setKeepAliveMs(int ms);

  // Drops every link at once and tells nobody (a crashed device); the node
  // answers later requests again.
  void stop();

  // Links in the data loop now, and waits for a number of them.
  int linksInService() const;
  bool waitForLinksInService(int n, int timeout_ms) const;
  // Every link served so far, in order.
  std::vector<PeernetNodeLink> links() const;
  bool waitForLinks(std::size_t n, int timeout_ms) const;
  // Frames written to and read from the TAP.
  std::uint64_t framesToTap() const;
  std::uint64_t framesFromTap() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  PeernetDevice& device_;
};

}  // namespace halvio::test
