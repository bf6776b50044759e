// SMB download through the tunnel's user-space TCP/IP stack (lwIP, adapter,
// router, tap route) against the same download through the operating
// system's TCP stack, from one smbd at the tap's address, in one run. Prints
// each figure and the ratio tunnel / system.
//
//   tunnel_smb_bench [--runs N] [--mib M]      (defaults: 3 runs, 256 MiB)
//
// Runs only inside a private network namespace as root (bench/tunnel-smb
// starts it under "unshare -n"): it creates the TAP device tap0.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "p2p/adapter/p2p_adapter.h"
#include "p2p/adapter/tunnel_stream.h"
#include "p2p/core/router.h"
#include "peers/smbd_server.h"
#include "peers/tap_route.h"
#include "peers/temp_dir.h"
#include "platform/process_init.h"
#include "smb/connection_factory.h"
#include "smb/smb_file.h"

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
double rawStream(const std::string& host, std::uint16_t port, std::uint64_t bytes, bool tunnel) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &at.sin_addr);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 1) != 0)
    throw std::runtime_error("raw stream: cannot listen");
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
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) throw std::runtime_error("raw stream: connect");
    for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) got += static_cast<std::uint64_t>(n);
    ::close(fd);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  sender.join();
  ::close(listener);
  if (got != bytes) throw std::runtime_error("raw stream: short");
  return seconds;
}

double best(const std::vector<double>& v) {
  double b = v.front();
  for (double x : v) b = std::min(b, x);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  halvio::initProcess();
  int runs = 3;
  std::uint64_t mib = 256;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs") runs = std::stoi(argv[i + 1]);
    if (flag == "--mib") mib = std::stoull(argv[i + 1]);
  }
  try {
    halvio::test::TapRoute tap;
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
    const std::string target = temp.path() + "/big.bin";
    std::vector<double> system, tunnel;
    for (int r = 0; r < runs; ++r) {
      system.push_back(download(url, target, com_tobrant::Transport::System));
      const std::uint64_t toPeer = tap.framesToPeer(), fromPeer = tap.framesFromPeer();
      tunnel.push_back(download(url, target, com_tobrant::Transport::Tunnel));
      std::printf("run %d: system %.2f s (%.1f MiB/s), tunnel %.2f s (%.1f MiB/s); tunnel frames out %llu in %llu\n",
                  r + 1, system.back(), mib / system.back(), tunnel.back(), mib / tunnel.back(),
                  static_cast<unsigned long long>(tap.framesToPeer() - toPeer),
                  static_cast<unsigned long long>(tap.framesFromPeer() - fromPeer));
    }
    const double s = mib / best(system), t = mib / best(tunnel);
    std::printf("SMB download of %llu MiB, best of %d: system %.1f MiB/s, tunnel (lwIP + tap route) %.1f MiB/s\n",
                static_cast<unsigned long long>(mib), runs, s, t);
    std::printf("ratio tunnel/system: %.2f (goal >= 0.5)\n", t / s);
    std::printf("frames dropped: to tunnel %llu, to stack %llu; router drops in %llu out %llu\n",
                static_cast<unsigned long long>(p2p_adapter_dropped_to_tunnel()),
                static_cast<unsigned long long>(p2p_adapter_dropped_to_stack()),
                static_cast<unsigned long long>(router_dropped_incoming(tap.router())),
                static_cast<unsigned long long>(router_dropped_outgoing(tap.router())));
    std::vector<double> rawSystem, rawTunnel;
    for (int r = 0; r < runs; ++r) {
      rawSystem.push_back(rawStream(tap.peerAddress(), static_cast<std::uint16_t>(7100 + 2 * r), mib << 20, false));
      rawTunnel.push_back(rawStream(tap.peerAddress(), static_cast<std::uint16_t>(7101 + 2 * r), mib << 20, true));
    }
    std::printf("plain TCP stream of %llu MiB, best of %d: system %.1f MiB/s, tunnel %.1f MiB/s, ratio %.2f\n",
                static_cast<unsigned long long>(mib), runs, mib / best(rawSystem), mib / best(rawTunnel),
                best(rawSystem) / best(rawTunnel));
    smbd.stop();
  } catch (const std::exception& e) {
    std::cerr << "tunnel_smb_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
