/*
 * Works out the kind of network from the kernel's route tables and interface flags, and reports
 * changes of it from a background thread. classifyNetwork() gathers the default routes of both IP
 * versions, passes over those whose interface is not up and lets the lowest metric decide; without
 * a usable route it turns to the interfaces that hold an address. watch() starts a thread on
 * run(), which sleeps in poll() until a netlink message, the timer or the stop descriptor wakes
 * it. A message is only a hint: the state is classified afresh each time. The handler, the thread
 * and the stop descriptor are shared under m_mutex.
 */
#include "platform/linux_reachability.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

#include "platform/log.h"

namespace halvio {
namespace {

// Bits of the hexadecimal flags column in both route tables: 0003 has the up bit and is kept, 0201
// has the reject bit too and is dropped.
constexpr unsigned long kRouteUp = 0x0001;      // RTF_UP
constexpr unsigned long kRouteReject = 0x0200;  // RTF_REJECT

struct DefaultRoute {
  std::string interface;
  unsigned long metric = 0;
};

// A file that cannot be opened gives an empty string, which parseHex() refuses.
std::string readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The whole text must be a number: "12g" stops after two of three characters and is refused,
// although value has been written by then. Use value only after a true result.
bool parseHex(const std::string& text, unsigned long& value) {
  if (text.empty() || text.size() > 16) return false;
  std::size_t used = 0;
  try {
    value = std::stoul(text, &used, 16);
  } catch (const std::exception&) {
    return false;
  }
  return used == text.size();
}

// IPv4 default routes: "Iface Destination Gateway Flags RefCnt Use Metric Mask ..."
void ipv4DefaultRoutes(const std::string& path, std::vector<DefaultRoute>& routes) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refs, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refs >> use >> metric >> mask)) continue;
    unsigned long flagBits = 0, metricValue = 0;
    if (destination != "00000000" || mask != "00000000" || !parseHex(flags, flagBits)) continue;
    if (!(flagBits & kRouteUp) || (flagBits & kRouteReject)) continue;
    std::istringstream metricText(metric);
    if (!(metricText >> metricValue)) continue;  // decimal in this file
    routes.push_back(DefaultRoute{iface, metricValue});
  }
}

// IPv6 default routes: "dest plen src splen nexthop metric refcnt use flags iface", hex.
void ipv6DefaultRoutes(const std::string& path, std::vector<DefaultRoute>& routes) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string destination, plen, source, splen, nexthop, metric, refs, use, flags, iface;
    if (!(fields >> destination >> plen >> source >> splen >> nexthop >> metric >> refs >> use >> flags >> iface)) {
      continue;
    }
    unsigned long flagBits = 0, metricValue = 0;
    if (destination != std::string(32, '0') || plen != "00") continue;
    // Unlike the IPv4 table, the metric here is hexadecimal: 00000400 is 1024. Both end up as
    // plain numbers, so the two families can be compared.
    if (!parseHex(flags, flagBits) || !parseHex(metric, metricValue)) continue;
    if (!(flagBits & kRouteUp) || (flagBits & kRouteReject)) continue;
    routes.push_back(DefaultRoute{iface, metricValue});
  }
}

// Up and running, as the kernel of this thread's namespace says.
bool interfaceIsRunning(const std::string& name) {
  // IFNAMSIZ counts the terminating zero, so a name of 15 characters is the longest that fits; the
  // zeroed request supplies the terminator that memcpy does not copy.
  if (name.size() >= IFNAMSIZ) return false;
  // The socket only gives the ioctl something to be asked on; nothing is sent through it.
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  ifreq request{};
  std::memcpy(request.ifr_name, name.c_str(), name.size());
  const bool known = ::ioctl(probe, SIOCGIFFLAGS, &request) == 0;
  ::close(probe);
  // ifr_flags is a signed short; going through unsigned short keeps a set top bit from spreading
  // into the higher bits.
  const unsigned flags = static_cast<unsigned short>(request.ifr_flags);
  return known && (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
}

// The same from a prepared sysfs tree: IFF_UP in "flags" and an operational
// state that is not down.
bool interfaceIsUpInSysfs(const std::string& folder) {
  unsigned long flags = 0;
  std::string text = readFirstLine(folder + "/flags");
  // "0x1003" becomes "1003", which has the up bit and not the loopback bit.
  if (text.compare(0, 2, "0x") == 0) text = text.substr(2);
  if (!parseHex(text, flags) || !(flags & IFF_UP) || (flags & IFF_LOOPBACK)) return false;
  const std::string operstate = readFirstLine(folder + "/operstate");
  // Other states pass, among them "unknown", which drivers without link detection report, and the
  // empty text of a missing file; then the flags alone decide.
  return operstate != "down" && operstate != "lowerlayerdown" && operstate != "notpresent";
}

bool interfaceIsMobileBroadband(const std::string& name, const std::string& folder) {
  if (name.compare(0, 4, "wwan") == 0) return true;
  std::ifstream uevent(folder + "/uevent");
  std::string line;
  while (std::getline(uevent, line)) {
    if (line == "DEVTYPE=wwan") return true;
  }
  return false;
}

// Interfaces with an IPv4 address outside 127/8 and 169.254/16, or an IPv6
// address outside ::1 and fe80::/10, as this thread's namespace has them.
std::vector<std::string> liveAddressedInterfaces() {
  std::vector<std::string> names;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return names;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    bool usable = false;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const std::uint32_t host = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
      usable = (host >> 24) != 127 && (host >> 16) != 0xA9FE && host != 0;
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
      usable = !IN6_IS_ADDR_LOOPBACK(&address) && !IN6_IS_ADDR_LINKLOCAL(&address) &&
               !IN6_IS_ADDR_UNSPECIFIED(&address);
    }
    // An interface with several usable addresses is listed once for each of them.
    if (usable) names.emplace_back(entry->ifa_name);
  }
  ::freeifaddrs(list);
  return names;
}

}  // namespace

NetworkKind classifyNetwork(const NetworkStatePaths& paths) {
  std::vector<DefaultRoute> routes;
  ipv4DefaultRoutes(paths.procNet + "/route", routes);
  ipv6DefaultRoutes(paths.procNet + "/ipv6_route", routes);
  const DefaultRoute* best = nullptr;
  for (const DefaultRoute& route : routes) {
    // The name becomes part of a sysfs path below, so one with a slash, which would lead to
    // another folder, is passed over.
    if (route.interface == "lo" || route.interface.find('/') != std::string::npos) continue;
    const bool up = paths.interfaceStateFromSysfs ? interfaceIsUpInSysfs(paths.sysClassNet + "/" + route.interface)
                                                  : interfaceIsRunning(route.interface);
    if (!up) continue;
    // With metrics 100 and 700 the route with 100 wins. On a tie the earlier one stays, so IPv4
    // goes before IPv6.
    if (!best || route.metric < best->metric) best = &route;
  }
  if (best)
    return interfaceIsMobileBroadband(best->interface, paths.sysClassNet + "/" + best->interface) ? NetworkCellular
                                                                                                   : NetworkWiFi;
  // No way out, but a local network: its devices are reachable.
  NetworkKind local = NetworkNone;
  const std::vector<std::string> addressed =
      paths.addressedInterfaces ? paths.addressedInterfaces() : liveAddressedInterfaces();
  for (const std::string& name : addressed) {
    if (name == "lo" || name.empty() || name.find('/') != std::string::npos) continue;
    const bool up = paths.interfaceStateFromSysfs ? interfaceIsUpInSysfs(paths.sysClassNet + "/" + name)
                                                  : interfaceIsRunning(name);
    if (!up) continue;
    // One interface that is no modem settles the answer; a modem is only remembered, as a later
    // name may still be something else.
    if (!interfaceIsMobileBroadband(name, paths.sysClassNet + "/" + name)) return NetworkWiFi;
    local = NetworkCellular;
  }
  return local;
}

LinuxReachability::LinuxReachability(NetworkStatePaths paths, std::chrono::milliseconds recheckInterval)
    : m_paths(std::move(paths)), m_recheck(recheckInterval) {}

// The thread uses this object's members, so it has to be joined before they go.
LinuxReachability::~LinuxReachability() { watch(nullptr); }

NetworkKind LinuxReachability::current() { return classifyNetwork(m_paths); }

void LinuxReachability::watch(std::function<void(NetworkKind)> changed) {
  std::thread finished;
  int stopFd = -1;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_changed = std::move(changed);
    if (m_changed) {
      // A running thread is kept: it copies m_changed at each change and so picks up the new
      // handler.
      if (m_thread.joinable()) return;
      int netlinkFd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
      if (netlinkFd >= 0) {
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                            RTMGRP_IPV6_ROUTE;
        if (::bind(netlinkFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
          HALVIO_LOG("Reachability: no netlink route messages (" << errno << "); re-checking on a timer only");
          ::close(netlinkFd);
          netlinkFd = -1;
        }
      }
      m_stopFd = ::eventfd(0, EFD_CLOEXEC);
      if (m_stopFd < 0) {
        if (netlinkFd >= 0) ::close(netlinkFd);
        throw std::runtime_error("Reachability: cannot make an event descriptor");
      }
      // The thread gets its own copy of the descriptor, because watch() resets m_stopFd while the
      // thread may still be polling it.
      const int stop = m_stopFd;
      m_thread = std::thread([this, netlinkFd, stop] { run(netlinkFd, stop); });
      return;
    }
    if (!m_thread.joinable()) return;
    const std::uint64_t one = 1;
    if (::write(m_stopFd, &one, sizeof one) < 0) {
      HALVIO_LOG("Reachability: cannot signal the watcher (" << errno << ")");
    }
    // Taking the thread and descriptor out of the members lets a later watch() start anew as soon
    // as the lock is released.
    finished.swap(m_thread);
    stopFd = m_stopFd;
    m_stopFd = -1;
  }
  // Joined without the lock, since run() takes m_mutex to copy the handler and would otherwise
  // never finish. The descriptor is closed only after the thread has stopped polling it.
  finished.join();
  ::close(stopFd);
}

void LinuxReachability::run(int netlinkFd, int stopFd) {
  // The state at the start is the baseline: the handler hears of differences from it, not of the
  // state itself.
  NetworkKind last = classifyNetwork(m_paths);
  std::vector<char> buffer(16384);
  for (;;) {
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {netlinkFd, POLLIN, 0}};
    const int count = netlinkFd >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, static_cast<int>(m_recheck.count()));
    // A timeout or an interrupting signal falls through to the re-check below.
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    if (count == 2 && fds[1].revents) {
      // Only the fact that something changed matters: drain and re-check.
      while (::recv(netlinkFd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
      }
    }
    const NetworkKind now = classifyNetwork(m_paths);
    if (now == last) continue;
    last = now;
    // The handler is called on a copy, outside the lock, so a slow one does not block watch() from
    // replacing it.
    std::function<void(NetworkKind)> changed;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      changed = m_changed;
    }
    // An exception leaving the thread would end the program. As last is already updated, a failed
    // call is not repeated for the same state.
    try {
      if (changed) changed(now);
    } catch (const std::exception& e) {
      HALVIO_LOG("Reachability: change handler failed: " << halvio::quotedForLog(e.what()));
    }
  }
  if (netlinkFd >= 0) ::close(netlinkFd);
}

}  // namespace halvio
