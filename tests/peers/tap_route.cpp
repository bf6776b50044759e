#include "peers/tap_route.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "p2p/adapter/p2p_adapter.h"
#include "p2p/core/router.h"
#include "peers/child_process.h"

namespace halvio::test {
namespace {

void run(const std::vector<std::string>& argv) {
  CommandResult r = runCommand(argv, {}, std::chrono::seconds(10));
  if (r.exitCode != 0) throw std::runtime_error("tap route: '" + argv[0] + " " + argv[1] + "' failed: " + r.output);
}

}  // namespace

TapRoute::TapRoute(TapRouteOptions options) : options_(std::move(options)) {
  try {
    createDevice();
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
  tapFd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (tapFd_ < 0) throw std::runtime_error(std::string("tap route: /dev/net/tun: ") + std::strerror(errno));
  ifreq request{};
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(request.ifr_name, options_.device.c_str(), IFNAMSIZ - 1);
  if (::ioctl(tapFd_, TUNSETIFF, &request) != 0)
    throw std::runtime_error(std::string("tap route: TUNSETIFF: ") + std::strerror(errno));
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
  if (tapFd_ >= 0) ::close(tapFd_);
  tapFd_ = -1;
  if (deviceCreated_) runCommand({"ip", "tuntap", "del", "dev", options_.device, "mode", "tap"});
  deviceCreated_ = false;
}

int TapRoute::sendFrame(const std::uint8_t* frame, int length, void* self) {
  auto* tap = static_cast<TapRoute*>(self);
  const ssize_t n = ::write(tap->tapFd_, frame, static_cast<std::size_t>(length));
  if (n == length) ++tap->toPeer_;
  return static_cast<int>(n);
}

// Waits at most 100 ms for frames, then hands every frame already there to
// the router, so the route's thread notices its stop quickly and a burst
// costs one wait.
void TapRoute::receiveFrames(void* self) {
  auto* tap = static_cast<TapRoute*>(self);
  pollfd p{tap->tapFd_, POLLIN, 0};
  if (::poll(&p, 1, 100) <= 0) return;
  std::uint8_t frame[2048];
  for (int i = 0; i < 256; ++i) {
    const ssize_t n = ::read(tap->tapFd_, frame, sizeof frame);
    if (n <= 0) return;
    ++tap->fromPeer_;
    router_route_incoming(tap->route_, frame, static_cast<int>(n));
  }
}

}  // namespace halvio::test
