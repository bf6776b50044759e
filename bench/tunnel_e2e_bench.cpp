// SMB download through the whole tunnel (lwIP, adapter, router, the peer
// link encrypted with the session's cipher, the far-end node double, its TAP
// device, the kernel) against the same download through the operating
// system's TCP stack, from one smbd at the node's tunnel address, in one run.
// Prints each figure, the ratio tunnel / system, and where the CPU time of
// the tunnel runs went, thread by thread.
//
//   tunnel_e2e_bench [--runs N] [--mib M] [--cipher ID] [--udp] [--one-way-delay-ms D]
//                                          (defaults: 3 runs, 256 MiB, the
//                                           default choice (3), direct TCP,
//                                           no delay)
//
// --one-way-delay-ms adds the same latency to each direction of both paths
// (round trip: twice D): the system path goes through a relay that delays
// each direction (DelayRelay), the tunnel's frames wait that long in each
// direction between the far-end node's links and its TAP.
//
// Runs only inside a private network namespace as root (bench/tunnel-e2e
// starts it under "unshare -n"): it creates the node's TAP device.
#include <dirent.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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
#include <vector>

#include "bench_options.h"
#include "delay_relay.h"
#include "doubles/peernet/peernet_double.h"
#include "doubles/peernet/peernet_node.h"
#include "p2p/adapter/p2p_adapter.h"
#include "p2p/core/p2p_conn_open.h"
#include "p2p/core/p2p_context.h"
#include "p2p/core/p2p_layers.h"
#include "p2p/core/p2p_params.h"
#include "p2p/core/p2p_session.h"
#include "p2p/core/router.h"
#include "peers/smbd_server.h"
#include "peers/temp_dir.h"
#include "platform/process_init.h"
#include "process_figures.h"
#include "smb/connection_factory.h"
#include "smb/smb_file.h"
#include "tap_ack_receiver.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string sha1Hex(const std::string& text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  char out[2 * SHA_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
  return out;
}

double download(const std::string& url, const std::string& target, com_tobrant::Transport transport) {
  com_tobrant::setConnectionCreator(
      [transport](const std::string& u) { return com_tobrant::makeConnection(u, transport); });
  std::remove(target.c_str());
  const auto begin = Clock::now();
  com_tobrant::SMBFile remote(url.c_str(), false);
  remote.download(target, {});
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  com_tobrant::setConnectionCreator({});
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
  int cipher = -1;
  bool udp = false;
  std::chrono::microseconds delay{0};
  int status = 0;
  const auto read = [&] {
    halvio::bench::BenchArgs args(argc, argv);
    while (args.next()) {
      if (args.is("--udp"))
        udp = true;
      else if (args.is("--runs"))
        runs = static_cast<int>(args.whole(1, 1000));
      else if (args.is("--mib"))
        mib = static_cast<std::uint64_t>(args.whole(1, 1L << 20));
      else if (args.is("--cipher"))
        cipher = static_cast<int>(args.whole(0, 255));
      else if (args.is("--one-way-delay-ms"))
        delay = std::chrono::microseconds(
            static_cast<long long>(args.number(0, halvio::bench::kMaxDelayMs) * 1000));
      else
        args.unknown();
    }
  };
  if (!halvio::bench::readBenchArgs(
          "tunnel_e2e_bench",
          "usage: tunnel_e2e_bench [--runs N] [--mib M] [--cipher ID] [--udp] [--one-way-delay-ms D]\n"
          "Run it through bench/tunnel-e2e (a private network namespace).\n",
          argc, argv, read, status))
    return status;
  try {
    halvio::test::PeernetLineDouble events;
    halvio::test::PeernetControlDouble server;
    server.addUser("phone", sha1Hex("secret"));
    server.setTunnelAddress("5.0.0.2", "255.0.0.0");
    server.setLineNotifier([&](const std::string&) { events.sendEvents(); });
    halvio::test::PeernetNodeOptions nodeOptions;
    nodeOptions.oneWayDelay = delay;
    halvio::test::PeernetNode node(server, nodeOptions);
    if (cipher >= 0) node.device().setEncTypes(cipher == 0 ? "0-0" : std::to_string(cipher) + "-1");

    halvio::test::SmbdOptions options;
    options.address = node.tunnelAddress();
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

    p2p_install_layers();
    p2p_context* context = p2p_new();
    p2p_init(context);
    p2p_set_param_str("peer_host", "127.0.0.1");
    p2p_set_param_int("peer_port", server.port());
    p2p_set_param_str("event_host", "127.0.0.1");
    p2p_set_param_int("event_port", events.port());
    p2p_set_ctx_param_int(context, "encryption", 1);
    p2p_set_ctx_param_int(context, "reuse_connection_method", 0);
    p2p_set_ctx_param_int(context, "connection_try_mask", udp ? 0x06 : 0);
    p2p_app_ops app{};
    if (p2p_start(context, "phone", "secret", &app, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("the session did not start");
    p2p_conn_info info{};
    const int opened = p2p_open(context, "X", nullptr, udp ? 2 : 1, nullptr, nullptr, &info);
    if (opened < 0) throw std::runtime_error("the link did not open: " + std::to_string(opened));
    std::printf("link: %s, try %d, cipher %d\n", info.conn_type == 1 ? "UDP" : "TCP", info.conn_try, info.enc_type);

    halvio::test::TempDir temp("tunnel-e2e-bench");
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
      const auto before = threadTimes();
      const std::uint64_t in = node.links().back().framesIn, out = node.links().back().framesOut;
      tunnel.push_back(download(url, target, com_tobrant::Transport::Tunnel));
      const auto after = threadTimes();
      for (const auto& [name, seconds] : after) spent[name] += seconds - (before.count(name) ? before.at(name) : 0);
      std::printf("run %d: system %.2f s (%.1f MiB/s), tunnel %.2f s (%.1f MiB/s); link frames to node %llu, "
                  "from node %llu\n",
                  r + 1, system.back(), mib / system.back(), tunnel.back(), mib / tunnel.back(),
                  static_cast<unsigned long long>(node.links().back().framesIn - in),
                  static_cast<unsigned long long>(node.links().back().framesOut - out));
    }
    const double s = mib / best(system), t = mib / best(tunnel);
    std::printf("SMB download of %llu MiB, best of %d: system %.1f MiB/s, whole tunnel %.1f MiB/s\n",
                static_cast<unsigned long long>(mib), runs, s, t);
    std::printf("ratio tunnel/system: %.2f (goal >= 0.4 without a delay)\n", t / s);
    double total = 0;
    for (const auto& [name, seconds] : spent) total += seconds;
    std::printf("CPU of the tunnel runs by thread (%.1f s in %.1f s of wall time):\n", total,
                std::accumulate(tunnel.begin(), tunnel.end(), 0.0));
    for (const auto& [name, seconds] : spent)
      if (seconds >= 0.05) std::printf("  %-16s %6.2f s\n", name.c_str(), seconds);
    std::printf("router drops: in %llu out %llu; node frames dropped %llu\n",
                static_cast<unsigned long long>(router_dropped_incoming(static_cast<p2p_router*>(context->router))),
                static_cast<unsigned long long>(router_dropped_outgoing(static_cast<p2p_router*>(context->router))),
                static_cast<unsigned long long>(node.links().back().dropped));
    std::printf("acknowledgements left out as superseded by a later one of the same batch: %llu by the "
                "driver, %llu by the router\n",
                static_cast<unsigned long long>(p2p_adapter_thinned_acks()),
                static_cast<unsigned long long>(router_thinned_acks(static_cast<p2p_router*>(context->router))));
    if (delay.count() == 0) {
      // The harness's own ceiling: the kernel's stream through a TAP like the
      // node's (MTU 1400) to a receiver that only acknowledges (no link, no
      // stack, no router).
      halvio::bench::TapAckReceiver bare;
      for (int every : {0, 2}) {
        double ceiling = 0;
        for (int r = 0; r < runs; ++r)
          ceiling = std::max(ceiling,
                             bare.streamFromKernel(mib << 20, static_cast<std::uint16_t>(7200 + r + 10 * every), every));
        std::printf("bare TAP ceiling, %s: %.1f MiB/s (best of %d); as a ratio to the system's SMB download: %.2f\n",
                    every == 0 ? "acknowledged once per batch read" : "acknowledged every 2nd segment", ceiling,
                    runs, ceiling / s);
      }
    }
    std::printf("peak resident memory of this process: %.1f MiB\n", peakResidentMiB());
    relay.reset();
    p2p_stop(context);
    p2p_destroy(context);
    delete context;
    smbd.stop();
  } catch (const std::exception& e) {
    std::cerr << "tunnel_e2e_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
