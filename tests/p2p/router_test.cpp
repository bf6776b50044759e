// The packet router between the stack's adapter and the peers' routes, with
// recording routes standing in for peer connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "adapter_test_support.h"
#include "p2p/core/router.h"

namespace {

using halvio::test::arpFrame;
using halvio::test::Frame;
using halvio::test::ipv4;
using halvio::test::ipv4Frame;
using halvio::test::tcpSegment;

// A peer connection stand-in: records what the router sends it and feeds
// the router what the test queues as "received from the peer".
struct FakePeer {
  std::uint32_t address = 0;
  pproute* route = nullptr;
  // Guards sent and inbox, which the test's thread and the router's threads both touch. The
  // atomics below are used without it.
  std::mutex mutex;
  std::vector<Frame> sent;
  std::deque<Frame> inbox;
  std::atomic<int> receiveCalls{0};
  // Hands frames over in stack buffers filled in place (as the link's
  // decryption does) instead of as bytes to copy.
  std::atomic<bool> inPlace{false};

  static int send(const std::uint8_t* frame, int length, void* self) {
    auto* peer = static_cast<FakePeer*>(self);
    std::lock_guard<std::mutex> lock(peer->mutex);
    peer->sent.emplace_back(frame, frame + length);
    return length;
  }
  // Everything the inbox holds, in one call, as one read of a link brings
  // several frames.
  static void receive(void* self) {
    auto* peer = static_cast<FakePeer*>(self);
    ++peer->receiveCalls;
    std::deque<Frame> frames;
    {
      // Only the swap is done under the mutex. send() takes the same one, so an answer that comes
      // while frames are handed over would block if it were still held.
      std::lock_guard<std::mutex> lock(peer->mutex);
      frames.swap(peer->inbox);
    }
    if (frames.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return;
    }
    for (const Frame& frame : frames) peer->handOver(frame);
  }
  void handOver(const Frame& frame) {
    if (!inPlace) {
      router_route_incoming(route, frame.data(), static_cast<int>(frame.size()));
      return;
    }
    p2p_adapter_frame* buffer = p2p_adapter_frame_new(frame.size());
    ASSERT_NE(nullptr, buffer);
    std::copy(frame.begin(), frame.end(), p2p_adapter_frame_bytes(buffer));
    // The router takes over the buffer even when it refuses the frame, so nothing is freed here.
    // The return is 0 for dropped frames too; tests see a drop in router_dropped_incoming().
    EXPECT_EQ(0, router_route_incoming_frame(route, buffer));
  }
  bool got(const Frame& frame) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(sent.begin(), sent.end(), frame) != sent.end();
  }
  void deliver(const Frame& frame) { deliver(std::vector<Frame>{frame}); }
  void deliver(const std::vector<Frame>& frames) {
    std::lock_guard<std::mutex> lock(mutex);
    // One insert under one lock, so the next receive() swaps out the whole batch and hands it over
    // in a single call.
    inbox.insert(inbox.end(), frames.begin(), frames.end());
  }
  // The last byte of the destination MAC of each ARP reply sent to this peer
  // from the stack's address, in the order sent.
  std::vector<std::uint8_t> arpRepliesFrom(std::uint32_t stack) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::uint8_t> lasts;
    // 2 is the ARP reply operation. The destination MAC is bytes 0 to 5 of an Ethernet frame, so a
    // reply to a MAC ending in 0x21 adds 0x21.
    for (const Frame& f : sent)
      if (halvio::test::isArp(f, 2, stack, address)) lasts.push_back(f[5]);
    return lasts;
  }
  void forget() {
    std::lock_guard<std::mutex> lock(mutex);
    sent.clear();
  }
  bool inboxEmpty() {
    std::lock_guard<std::mutex> lock(mutex);
    // Empty means that receive() has taken the frames, not that it has finished handing them over.
    return inbox.empty();
  }
};

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter_ = p2p_adapter_new();
    p2p_adapter_open(adapter_, nullptr, nullptr);
    p2p_adapter_configure(adapter_, "5.0.0.2", "255.0.0.0");
    router_ = router_new();
    router_init(router_, this);
    a_.address = ipv4("5.0.0.10");
    b_.address = ipv4("5.0.0.11");
    c_.address = ipv4("5.0.0.12");
    add("A", a_);
    add("B", b_);
    add("C", c_);  // stays disabled
    router_enable_route(a_.route);
    router_enable_route(b_.route);
    ASSERT_EQ(0, router_start(router_, adapter_));
  }
  void TearDown() override {
    // The router goes first: its threads use the adapter, and its routes point at a_, b_ and c_.
    router_free(router_);
    p2p_adapter_mark_closed(adapter_);
    p2p_adapter_close(adapter_);
    p2p_adapter_free(adapter_);
  }
  void add(const char* name, FakePeer& peer) {
    ASSERT_EQ(0, router_add_route(router_, name, peer.address, 0, FakePeer::send, FakePeer::receive, &peer,
                                  &peer.route));
  }
  void routeOut(const Frame& frame, const char* peer = nullptr) {
    netpkt* view = netpkt_new();
    netpkt_reset(view, frame.data(), static_cast<std::uint32_t>(frame.size()));
    // Sends on the calling thread, so the tests can look at got() as soon as this returns. A null
    // peer routes by the frame's destination; a name overrides it.
    router_route_outgoing(router_, peer, view);
    netpkt_free(view);
  }
  // Delivers frames from a peer through its route's thread and waits until
  // that thread has taken them all.
  void receiveFrom(FakePeer& peer, const Frame& frame) {
    peer.deliver(frame);
    // Waits at most 500 times 2 ms, about a second. A disabled route never empties the inbox, so
    // there the loop would just run out.
    for (int i = 0; i < 500 && !peer.inboxEmpty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the frame's own handling
  }

  p2p_adapter* adapter_ = nullptr;
  p2p_router* router_ = nullptr;
  FakePeer a_, b_, c_;
};

// Equal arguments have to give equal bytes: tests build the frame anew to search for it with
// got().
Frame tcpTo(const char* destination) { return ipv4Frame(ipv4("5.0.0.2"), ipv4(destination), 6, tcpSegment(40000, 445)); }

TEST_F(RouterTest, OutgoingFramesGoToTheirRouteOrToEveryRouteOnlyWhenMeantForAll) {
  struct Case {
    const char* name;
    Frame frame;
    const char* peer;
    bool a, b;
  };
  Frame truncatedIp = ipv4Frame(ipv4("5.0.0.2"), ipv4("5.0.0.99"), 6, tcpSegment(1, 2), 400);
  const std::vector<Case> cases = {
      {"TCP to A's address", tcpTo("5.0.0.10"), nullptr, true, false},
      {"TCP to the tunnel broadcast", tcpTo("5.255.255.255"), nullptr, true, true},
      {"UDP to the limited broadcast", ipv4Frame(ipv4("5.0.0.2"), ipv4("255.255.255.255"), 17,
                                                  halvio::test::udpDatagram(1, 2, "x")),
       nullptr, true, true},
      {"UDP to a multicast group", ipv4Frame(ipv4("5.0.0.2"), ipv4("224.0.0.251"), 17,
                                              halvio::test::udpDatagram(5353, 5353, "x")),
       nullptr, true, true},
      {"ARP request", arpFrame(1, ipv4("5.0.0.2"), ipv4("5.0.0.11")), nullptr, true, true},
      {"TCP to an address without a route", tcpTo("5.0.0.99"), nullptr, false, false},
      {"IPv4 frame longer than its bytes", truncatedIp, nullptr, false, false},
      {"TCP to the disabled route's address", tcpTo("5.0.0.12"), nullptr, false, false},
      {"TCP to A's address for the named peer b", tcpTo("5.0.0.10"), "b", false, true},
      {"TCP for a named peer without a route", tcpTo("5.0.0.10"), "nobody", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (FakePeer* p : {&a_, &b_, &c_}) p->forget();
    routeOut(c.frame, c.peer);
    EXPECT_EQ(c.a, a_.got(c.frame));
    EXPECT_EQ(c.b, b_.got(c.frame));
    EXPECT_FALSE(c_.got(c.frame));
  }
}

TEST_F(RouterTest, IncomingFramesEnterOnlyWithThePeersOwnAddressAsSource) {
  struct Case {
    const char* name;
    Frame frame;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"IPv4 from A's own address", ipv4Frame(ipv4("5.0.0.10"), ipv4("5.0.0.2"), 6, tcpSegment(445, 40000)),
       true},
      {"IPv4 with B's address", ipv4Frame(ipv4("5.0.0.11"), ipv4("5.0.0.2"), 6, tcpSegment(445, 40000)), false},
      {"IPv4 with an address without a route",
       ipv4Frame(ipv4("5.0.0.99"), ipv4("5.0.0.2"), 6, tcpSegment(445, 40000)), false},
      {"IPv4 frame longer than its bytes",
       ipv4Frame(ipv4("5.0.0.10"), ipv4("5.0.0.2"), 6, tcpSegment(445, 40000), 400), false},
      {"ARP with A's address as sender", arpFrame(2, ipv4("5.0.0.10"), ipv4("5.0.0.2")), true},
      {"ARP with another sender", arpFrame(2, ipv4("5.0.0.99"), ipv4("5.0.0.2")), false},
      {"neither IPv4 nor ARP", halvio::test::ethernetHeader(0x86DD), false},
  };
  for (bool inPlace : {false, true}) {
    a_.inPlace = inPlace;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (inPlace ? ", filled in place" : ", copied"));
      // The counter runs on from case to case, so each one compares with its own starting value:
      // the same for a delivered frame, exactly one more for a dropped one.
      const std::uint64_t dropped = router_dropped_incoming(router_);
      receiveFrom(a_, c.frame);
      EXPECT_EQ(c.delivered ? dropped : dropped + 1, router_dropped_incoming(router_));
    }
  }
}

TEST_F(RouterTest, AnArpRequestFromAPeerIsAnsweredThroughTheStack) {
  const Frame request = arpFrame(1, ipv4("5.0.0.10"), ipv4("5.0.0.2"));
  receiveFrom(a_, request);
  bool answered = false;
  for (int i = 0; i < 250 && !answered; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Locked anew each round and released before the next sleep, so send() can add the reply. The
    // loop gives up after 250 times 20 ms, 5 seconds.
    std::lock_guard<std::mutex> lock(a_.mutex);
    for (const Frame& f : a_.sent) answered = answered || halvio::test::isArp(f, 2, ipv4("5.0.0.2"), ipv4("5.0.0.10"));
  }
  EXPECT_TRUE(answered);

  // The same request with a foreign sender address gets no answer.
  {
    // The block ends the lock before receiveFrom(), whose deliver() takes the same mutex and would
    // wait forever.
    std::lock_guard<std::mutex> lock(b_.mutex);
    b_.sent.clear();
  }
  receiveFrom(b_, arpFrame(1, ipv4("5.0.0.77"), ipv4("5.0.0.2")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard<std::mutex> lock(b_.mutex);
  for (const Frame& f : b_.sent) EXPECT_FALSE(halvio::test::isArp(f, 2, ipv4("5.0.0.2"), ipv4("5.0.0.77")));
}

// The frames of one receive call enter the stack together once the call
// returns; none is lost or overtaken. A frame handed in from another thread
// than the route's enters at once.
TEST_F(RouterTest, FramesOfOneReceiveEnterTheStackInOrderAndOthersAtOnce) {
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "filled in place" : "copied");
    a_.inPlace = inPlace;
    b_.inPlace = inPlace;
    // Without this the second round would already find five replies from the first and stop
    // waiting.
    a_.forget();
    b_.forget();
    // ARP requests told apart by their sender's MAC address: the stack
    // answers each to the MAC it came from.
    std::vector<Frame> requests;
    const std::vector<std::uint8_t> macs = {0x21, 0x22, 0x23, 0x24, 0x25};
    for (std::uint8_t mac : macs) requests.push_back(arpFrame(1, ipv4("5.0.0.10"), ipv4("5.0.0.2"), mac));
    a_.deliver(requests);
    for (int i = 0; i < 500 && a_.arpRepliesFrom(ipv4("5.0.0.2")).size() < macs.size(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(macs, a_.arpRepliesFrom(ipv4("5.0.0.2")));

    b_.handOver(arpFrame(1, ipv4("5.0.0.11"), ipv4("5.0.0.2"), 0x31));  // from this thread: at once
    for (int i = 0; i < 500 && b_.arpRepliesFrom(ipv4("5.0.0.2")).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(std::vector<std::uint8_t>{0x31}, b_.arpRepliesFrom(ipv4("5.0.0.2")));
  }
}

TEST_F(RouterTest, ADisabledRouteNeitherSendsNorDeliversAndItsThreadOnlySleeps) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(0, c_.receiveCalls.load());
  // Shows that the wait was long enough: A's thread ran in the same 300 ms in which C's count
  // stayed 0.
  EXPECT_GT(a_.receiveCalls.load(), 0);
  routeOut(tcpTo("5.0.0.12"));
  EXPECT_FALSE(c_.got(tcpTo("5.0.0.12")));
  c_.inPlace = true;
  c_.handOver(arpFrame(1, ipv4("5.0.0.12"), ipv4("5.0.0.2")));  // refused and freed (the leak check sees it)
  EXPECT_TRUE(c_.arpRepliesFrom(ipv4("5.0.0.2")).empty());

  router_enable_route(c_.route);
  routeOut(tcpTo("5.0.0.12"));
  EXPECT_TRUE(c_.got(tcpTo("5.0.0.12")));
  // Sending works as soon as the route is enabled, but its thread may still be asleep, so the
  // first receive gets up to a second.
  for (int i = 0; i < 100 && c_.receiveCalls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(c_.receiveCalls.load(), 0);
  router_disable_route(c_.route);
}

TEST_F(RouterTest, RuleModeWithoutRulesStopsIpv4ButLetsArpPass) {
  router_set_rule_mode(router_, true);
  routeOut(tcpTo("5.0.0.10"));
  EXPECT_FALSE(a_.got(tcpTo("5.0.0.10")));
  const Frame arp = arpFrame(1, ipv4("5.0.0.2"), ipv4("5.0.0.10"));
  routeOut(arp);
  EXPECT_TRUE(a_.got(arp));

  std::uint64_t dropped = router_dropped_incoming(router_);
  receiveFrom(a_, ipv4Frame(ipv4("5.0.0.10"), ipv4("5.0.0.2"), 6, tcpSegment(445, 40000)));
  EXPECT_EQ(dropped + 1, router_dropped_incoming(router_));
  dropped = router_dropped_incoming(router_);
  receiveFrom(a_, arpFrame(2, ipv4("5.0.0.10"), ipv4("5.0.0.2")));
  EXPECT_EQ(dropped, router_dropped_incoming(router_));

  router_set_rule_mode(router_, false);
  // The same bytes were stopped above, so finding them now can only come from this second send.
  routeOut(tcpTo("5.0.0.10"));
  EXPECT_TRUE(a_.got(tcpTo("5.0.0.10")));
}

TEST_F(RouterTest, RemovingARouteEndsItsThreadBeforeItReturns) {
  EXPECT_EQ(3, router_route_count(router_));
  router_remove_route(a_.route);
  // Read after the removal returned. A thread still running would sleep 5 ms per empty receive and
  // add up to about 40 calls in the 200 ms that follow.
  const int calls = a_.receiveCalls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(calls, a_.receiveCalls.load());
  EXPECT_EQ(2, router_route_count(router_));
  routeOut(tcpTo("5.0.0.10"));  // its address has no route now
  EXPECT_FALSE(a_.got(tcpTo("5.0.0.10")));
}

TEST_F(RouterTest, DestroyEndsTheReadThreadWithoutTheAdapterBeingClosed) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto begin = std::chrono::steady_clock::now();
  // The router object outlives this call: its count is read below and TearDown() still passes it
  // to router_free().
  router_destroy(router_);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  EXPECT_EQ(0, router_route_count(router_));
}

}  // namespace
