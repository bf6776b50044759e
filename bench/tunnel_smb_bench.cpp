// SMB download through the tunnel's user-space TCP/IP stack (lwIP, adapter,
// router, tap route) against the same download through the operating
// system's TCP stack, from one smbd at the tap's address, in one run. Prints
// each figure and the ratio tunnel / system.
//
//   tunnel_smb_bench [--runs N] [--mib M] [--one-way-delay-ms D]
//                                        (defaults: 3 runs, 256 MiB, no delay)
//
// --one-way-delay-ms adds the same latency to each direction of both paths
// (round trip: twice D): the system path goes through a relay that delays
// each direction (DelayRelay), the tunnel path's frames wait that long in
// each direction between the router and the TAP.
//
// Runs only inside a private network namespace as root (bench/tunnel-smb
// starts it under "unshare -n"): it creates the TAP device tap0.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_options.h"
#include "delay_relay.h"
#include "p2p/adapter/p2p_adapter.h"
#include "p2p/adapter/tunnel_stream.h"
#include "p2p/core/router.h"
#include "peers/smbd_server.h"
#include "peers/tap_route.h"
#include "peers/temp_dir.h"
#include "platform/process_init.h"
#include "process_figures.h"
#include "smb/connection_factory.h"
#include "smb/smb_file.h"
#include "tap_ack_receiver.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1024.0 * 1024.0;

double download(const std::string& url, const std::string& target, com_tobrant::Transport transport) {
  com_tobrant::setConnectionCreator(
      [transport](const std::string& u) { return com_tobrant::makeConnection(u, transport); });
  boost::filesystem::remove(target);
  const auto begin = Clock::now();
  com_tobrant::SMBFile remote(url.c_str(), false);
  remote.download(target, {});
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  com_tobrant::setConnectionCreator({});
  return seconds;
}

// A kernel socket at host:port sends bytes as fast as it can; the reader
// (through the tunnel's stack or the system's) takes them in 64 KiB reads.
// Seconds for the whole stream: the pipe alone, without SMB's request and
// reply turns.
// With a delay, the system's reader goes through a delay relay.
double rawStream(const std::string& host, std::uint16_t port, std::uint64_t bytes, bool tunnel,
                 std::chrono::microseconds delay) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &at.sin_addr);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 1) != 0)
    throw std::runtime_error("raw stream: cannot listen");
  std::unique_ptr<halvio::bench::DelayRelay> relay;
  sockaddr_in via = at;
  if (!tunnel && delay.count() > 0) {
    relay = std::make_unique<halvio::bench::DelayRelay>(host, host, port, delay);
    via.sin_port = htons(relay->port());
  }
  std::thread sender([&] {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<char> block(1 << 16, 'x');
    for (std::uint64_t sent = 0; sent < bytes;) {
      const ssize_t n = ::send(c, block.data(), std::min<std::uint64_t>(block.size(), bytes - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::uint64_t>(n);
    }
    ::close(c);
  });
  std::vector<char> buffer(1 << 16);
  std::uint64_t got = 0;
  const auto begin = Clock::now();
  if (tunnel) {
    TunnelStream stream(std::chrono::seconds(15));
    if (stream.connect(host, port)) throw std::runtime_error("raw stream: tunnel connect failed");
    std::error_code ec;
    for (long n; (n = stream.readSome(buffer.data(), buffer.size(), ec)) > 0;) got += static_cast<std::uint64_t>(n);
  } else {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&via), sizeof via) != 0) throw std::runtime_error("raw stream: connect");
    for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) got += static_cast<std::uint64_t>(n);
    ::close(fd);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  sender.join();
  relay.reset();
  ::close(listener);
  if (got != bytes) throw std::runtime_error("raw stream: short");
  return seconds;
}

using halvio::bench::best;
using halvio::bench::peakResidentMiB;
using halvio::bench::threadTimes;

}  // namespace

int main(int argc, char** argv) {
  halvio::initProcess();
  int runs = 3;
  std::uint64_t mib = 256;
  std::chrono::microseconds delay{0};
  int status = 0;
  const auto read = [&] {
    halvio::bench::BenchArgs args(argc, argv);
    while (args.next()) {
      if (args.is("--runs"))
        runs = static_cast<int>(args.whole(1, 1000));
      else if (args.is("--mib"))
        mib = static_cast<std::uint64_t>(args.whole(1, 1L << 20));
      else if (args.is("--one-way-delay-ms"))
        delay = std::chrono::microseconds(
            static_cast<long long>(args.number(0, halvio::bench::kMaxDelayMs) * 1000));
      else
        args.unknown();
    }
  };
  if (!halvio::bench::readBenchArgs("tunnel_smb_bench",
                                    "usage: tunnel_smb_bench [--runs N] [--mib M] [--one-way-delay-ms D]\n"
                                    "Run it through bench/tunnel-smb (a private network namespace).\n",
                                    argc, argv, read, status))
    return status;
  try {
    halvio::test::TapRouteOptions tapOptions;
    tapOptions.oneWayDelay = delay;
    halvio::test::TapRoute tap(tapOptions);
    halvio::test::SmbdOptions options;
    options.address = tap.peerAddress();
    halvio::test::SmbdServer smbd(options);
    {
      std::ofstream out(smbd.sharePath() + "/big.bin", std::ios::binary);
      std::mt19937 generator(5);
      std::vector<char> piece(1 << 20);
      for (std::uint64_t i = 0; i < mib; ++i) {
        for (char& c : piece) c = static_cast<char>(generator() >> 24);
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      }
    }
    smbd.start();
    halvio::test::TempDir temp("tunnel-bench");
    const std::string url = "smb://" + smbd.user() + ":" + smbd.password() + "@" + smbd.address() + "/" +
                            smbd.shareName() + "/big.bin";
    // The system path through the delay relay when there is a delay.
    std::unique_ptr<halvio::bench::DelayRelay> relay;
    std::string systemUrl = url;
    if (delay.count() > 0) {
      relay = std::make_unique<halvio::bench::DelayRelay>(smbd.address(), smbd.address(), smbd.port(), delay);
      systemUrl = "smb://" + smbd.user() + ":" + smbd.password() + "@" + smbd.address() + ":" +
                  std::to_string(relay->port()) + "/" + smbd.shareName() + "/big.bin";
      std::printf("one-way delay %.1f ms on both paths (round trip %.1f ms)\n", delay.count() / 1000.0,
                  delay.count() / 500.0);
    }
    const std::string target = temp.path() + "/big.bin";
    std::vector<double> system, tunnel;
    std::map<std::string, double> spent;
    for (int r = 0; r < runs; ++r) {
      system.push_back(download(systemUrl, target, com_tobrant::Transport::System));
      const std::uint64_t toPeer = tap.framesToPeer(), fromPeer = tap.framesFromPeer();
      const auto before = threadTimes();
      tunnel.push_back(download(url, target, com_tobrant::Transport::Tunnel));
      const auto after = threadTimes();
      for (const auto& [name, seconds] : after) spent[name] += seconds - (before.count(name) ? before.at(name) : 0);
      std::printf("run %d: system %.2f s (%.1f MiB/s), tunnel %.2f s (%.1f MiB/s); tunnel frames out %llu in %llu\n",
                  r + 1, system.back(), mib / system.back(), tunnel.back(), mib / tunnel.back(),
                  static_cast<unsigned long long>(tap.framesToPeer() - toPeer),
                  static_cast<unsigned long long>(tap.framesFromPeer() - fromPeer));
    }
    const double s = mib / best(system), t = mib / best(tunnel);
    std::printf("SMB download of %llu MiB, best of %d: system %.1f MiB/s, tunnel (lwIP + tap route) %.1f MiB/s\n",
                static_cast<unsigned long long>(mib), runs, s, t);
    std::printf("ratio tunnel/system: %.2f (goal >= %.1f)\n", t / s, delay.count() > 0 ? 0.6 : 0.5);
    double total = 0;
    for (const auto& [name, seconds] : spent) total += seconds;
    std::printf("CPU of the tunnel downloads by thread (%.1f s in %.1f s of wall time):\n", total,
                std::accumulate(tunnel.begin(), tunnel.end(), 0.0));
    for (const auto& [name, seconds] : spent)
      if (seconds >= 0.05) std::printf("  %-16s %6.2f s\n", name.c_str(), seconds);
    std::uint64_t tapDropped = 0;
    std::ifstream("/sys/class/net/" + tap.device() + "/statistics/tx_dropped") >> tapDropped;
    std::printf("frames the kernel dropped at the TAP (its queue full): %llu\n",
                static_cast<unsigned long long>(tapDropped));
    std::printf("frames dropped: to tunnel %llu, to stack %llu; router drops in %llu out %llu\n",
                static_cast<unsigned long long>(p2p_adapter_dropped_to_tunnel()),
                static_cast<unsigned long long>(p2p_adapter_dropped_to_stack()),
                static_cast<unsigned long long>(router_dropped_incoming(tap.router())),
                static_cast<unsigned long long>(router_dropped_outgoing(tap.router())));
    std::printf("acknowledgements left out as superseded by a later one of the same batch: %llu by the "
                "driver, %llu by the router\n",
                static_cast<unsigned long long>(p2p_adapter_thinned_acks()),
                static_cast<unsigned long long>(router_thinned_acks(tap.router())));
    std::vector<double> rawSystem, rawTunnel;
    for (int r = 0; r < runs; ++r) {
      rawSystem.push_back(
          rawStream(tap.peerAddress(), static_cast<std::uint16_t>(7100 + 2 * r), mib << 20, false, delay));
      rawTunnel.push_back(
          rawStream(tap.peerAddress(), static_cast<std::uint16_t>(7101 + 2 * r), mib << 20, true, delay));
    }
    std::printf("plain TCP stream of %llu MiB, best of %d: system %.1f MiB/s, tunnel %.1f MiB/s, ratio %.2f\n",
                static_cast<unsigned long long>(mib), runs, mib / best(rawSystem), mib / best(rawTunnel),
                best(rawSystem) / best(rawTunnel));
    if (delay.count() == 0) {
      // The harness's own ceiling: the kernel's stream through a second TAP
      // (MTU 1400) to a receiver that only acknowledges (no stack, no
      // router, no copy), read the way the tap route reads.
      halvio::bench::TapAckReceiver bare;
      for (int every : {0, 2}) {
        std::vector<double> bareRuns;
        for (int r = 0; r < runs; ++r)
          bareRuns.push_back(bare.streamFromKernel(mib << 20, static_cast<std::uint16_t>(7200 + r + 10 * every), every));
        const double ceiling = *std::max_element(bareRuns.begin(), bareRuns.end());
        std::printf("bare TAP ceiling, %s: %.1f MiB/s (best of %d); as a ratio to the system's SMB download: %.2f\n",
                    every == 0 ? "acknowledged once per batch read" : "acknowledged every 2nd segment", ceiling,
                    runs, ceiling / s);
      }
    }
    std::printf("peak resident memory of this process: %.1f MiB (goal < 128)\n", peakResidentMiB());
    relay.reset();
    smbd.stop();
  } catch (const std::exception& e) {
    std::cerr << "tunnel_smb_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
