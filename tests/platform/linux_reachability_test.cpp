// The network kind on Linux: from prepared /sys and /proc trees, and live in
// the test's private network namespace (a veth pair and a default route).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux_reachability.h"
#include "support/netns.h"
#include "temp_folder.h"

namespace halvio::test {
namespace {

struct Interface {
  std::string name;
  std::string flags;      // /sys/class/net/NAME/flags
  std::string operstate;
  std::string uevent;
};

// One IPv4 default route line of /proc/net/route.
std::string ipv4Default(const std::string& iface, int metric, const char* flags = "0003") {
  return iface + "\t00000000\t0102000A\t" + flags + "\t0\t0\t" + std::to_string(metric) + "\t00000000\t0\t0\t0\n";
}
std::string ipv4Subnet(const std::string& iface) {
  return iface + "\t0002000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
}
// One IPv6 default route line of /proc/net/ipv6_route.
std::string ipv6Default(const std::string& iface, const char* metric, const char* flags) {
  return std::string(32, '0') + " 00 " + std::string(32, '0') + " 00 fe800000000000000000000000000001 " + metric +
         " 00000001 00000000 " + flags + " " + iface + "\n";
}

class NetworkTree {
 public:
  NetworkTree(const std::vector<Interface>& interfaces, const std::string& route, const std::string& route6,
              std::vector<std::string> addressed = {}) {
    paths.addressedInterfaces = [addressed] { return addressed; };
    paths.sysClassNet = m_temp.path() + "/net";
    paths.procNet = m_temp.path() + "/proc";
    paths.interfaceStateFromSysfs = true;
    ::mkdir(paths.sysClassNet.c_str(), 0755);
    ::mkdir(paths.procNet.c_str(), 0755);
    for (const Interface& i : interfaces) {
      const std::string dir = paths.sysClassNet + "/" + i.name;
      ::mkdir(dir.c_str(), 0755);
      std::ofstream(dir + "/flags") << i.flags << "\n";
      std::ofstream(dir + "/operstate") << i.operstate << "\n";
      std::ofstream(dir + "/uevent") << i.uevent;
    }
    std::ofstream(paths.procNet + "/route")
        << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" << route;
    std::ofstream(paths.procNet + "/ipv6_route") << route6;
  }
  NetworkStatePaths paths;

 private:
  TempFolder m_temp;
};

TEST(LinuxReachability, TheBestDefaultRouteDecidesTheKind) {
  const Interface eth{"eth0", "0x1003", "up", "INTERFACE=eth0\n"};
  const Interface wifi{"wlan0", "0x1003", "up", "DEVTYPE=wlan\nINTERFACE=wlan0\n"};
  const Interface modem{"wwp0s20u4", "0x1091", "unknown", "DEVTYPE=wwan\nINTERFACE=wwp0s20u4\n"};
  const Interface namedModem{"wwan0", "0x1091", "unknown", "INTERFACE=wwan0\n"};
  const Interface downEth{"eth1", "0x1002", "down", "INTERFACE=eth1\n"};
  const Interface tunnel{"tun0", "0x1091", "unknown", "INTERFACE=tun0\n"};
  const Interface lo{"lo", "0x9", "unknown", "INTERFACE=lo\n"};
  const std::string loReject6 = ipv6Default("lo", "ffffffff", "00200200");

  struct Case {
    const char* what;
    std::vector<Interface> interfaces;
    std::string route;
    std::string route6;
    NetworkKind expected;
    std::vector<std::string> addressed;  // interfaces holding an address
  };
  const Case cases[] = {
      {"only loopback", {lo}, "", loReject6, NetworkNone, {"lo"}},
      {"a subnet of an interface without an address", {eth}, ipv4Subnet("eth0"), "", NetworkNone},
      // A home network without the internet: its devices are reachable.
      {"a local network but no way out", {eth}, ipv4Subnet("eth0"), "", NetworkWiFi, {"eth0"}},
      {"an addressed interface that is down", {downEth}, "", "", NetworkNone, {"eth1"}},
      {"a modem's own network alone", {modem}, "", "", NetworkCellular, {"wwp0s20u4"}},
      {"a local network beside a modem", {modem, eth}, "", "", NetworkWiFi, {"wwp0s20u4", "eth0"}},
      {"wired", {eth}, ipv4Subnet("eth0") + ipv4Default("eth0", 100), "", NetworkWiFi},
      {"Wi-Fi", {wifi}, ipv4Default("wlan0", 600), "", NetworkWiFi},
      {"modem", {modem}, ipv4Default("wwp0s20u4", 700), "", NetworkCellular},
      {"modem known by name", {namedModem}, ipv4Default("wwan0", 700), "", NetworkCellular},
      {"Wi-Fi preferred over the modem", {wifi, modem}, ipv4Default("wwp0s20u4", 700) + ipv4Default("wlan0", 600),
       "", NetworkWiFi},
      {"modem preferred over Wi-Fi", {wifi, modem}, ipv4Default("wwp0s20u4", 50) + ipv4Default("wlan0", 600), "",
       NetworkCellular},
      {"route through a down interface", {downEth}, ipv4Default("eth1", 100), "", NetworkNone},
      {"down wired, modem up", {downEth, modem}, ipv4Default("eth1", 10) + ipv4Default("wwp0s20u4", 700), "",
       NetworkCellular},
      {"a rejecting default route", {eth}, ipv4Default("eth0", 100, "0201"), "", NetworkNone},
      {"a route not up", {eth}, ipv4Default("eth0", 100, "0002"), "", NetworkNone},
      {"IPv6 only", {eth}, "", ipv6Default("eth0", "00000400", "00450003"), NetworkWiFi},
      {"IPv6 through the modem", {modem}, "", ipv6Default("wwp0s20u4", "00000400", "00450003"), NetworkCellular},
      {"unknown kind of link (a tunnel)", {tunnel}, ipv4Default("tun0", 0), "", NetworkWiFi},
      {"an interface the tree does not know", {}, ipv4Default("eth9", 0), "", NetworkNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetworkTree tree(c.interfaces, c.route, c.route6, c.addressed);
    EXPECT_EQ(c.expected, classifyNetwork(tree.paths));
  }
  NetworkStatePaths nowhere{"/nonexistent/net", "/nonexistent/proc"};
  EXPECT_EQ(NetworkNone, classifyNetwork(nowhere));
}

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

TEST(LinuxReachability, FollowsTheLiveNetworkOfItsNamespace) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();  // interfaces are added below: never outside our own namespace
  // A veth pair: both ends up gives the link a carrier (running).
  ASSERT_EQ(0, run("ip link add hvlink0 type veth peer name hvlink1"));
  LinuxReachability reachability({}, std::chrono::seconds(30));
  EXPECT_EQ(NetworkNone, reachability.current());

  std::mutex mutex;
  std::condition_variable cond;
  std::vector<NetworkKind> seen;
  reachability.watch([&](NetworkKind kind) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(kind);
    cond.notify_all();
  });
  const auto waitFor = [&](std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= count; });
  };

  ASSERT_EQ(0, run("ip addr add 10.77.0.1/24 dev hvlink0"));
  ASSERT_EQ(0, run("ip link set hvlink1 up"));
  ASSERT_EQ(0, run("ip link set hvlink0 up"));
  ASSERT_EQ(0, run("ip route add default via 10.77.0.2 dev hvlink0"));
  ASSERT_TRUE(waitFor(1));
  EXPECT_EQ(NetworkWiFi, reachability.current());

  ASSERT_EQ(0, run("ip link del hvlink0"));  // takes its peer and the route with it
  ASSERT_TRUE(waitFor(2));
  reachability.watch(nullptr);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ((std::vector<NetworkKind>{NetworkWiFi, NetworkNone}), seen);
}

}  // namespace
}  // namespace halvio::test
