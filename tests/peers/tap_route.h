#pragma once

// The "tap route": a real peer for the whole tunnel stack without any tunnel
// protocol. A TAP device in the test's private network namespace carries the
// Ethernet frames of our user-space TCP/IP stack to the Linux kernel's stack:
//
//   our TCP/IP stack (5.0.0.2) -> adapter -> packet router -> route "tap"
//     -> write to /dev/net/tun -> tap0 (5.1.2.3/8, MTU 1400) -> kernel TCP
//     -> smbd / minidlna / HTTP doubles bound to 5.1.2.3
//
// and back: the route's thread reads frames from the TAP descriptor and hands
// them to router_route_incoming. The TAP takes the kernel's segmentation
// offload (peers/tap_offload.h): one read can bring many segments, cut to
// the MTU before the router sees them. Real servers bound to peerAddress() are then
// reached through LWIPAsioConnection, lwip_http and the tunnel media client.
//
//   TapRoute tap;                               // device, adapter, router, route
//   SmbdOptions o; o.address = tap.peerAddress();
//   SmbdServer smbd(o); smbd.start();
//   LWIPAsioConnection c("smb://u:p@5.1.2.3/data"); c.connect();
//
// With options.oneWayDelay, frames wait that long in each direction: frames
// to the kernel in a delay line of their own, frames from it on the route's
// thread, which hands each to the router when its time has come.
//
// Needs root in a private network namespace (the test main enters one).
// One per process: the device name is fixed and the stack has one
// interface. Construction throws std::runtime_error when any step fails.
// The destructor removes the route (joining its thread), stops the router,
// closes and frees the adapter (the stack itself stays up) and deletes the
// device. Not thread-safe: one owner thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

struct p2p_adapter;
struct p2p_router;
struct pproute;

namespace halvio::test {

struct TapRouteOptions {
  std::string device = "tap0";
  std::string peerAddress = "5.1.2.3";   // the kernel's side, given to tap0
  int prefixLength = 8;
  int mtu = 1400;
  std::string stackAddress = "5.0.0.2";  // our stack's interface
  std::string stackMask = "255.0.0.0";
  // Latency added to each direction between the router and the TAP (the
  // round trip grows by twice this); 0 carries frames at once.
  std::chrono::microseconds oneWayDelay{0};
  // A frame from our stack toward the kernel for which this answers true is
  // lost on the way (a lossy wire); empty loses nothing.
  std::function<bool(const std::uint8_t* frame, std::size_t length)> loseToPeer;
};

class FrameDelayLine;
class TapFrameReader;

class TapRoute {
 public:
  explicit TapRoute(TapRouteOptions options = {});
  ~TapRoute();
  TapRoute(const TapRoute&) = delete;
  TapRoute& operator=(const TapRoute&) = delete;

  const std::string& peerAddress() const { return options_.peerAddress; }
  const std::string& stackAddress() const { return options_.stackAddress; }
  const std::string& device() const { return options_.device; }

  p2p_adapter* adapter() const { return adapter_; }
  p2p_router* router() const { return router_; }
  pproute* route() const { return route_; }

  // Frames carried each way so far.
  std::uint64_t framesToPeer() const { return toPeer_; }
  std::uint64_t framesFromPeer() const { return fromPeer_; }

 private:
  static int sendFrame(const std::uint8_t* frame, int length, void* self);
  static void receiveFrames(void* self);
  void createDevice();
  void teardown();
  void deliverDue();

  // A frame read from the TAP that waits for its time (with a delay only;
  // touched by the route's thread alone).
  struct Delayed {
    std::chrono::steady_clock::time_point due;
    std::vector<std::uint8_t> frame;
  };

  TapRouteOptions options_;
  int tapFd_ = -1;
  bool deviceCreated_ = false;
  p2p_adapter* adapter_ = nullptr;
  p2p_router* router_ = nullptr;
  pproute* route_ = nullptr;
  std::atomic<std::uint64_t> toPeer_{0};
  std::atomic<std::uint64_t> fromPeer_{0};
  std::unique_ptr<TapFrameReader> reader_;    // the route's thread alone
  std::unique_ptr<FrameDelayLine> toPeerLine_;  // with a delay: frames on their way to the TAP
  std::deque<Delayed> fromPeerLine_;
};

}  // namespace halvio::test
