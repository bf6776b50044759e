// Measures the streaming server against a direct SMB read by our own client,
// in one run, on one smbd speaking NT1 and the same file:
// - throughput: a full GET of a large file through http://127.0.0.1:8787 by
//   curl, against SMBFile reading the whole file in-process (the same reads
//   the server makes, with no HTTP and no player behind them); goal >= 0.9x
//   (median of the rounds);
//   beside it, the same GET by a plain socket reader of this process (what
//   the server gives without curl's own cost; goal >= 0.9x as well), the CPU time of this process
//   on each side and the time its threads waited for a processor, curl's
//   CPU time, and the load average: on a busy machine the waiting, not the
//   work, is what the stream's extra hand-offs cost;
// - time to first byte of a range request near the end of the file (a
//   player's seek), against the direct client's time to connect, open and
//   read its first chunk there; goal <= 0.5x (the server reads through the
//   session its earlier requests opened).
//
//   streaming_vs_smb [--runs N] [--mib M]      (defaults: 5 runs, 256 MiB)
//
// Runs only inside a private network namespace (bench/streaming-vs-smb starts
// it under "unshare -n"), where its smbd may own port 445 and the server 8787.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_options.h"
#include "media/streaming/streaming_server.h"
#include "peers/smbd_server.h"
#include "peers/temp_dir.h"
#include "platform/log.h"
#include "platform/process_init.h"
#include "platform/url.h"
#include "smb/smb_file.h"
#include "timed_command.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1024.0 * 1024.0;

struct Settings {
  int runs = 5;
  uint64_t mib = 256;
};

constexpr const char* kUsage =
    "usage: streaming_vs_smb [--runs N] [--mib M]   (defaults: 5 runs, 256 MiB)\n"
    "Run it through bench/streaming-vs-smb (a private network namespace).\n";

Settings parseArguments(int argc, char** argv) {
  Settings s;
  halvio::bench::BenchArgs args(argc, argv);
  while (args.next()) {
    if (args.is("--runs"))
      s.runs = static_cast<int>(args.whole(1, 1000));
    else if (args.is("--mib"))
      s.mib = static_cast<uint64_t>(args.whole(1, 1L << 20));
    else
      args.unknown();
  }
  return s;
}

// Pseudo-random bytes (xorshift): incompressible, and quick to make.
void writeLargeFile(const std::string& path, uint64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (uint64_t done = 0; done < bytes; done += block.size() * 8) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min<uint64_t>(bytes - done, block.size() * 8)));
  }
  out.close();
  if (!out) throw std::runtime_error("cannot write the test file");
}

// The system's load average of the last minute: how busy the machine was
// (the figures of one run compare its two sides, which share that load).
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string minute;
  return in >> minute ? minute : std::string("?");
}

// CPU time of all of this process's threads, and the time they spent ready
// to run but waiting for a processor (/proc/self/task/*/schedstat): what a
// side of a round cost, and how much of its time the machine's load took.
struct ThreadTimes {
  double cpu = 0;
  double waiting = 0;
  ThreadTimes operator-(const ThreadTimes& o) const { return {cpu - o.cpu, waiting - o.waiting}; }
};

ThreadTimes processThreadTimes() {
  ThreadTimes t;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return t;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/schedstat");
    double cpuNs = 0, waitingNs = 0;
    if (in >> cpuNs >> waitingNs) {
      t.cpu += cpuNs / 1e9;
      t.waiting += waitingNs / 1e9;
    }
  }
  ::closedir(dir);
  return t;
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Reads [offset, offset + length) through a fresh connection; returns the
// seconds to the first chunk (connect, find, open and one read included) and
// the total seconds.
std::pair<double, double> directRead(const std::string& url, uint64_t offset, uint64_t length) {
  const Clock::time_point start = Clock::now();
  com_tobrant::SMBFile file(url.c_str(), false);
  if (!file.exists()) throw std::runtime_error("the test file is not on the share");
  file.open(false);
  double firstByte = -1;
  uint64_t got = 0;
  file.read(offset, length,
            [&](uint64_t count, const uint8_t*) {
              if (firstByte < 0) firstByte = seconds(start);
              got += count;
              return true;
            },
            0);
  file.close();
  if (got != length) throw std::runtime_error("direct read: " + std::to_string(got) + " of " + std::to_string(length));
  return {firstByte, seconds(start)};
}

struct CurlFigures {
  double cpu = 0;  // curl's own
  double firstByte = 0;
  double total = 0;
  uint64_t bytes = 0;
};

CurlFigures curlGet(const std::string& url, const std::vector<std::string>& extra, const std::string& scratch) {
  std::vector<std::string> argv = {"curl", "-sS", "-o", "/dev/null", "-w",
                                   "%{http_code} %{size_download} %{time_starttransfer} %{time_total}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  const halvio::bench::TimedResult r = halvio::bench::runTimed(argv, scratch);
  if (r.exitCode != 0) throw std::runtime_error("curl exited with " + std::to_string(r.exitCode) + ": " + r.errors);
  std::istringstream in(r.output);
  int status = 0;
  CurlFigures f;
  in >> status >> f.bytes >> f.firstByte >> f.total;
  f.cpu = r.cpuSeconds;
  if (status != 200 && status != 206) throw std::runtime_error("curl got status " + std::to_string(status));
  return f;
}

// A full GET through the server by a reader of this process that takes
// what arrives in reads of 1 MiB and looks at nothing but the byte count:
// the server's side of a GET without the cost of curl's. Returns the seconds
// from connecting to the server's close.
double socketGet(const std::string& localUrl, uint64_t expectedBody) {
  const std::string prefix = "http://127.0.0.1:8787";
  const std::string request = "GET " + localUrl.substr(prefix.size()) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const Clock::time_point start = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8787);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<char> buffer(1 << 20);
  uint64_t received = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) received += static_cast<uint64_t>(n);
  }
  ::close(fd);
  const double total = seconds(start);
  // The head is a few hundred bytes; the body must be all there.
  if (received < expectedBody || received > expectedBody + 4096) {
    throw std::runtime_error("socket GET received " + std::to_string(received) + " bytes");
  }
  return total;
}

int run(const Settings& settings) {
  halvio::test::SmbdServer smbd;
  const uint64_t size = settings.mib * 1024 * 1024;
  writeLargeFile(smbd.sharePath() + "/large.bin", size);
  smbd.start();
  halvio::test::TempDir scratch("strbench");
  const std::string smbUrl =
      Url::compose("smb", smbd.user(), smbd.password(), smbd.address(), "", smbd.shareName() + "/large.bin");
  const std::string localUrl = StreamingServer::instance().streamableUrl(smbUrl);

  std::printf("streaming server vs direct SMB read, %d runs, %llu MiB file, smbd NT1 on loopback\n", settings.runs,
              static_cast<unsigned long long>(settings.mib));
  std::printf("  load average at the start %s on %u processors\n", loadAverage().c_str(),
              std::thread::hardware_concurrency());

  // Throughput, the two side by side in each round.
  std::vector<double> direct, streamed, ratios, plainRatios;
  std::vector<double> directCpu, directWaiting, serverCpu, serverWaiting, curlCpu;
  std::vector<double> plainTimes;
  for (int round = 0; round < settings.runs; ++round) {
    // The sides take turns at going first, so that neither always meets the
    // machine (and smbd's caches) as the other left them.
    const bool plainFirst = round % 2 == 1;
    const double plainBefore = plainFirst ? socketGet(localUrl, size) : 0;
    const ThreadTimes before = processThreadTimes();
    const double d = directRead(smbUrl, 0, size).second;
    const ThreadTimes between = processThreadTimes();
    const CurlFigures c = curlGet(localUrl, {}, scratch.path());
    const ThreadTimes after = processThreadTimes();
    if (c.bytes != size) throw std::runtime_error("curl received " + std::to_string(c.bytes) + " bytes");
    const double plain = plainFirst ? plainBefore : socketGet(localUrl, size);
    plainTimes.push_back(plain);
    plainRatios.push_back(d / plain);
    direct.push_back(d);
    streamed.push_back(c.total);
    ratios.push_back(d / c.total);
    directCpu.push_back((between - before).cpu);
    directWaiting.push_back((between - before).waiting);
    serverCpu.push_back((after - between).cpu);
    serverWaiting.push_back((after - between).waiting);
    curlCpu.push_back(c.cpu);
  }
  std::printf("  full file, direct SMBFile::read   median %7.3f s %8.1f MiB/s  (best %.3f s)\n", median(direct),
              size / kMiB / median(direct), *std::min_element(direct.begin(), direct.end()));
  std::printf("  full GET through 127.0.0.1:8787   median %7.3f s %8.1f MiB/s  (best %.3f s)\n", median(streamed),
              size / kMiB / median(streamed), *std::min_element(streamed.begin(), streamed.end()));
  const double ratio = median(ratios);
  std::printf("  streaming / direct throughput     median of rounds %.2fx, rounds %.2f-%.2fx  (goal >= 0.90x: %s)\n",
              ratio, *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
              ratio >= 0.9 ? "met" : "NOT met");

  std::printf("  full GET by a plain socket reader  median %7.3f s %8.1f MiB/s  (best %.3f s)\n",
              median(plainTimes), size / kMiB / median(plainTimes),
              *std::min_element(plainTimes.begin(), plainTimes.end()));
  const double plainRatio = median(plainRatios);
  std::printf(
      "  GET by a plain socket reader / direct  median of rounds %.2fx, rounds %.2f-%.2fx  (goal >= 0.90x: "
      "%s)\n",
      plainRatio, *std::min_element(plainRatios.begin(), plainRatios.end()),
      *std::max_element(plainRatios.begin(), plainRatios.end()), plainRatio >= 0.9 ? "met" : "NOT met");
  std::printf("  this process, median of rounds: direct read CPU %.3f s, waiting for a processor %.3f s;\n"
              "    streaming server CPU %.3f s, waiting for a processor %.3f s; curl CPU %.3f s\n",
              median(directCpu), median(directWaiting), median(serverCpu), median(serverWaiting), median(curlCpu));

  // Time to first byte of the last MiB.
  const uint64_t tail = std::min<uint64_t>(size, 1024 * 1024);
  std::vector<double> directFirst, streamedFirst;
  for (int round = 0; round < settings.runs; ++round) {
    directFirst.push_back(directRead(smbUrl, size - tail, tail).first);
    const CurlFigures c = curlGet(localUrl, {"-r", std::to_string(size - tail) + "-"}, scratch.path());
    if (c.bytes != tail) throw std::runtime_error("range: curl received " + std::to_string(c.bytes) + " bytes");
    streamedFirst.push_back(c.firstByte);
  }
  std::printf("  first byte of the last MiB, direct (connect+open+read)  median %6.1f ms (best %.1f ms)\n",
              median(directFirst) * 1000, *std::min_element(directFirst.begin(), directFirst.end()) * 1000);
  std::printf("  first byte of the last MiB, range GET through the server median %6.1f ms (best %.1f ms)\n",
              median(streamedFirst) * 1000, *std::min_element(streamedFirst.begin(), streamedFirst.end()) * 1000);
  const double firstRatio = median(streamedFirst) / median(directFirst);
  std::printf("  first byte, streaming / direct     %.2fx  (goal <= 0.50x: %s)\n", firstRatio,
              firstRatio <= 0.5 ? "met" : "NOT met");
  std::printf("  load average at the end %s\n", loadAverage().c_str());
  StreamingServer::instance().stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  halvio::initProcess();
  return halvio::bench::runBench("streaming_vs_smb", kUsage, argc, argv, [&] {
    const Settings settings = parseArguments(argc, argv);
    if (!halvio::test::inPrivateNetworkNamespace()) {
      std::cerr << "streaming_vs_smb: run it through bench/streaming-vs-smb (a private network namespace)\n";
      return 2;
    }
    return run(settings);
  });
}
