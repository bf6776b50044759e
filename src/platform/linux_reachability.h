#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/reachability.h"

namespace halvio {

// Where the Linux reachability reads the network's state; tests point it at
// a tree of their own. /proc/net and the interface flags asked of the kernel
// belong to the calling thread's network namespace; /sys/class/net shows the
// namespace that mounted it, so it is read for the device type only, unless
// interfaceStateFromSysfs asks for the flags and operstate files too.
struct NetworkStatePaths {
  std::string sysClassNet = "/sys/class/net";  // one folder per interface
  std::string procNet = "/proc/net";           // "route" and "ipv6_route"
  bool interfaceStateFromSysfs = false;
  // The interfaces that hold an address other than loopback and link-local
  // ones; null: asked of the kernel (getifaddrs, the calling thread's
  // namespace).
  std::function<std::vector<std::string>()> addressedInterfaces;
};

// The kind of network of the calling thread's network namespace now. The
// default route with the lowest metric (IPv4 or IPv6, through an interface
// that is up and running, never loopback, never a reject route) decides: through a mobile broadband
// modem (DEVTYPE=wwan, or a name beginning with "wwan") it is metered, so
// NetworkCellular; through anything else (wired, Wi-Fi, a tunnel, an unknown
// kind) NetworkWiFi, so that a desktop is not left waiting for Wi-Fi. With no
// default route, an interface that is up and running and holds an address
// (not loopback, not link-local) still counts: a home network without the
// internet reaches the devices on it (NetworkWiFi, or NetworkCellular for a
// modem alone); nothing of the kind gives NetworkNone. Unreadable files count
// as absent.
NetworkKind classifyNetwork(const NetworkStatePaths& paths);

// The platform reachability on Linux: classifyNetwork() of the live system,
// watched through a netlink route socket (links, addresses and routes), with a
// re-check every recheckInterval in case a netlink message was lost.
//
// Threads: current() on any thread; watch() starts one thread of its own,
// which runs the handler; watch({}) and the destructor stop and join it. The
// thread lives in the network namespace of the thread that called watch().
class LinuxReachability : public Reachability {
 public:
  explicit LinuxReachability(NetworkStatePaths paths = {},
                             std::chrono::milliseconds recheckInterval = std::chrono::seconds(30));
  ~LinuxReachability() override;
  LinuxReachability(const LinuxReachability&) = delete;
  LinuxReachability& operator=(const LinuxReachability&) = delete;

  NetworkKind current() override;
  void watch(std::function<void(NetworkKind)> changed) override;

 private:
  void run(int netlinkFd, int stopFd);

  const NetworkStatePaths m_paths;
  const std::chrono::milliseconds m_recheck;

  std::mutex m_mutex;  // guards m_changed, m_thread, m_stopFd
  std::function<void(NetworkKind)> m_changed;
  std::thread m_thread;
  int m_stopFd = -1;
};

}  // namespace halvio
