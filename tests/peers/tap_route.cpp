#include "peers/tap_route.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "p2p/adapter/p2p_adapter.h"
#include "p2p/core/router.h"
#include "peers/child_process.h"
#include "peers/frame_delay_line.h"
#include "peers/tap_offload.h"

namespace halvio::test {
namespace {

void run(const std::vector<std::string>& argv) {
  CommandResult r = runCommand(argv, {}, std::chrono::seconds(10));
  if (r.exitCode != 0) throw std::runtime_error("tap route: '" + argv[0] + " " + argv[1] + "' failed: " + r.output);
}

}  // namespace

TapRoute::TapRoute(TapRouteOptions options)
    : options_(std::move(options)), reader_(std::make_unique<TapFrameReader>()) {
  try {
    createDevice();
    if (options_.oneWayDelay.count() > 0) {
      toPeerLine_ = std::make_unique<FrameDelayLine>(
          options_.oneWayDelay, [this](const std::uint8_t* frame, std::size_t length) {
            if (writeTapFrame(tapFd_, frame, length) == static_cast<ssize_t>(length)) ++toPeer_;
          });
    }
    adapter_ = p2p_adapter_new();
    if (!adapter_) throw std::runtime_error("tap route: the stack's interface could not be added");
    p2p_adapter_open(adapter_, nullptr, nullptr);
    if (p2p_adapter_configure(adapter_, options_.stackAddress.c_str(), options_.stackMask.c_str()) != 0)
      throw std::runtime_error("tap route: bad stack address " + options_.stackAddress);
    router_ = router_new();
    router_init(router_, this);
    if (router_start(router_, adapter_) != 0) throw std::runtime_error("tap route: router did not start");
    in_addr peer{};
    if (inet_pton(AF_INET, options_.peerAddress.c_str(), &peer) != 1)
      throw std::runtime_error("tap route: bad peer address " + options_.peerAddress);
    if (router_add_route(router_, "tap", peer.s_addr, tapFd_, sendFrame, receiveFrames, this, &route_) != 0)
      throw std::runtime_error("tap route: route thread did not start");
    router_enable_route(route_);
  } catch (...) {
    teardown();
    throw;
  }
}

TapRoute::~TapRoute() { teardown(); }

void TapRoute::createDevice() {
  run({"ip", "tuntap", "add", "dev", options_.device, "mode", "tap"});
  deviceCreated_ = true;
  tapFd_ = openOffloadTap(options_.device);
  // Only IPv4 and ARP cross the route: keep the kernel's IPv6 chatter off the wire.
  std::ofstream("/proc/sys/net/ipv6/conf/" + options_.device + "/disable_ipv6") << "1\n";
  run({"ip", "addr", "add", options_.peerAddress + "/" + std::to_string(options_.prefixLength), "dev",
       options_.device});
  run({"ip", "link", "set", "dev", options_.device, "mtu", std::to_string(options_.mtu), "up"});
}

void TapRoute::teardown() {
  if (route_) router_remove_route(route_);
  route_ = nullptr;
  if (router_) router_free(router_);
  router_ = nullptr;
  if (adapter_) {
    p2p_adapter_mark_closed(adapter_);
    p2p_adapter_close(adapter_);
    p2p_adapter_free(adapter_);
  }
  adapter_ = nullptr;
  toPeerLine_.reset();  // the router is gone: nothing pushes into it any more
  fromPeerLine_.clear();
  if (tapFd_ >= 0) ::close(tapFd_);
  tapFd_ = -1;
  if (deviceCreated_) runCommand({"ip", "tuntap", "del", "dev", options_.device, "mode", "tap"});
  deviceCreated_ = false;
}

int TapRoute::sendFrame(const std::uint8_t* frame, int length, void* self) {
  auto* tap = static_cast<TapRoute*>(self);
  if (tap->options_.loseToPeer && tap->options_.loseToPeer(frame, static_cast<std::size_t>(length))) return length;
  if (tap->toPeerLine_) {
    tap->toPeerLine_->push(frame, static_cast<std::size_t>(length));
    return length;
  }
  const ssize_t n = writeTapFrame(tap->tapFd_, frame, static_cast<std::size_t>(length));
  if (n == length) ++tap->toPeer_;
  return static_cast<int>(n);
}

// Waits at most 100 ms for frames, then hands every frame already there (up
// to a pass of 256) to the router, so the route's thread notices its stop
// quickly and a burst costs one wait. A read can hold many frames: the
// kernel hands the TAP whole offloaded segments, cut here to the MTU. With a
// delay, the frames read wait in fromPeerLine_ and the wait ends early when
// the first of them comes due.
void TapRoute::receiveFrames(void* self) {
  auto* tap = static_cast<TapRoute*>(self);
  using Clock = std::chrono::steady_clock;
  const bool delayed = tap->options_.oneWayDelay.count() > 0;
  auto wait = std::chrono::microseconds(100000);
  if (delayed && !tap->fromPeerLine_.empty()) {
    const auto untilDue = std::chrono::duration_cast<std::chrono::microseconds>(tap->fromPeerLine_.front().due -
                                                                                kFrameDelaySlack - Clock::now());
    wait = std::max(std::chrono::microseconds(0), std::min(wait, untilDue));
  }
  pollfd p{tap->tapFd_, POLLIN, 0};
  const timespec limit{static_cast<time_t>(wait.count() / 1000000), static_cast<long>(wait.count() % 1000000) * 1000};
  const int ready = ::ppoll(&p, 1, &limit, nullptr);
  const auto due = Clock::now() + tap->options_.oneWayDelay;
  std::size_t frames = 0;
  const auto hand = [&](const std::uint8_t* frame, std::size_t n) {
    ++frames;
    ++tap->fromPeer_;
    if (delayed) {
      tap->fromPeerLine_.push_back({due, {frame, frame + n}});
    } else {
      router_route_incoming(tap->route_, frame, static_cast<int>(n));
    }
  };
  while (ready > 0 && frames < 256 && tap->reader_->read(tap->tapFd_, hand) > 0) {
  }
  if (delayed) tap->deliverDue();
}

// Every frame due by the end of the delay line's slack, in one pass.
void TapRoute::deliverDue() {
  const auto until = std::chrono::steady_clock::now() + kFrameDelaySlack;
  while (!fromPeerLine_.empty() && fromPeerLine_.front().due <= until) {
    const std::vector<std::uint8_t>& f = fromPeerLine_.front().frame;
    router_route_incoming(route_, f.data(), static_cast<int>(f.size()));
    fromPeerLine_.pop_front();
  }
}

}  // namespace halvio::test
