// delay_relay: a TCP relay that delays each direction by a fixed time, for
// trying a client over a link with latency where there is no netem.
//
//   delay_relay LISTEN_ADDRESS TARGET_ADDRESS TARGET_PORT DELAY_MS
//
// Listens on an ephemeral port of LISTEN_ADDRESS (printed as "port=N" on
// standard output once it accepts) and relays every connection to the target,
// each direction DELAY_MS milliseconds late (round trip: twice that). Runs
// until SIGINT or SIGTERM. Numeric IPv4 addresses only.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "bench_options.h"
#include "delay_relay.h"

int main(int argc, char** argv) {
  long port = 0;
  double delayMs = 0;
  int status = 0;
  const auto read = [&] {
    if (argc != 5) throw halvio::bench::UsageError("four arguments are needed");
    port = halvio::bench::wholeValue("TARGET_PORT", argv[3], 1, 65535);
    delayMs = halvio::bench::numberValue("DELAY_MS", argv[4], 0, halvio::bench::kMaxDelayMs);
  };
  if (!halvio::bench::readBenchArgs("delay_relay",
                                    "usage: delay_relay LISTEN_ADDRESS TARGET_ADDRESS TARGET_PORT DELAY_MS\n",
                                    argc, argv, read, status))
    return status;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts: sigwait below takes them
  try {
    halvio::bench::DelayRelay relay(argv[1], argv[2], static_cast<uint16_t>(port),
                                    std::chrono::microseconds(static_cast<long long>(delayMs * 1000)));
    std::printf("port=%u\n", relay.port());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "delay_relay: %s\n", e.what());
    return 1;
  }
  return 0;
}
