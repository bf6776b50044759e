// Measures smbbench (our SMB client) and Samba's smbclient side by side, in
// one run, against one smbd speaking NT1 and the same files: download and
// upload of a large file, the listing of a folder of many files, and the share
// list. Prints each figure, the ratio of the two, and the peak memory of
// smbbench's download.
//
//   smb_vs_smbclient SMBBENCH [--runs N] [--mib M] [--files K] [--smbd-option LINE]...
//                    [--corebench COREBENCH] [--delays MS,MS,...] [--big-folder F]
//
// With --corebench, two more figures measure the core's own paths against
// smbclient in the same run: the folder listing through File::requestChildren
// (database write included) and the download through TransferManager; a third
// runs that download and smbbench's bare SMBFile::download side by side in
// each round, for what TransferManager adds.
//
// --big-folder F (with --corebench) adds a folder of F files and one more
// figure: the core's listing of it with its database write, warm (the
// catalogue already holds the folder, as at every listing after the first),
// against smbclient's ls of the same folder, with the core's peak memory;
// cold listings (an empty catalogue), as many as the rounds, run before and
// are shown beside it (in-process medians: warm must be no slower).
//
// --smbd-option adds a line to the server's [global] section, for experiments
// (e.g. "max mux = 1" keeps both clients to one request in flight).
//
// --delays (default 0,5,20) runs the download and the upload once more for
// each delay through a relay that delays each direction by that many
// milliseconds (DelayRelay: a link with latency, round trip twice the delay),
// both programs through the same relay; an empty list runs none.
//
// Runs only inside a private network namespace (bench/smb-vs-smbclient starts
// it under "unshare -n"), where its smbd may own port 445 of loopback.
#include <algorithm>
#include <boost/filesystem.hpp>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench_options.h"
#include "delay_relay.h"
#include "peers/child_process.h"
#include "peers/smbd_server.h"
#include "peers/temp_dir.h"
#include "platform/log.h"
#include "platform/process_init.h"
#include "timed_command.h"

namespace {

using halvio::bench::runTimed;
using halvio::bench::TimedResult;
using halvio::test::SmbdServer;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr long kRssLimitKiB = 64 * 1024;

struct Settings {
  std::string smbbench;
  int runs = 5;
  uint64_t mib = 256;
  int files = 10000;
  std::vector<std::string> smbdLines;  // further [global] lines, for experiments
  std::string corebench;               // empty: no figures of the core's paths
  std::vector<double> delays{0, 5, 20};  // milliseconds each way, through the relay
  int bigFolder = 0;                     // files of the big folder; 0: no such figure
};

std::vector<double> parseDelays(const std::string& list) {
  std::vector<double> delays;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    if (item.empty()) continue;
    delays.push_back(halvio::bench::numberValue("--delays", item, 0, halvio::bench::kMaxDelayMs));
  }
  return delays;
}

constexpr const char* kUsage =
    "usage: smb_vs_smbclient SMBBENCH [--corebench COREBENCH] [--runs N] [--mib M] [--files K]\n"
    "                        [--smbd-option LINE]... [--delays MS,MS,...] [--big-folder F]\n"
    "Run it through bench/smb-vs-smbclient (a private network namespace; bench/smb-vs-smbclient --help).\n";

Settings parseArguments(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]).compare(0, 1, "-") == 0)
    throw halvio::bench::UsageError("the first argument is the smbbench program");
  Settings s;
  s.smbbench = boost::filesystem::absolute(argv[1]).string();
  halvio::bench::BenchArgs args(argc, argv, 2);
  while (args.next()) {
    if (args.is("--smbd-option"))
      s.smbdLines.push_back(args.repeatableText());
    else if (args.is("--corebench"))
      s.corebench = boost::filesystem::absolute(args.text()).string();
    else if (args.is("--delays"))
      s.delays = parseDelays(args.text());
    else if (args.is("--runs"))
      s.runs = static_cast<int>(args.whole(1, 1000));
    else if (args.is("--mib"))
      s.mib = static_cast<uint64_t>(args.whole(1, 1L << 20));
    else if (args.is("--files"))
      s.files = static_cast<int>(args.whole(1, 10000000));
    else if (args.is("--big-folder"))
      s.bigFolder = static_cast<int>(args.whole(1, 10000000));
    else
      args.unknown();
  }
  if (s.bigFolder && s.corebench.empty()) throw halvio::bench::UsageError("--big-folder needs --corebench");
  return s;
}

// Pseudo-random bytes (xorshift): incompressible, and quick to make.
void writeLargeFile(const std::vector<std::string>& paths, uint64_t bytes) {
  std::vector<std::ofstream> outs;
  for (const auto& p : paths) outs.emplace_back(p, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (uint64_t done = 0; done < bytes; done += block.size() * 8) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    const auto n = static_cast<std::streamsize>(std::min<uint64_t>(bytes - done, block.size() * 8));
    for (auto& out : outs) out.write(reinterpret_cast<const char*>(block.data()), n);
  }
  for (auto& out : outs) {
    out.close();
    if (!out) throw std::runtime_error("cannot write the test file");
  }
}

void makeManyFiles(const std::string& folder, int count) {
  boost::filesystem::create_directories(folder);
  char name[32];
  for (int i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "/file-%05d.txt", i);
    std::ofstream(folder + name) << i;
  }
}

bool sameContent(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    if (fa.gcount() == 0) return true;
  }
}

std::size_t countLinesContaining(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

// One figure: the same job done by both programs, best of N runs each.
struct Figure {
  std::string name;
  uint64_t bytes = 0;  // for a throughput column; 0: none
  std::vector<std::string> ours;
  std::vector<std::string> theirs;
  // Throws when a run did not do the job (first: the first round of the pair).
  std::function<void(const TimedResult&, bool ours, bool first)> check;

  double bestOurs = 1e30, bestTheirs = 1e30, bestOursInside = 1e30;
  double cpuOfBestOurs = 0, cpuOfBestTheirs = 0;  // CPU time of the runs that were best
  long peakRssOurs = 0, peakRssTheirs = 0;
  // smbclient time / smbbench time of each round: the two runs of a round sit
  // side by side in time, so a busy machine slows both alike.
  std::vector<double> roundRatios;
  std::vector<double> oursInside;  // smbbench's own figure of each run
  // The other program's own figure over ours, per round, where both print one
  // (smbbench and corebench do, smbclient does not).
  std::vector<double> roundInsideRatios;

  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  double medianOursInside() const { return median(oursInside); }

  double bestRatio() const { return bestTheirs / bestOurs; }
  double medianRoundRatio() const { return median(roundRatios); }
};

double insideSeconds(const std::string& errors) {
  const std::size_t at = errors.rfind("seconds=");
  return at == std::string::npos ? 1e30 : std::stod(errors.substr(at + 8));
}

void measure(Figure& f, int runs, const std::string& scratch) {
  for (int round = 0; round < runs; ++round) {
    // Alternate the programs so that caches and the server warm both alike.
    double roundSeconds[2] = {0, 0};
    double roundInside[2] = {0, 0};
    for (bool ours : {true, false}) {
      const TimedResult r = runTimed(ours ? f.ours : f.theirs, scratch);
      if (r.exitCode != 0 || r.timedOut) {
        throw std::runtime_error(f.name + ": " + (ours ? "smbbench" : "smbclient") + " exited with " +
                                 std::to_string(r.exitCode) + (r.timedOut ? " (timed out)" : "") + ":\n" +
                                 halvio::redact(r.errors + r.output).substr(0, 2000));
      }
      f.check(r, ours, round == 0);
      roundSeconds[ours ? 0 : 1] = r.seconds;
      roundInside[ours ? 0 : 1] = insideSeconds(r.errors);
      if (ours) {
        if (r.seconds < f.bestOurs) f.cpuOfBestOurs = r.cpuSeconds;
        f.bestOurs = std::min(f.bestOurs, r.seconds);
        f.bestOursInside = std::min(f.bestOursInside, insideSeconds(r.errors));
        f.oursInside.push_back(insideSeconds(r.errors));
        f.peakRssOurs = std::max(f.peakRssOurs, r.maxRssKiB);
      } else {
        if (r.seconds < f.bestTheirs) f.cpuOfBestTheirs = r.cpuSeconds;
        f.bestTheirs = std::min(f.bestTheirs, r.seconds);
        f.peakRssTheirs = std::max(f.peakRssTheirs, r.maxRssKiB);
      }
    }
    f.roundRatios.push_back(roundSeconds[1] / roundSeconds[0]);
    if (roundInside[0] < 1e30 && roundInside[1] < 1e30) f.roundInsideRatios.push_back(roundInside[1] / roundInside[0]);
  }
}

std::string timeCell(double seconds, uint64_t bytes) {
  char cell[64];
  if (bytes)
    std::snprintf(cell, sizeof cell, "%7.3f s %7.1f MiB/s", seconds, bytes / kMiB / seconds);
  else
    std::snprintf(cell, sizeof cell, "%7.3f s", seconds);
  return cell;
}

void printFigures(const std::vector<Figure>& figures, int runs) {
  std::printf("\nbest of %d runs; wall time of each whole command (start, connect, work, exit)\n", runs);
  std::printf("ratio = smbclient time / smbbench time (above 1: smbbench is faster), of the best runs;\n");
  std::printf("median = median of that ratio over the rounds (each round runs both, one after the other);\n");
  std::printf("in-process = smbbench's own figure (connect and work); cpu = user + system CPU of the best runs\n\n");
  std::printf("%-27s %-26s %-26s %6s %7s %11s %9s %9s\n", "figure", "smbbench", "smbclient", "ratio", "median",
              "in-process", "cpu ours", "cpu smbc");
  for (const auto& f : figures) {
    std::printf("%-27s %-26s %-26s %6.2f %7.2f %9.3f s %7.3f s %7.3f s\n", f.name.c_str(),
                timeCell(f.bestOurs, f.bytes).c_str(), timeCell(f.bestTheirs, f.bytes).c_str(), f.bestRatio(),
                f.medianRoundRatio(), f.bestOursInside, f.cpuOfBestOurs, f.cpuOfBestTheirs);
  }
}

void printAims(const std::vector<Figure>& figures) {
  struct Aim {
    const char* text;
    double minimum;
  };
  const Aim aims[] = {{"download at least 1.2 times smbclient", 1.2},
                      {"upload at least 1.1 times smbclient", 1.1},
                      {"listing no slower than smbclient", 1.0},
                      {"share list (no aim)", 0.0}};
  std::printf("\n");
  for (std::size_t i = 0; i < figures.size() && i < 4; ++i) {
    const double ratio = figures[i].bestRatio();
    std::printf("aim: %-40s ratio %5.2f (median %5.2f)  %s\n", aims[i].text, ratio, figures[i].medianRoundRatio(),
                aims[i].minimum == 0 ? "-" : ratio >= aims[i].minimum ? "met" : "MISSED");
  }
  const Figure& download = figures[0];
  std::printf("peak RSS of smbbench get: %.1f MiB (limit %.0f MiB): %s   (smbclient get: %.1f MiB)\n",
              download.peakRssOurs / 1024.0, kRssLimitKiB / 1024.0,
              download.peakRssOurs < kRssLimitKiB ? "met" : "MISSED", download.peakRssTheirs / 1024.0);
  const Figure& upload = figures[1];
  std::printf("peak RSS of smbbench put: %.1f MiB (limit %.0f MiB): %s   (smbclient put: %.1f MiB)\n",
              upload.peakRssOurs / 1024.0, kRssLimitKiB / 1024.0,
              upload.peakRssOurs < kRssLimitKiB ? "met" : "MISSED", upload.peakRssTheirs / 1024.0);
}

// The figures through the delay relay: download and upload per delay.
void printRelayAims(const std::vector<Figure>& relayed, const std::vector<double>& delays) {
  if (relayed.empty()) return;
  std::printf("\nthrough the delay relay (each direction delayed; round trip twice the delay):\n");
  for (std::size_t i = 0; i < delays.size(); ++i) {
    const Figure& download = relayed[2 * i];
    const Figure& upload = relayed[2 * i + 1];
    std::printf("  %5.1f ms  download ratio %5.2f (median %5.2f)   upload ratio %5.2f (median %5.2f)", delays[i],
                download.bestRatio(), download.medianRoundRatio(), upload.bestRatio(), upload.medianRoundRatio());
    if (delays[i] >= 20) {
      std::printf("   aim: download at least as fast as smbclient: %s",
                  download.bestRatio() >= 1.0 ? "met" : "MISSED");
    }
    std::printf("\n");
  }
}

// smbclient doing commands on the share, on the server's port or another
// (the relay's).
std::vector<std::string> smbclientDoing(const SmbdServer& server, const std::string& commands, uint16_t port = 0) {
  std::vector<std::string> argv = halvio::test::smbclientCommand(server, server.shareName());
  if (port != 0) {
    const auto p = std::find(argv.begin(), argv.end(), "-p");
    if (p == argv.end() || p + 1 == argv.end()) throw std::logic_error("smbclient command without -p");
    *(p + 1) = std::to_string(port);
  }
  argv.insert(argv.end(), {"-c", commands});
  return argv;
}

// Figures 4 and 5: the listing and the download of figures 2 and 0, done by
// the core (corebench) instead of the SMB client alone, smbclient as before.
void addCoreFigures(std::vector<Figure>& figures, const Settings& s, const SmbdServer& server,
                    const std::string& shareUrl, const std::string& scratch) {
  Figure& list = figures[4];
  list.name = "core list " + std::to_string(s.files);
  list.ours = {s.corebench, "ls", shareUrl, "many"};
  list.theirs = figures[2].theirs;
  list.check = figures[2].check;

  const std::string share = server.sharePath();
  const uint64_t size = figures[0].bytes;
  Figure& get = figures[5];
  get.name = "core get " + std::to_string(s.mib) + " MiB";
  get.bytes = size;
  get.ours = {s.corebench, "get", shareUrl + "big.bin", scratch + "/get-core.bin"};
  get.theirs = smbclientDoing(server, "get big.bin " + scratch + "/get-core-theirs.bin");
  get.check = [share, scratch, size](const TimedResult&, bool ours, bool first) {
    const std::string copy = scratch + (ours ? "/get-core.bin" : "/get-core-theirs.bin");
    boost::system::error_code ec;
    if (first ? !sameContent(share + "/big.bin", copy) : boost::filesystem::file_size(copy, ec) != size || ec) {
      throw std::runtime_error("core download: copy differs from its source");
    }
    boost::filesystem::remove(copy);
  };

  // The same download by TransferManager and by a bare SMBFile::download
  // (smbbench), side by side in each round: what TransferManager adds.
  Figure& versus = figures[6];
  versus.name = "core get vs smbbench get";
  versus.bytes = size;
  versus.ours = get.ours;
  versus.theirs = figures[0].ours;
  versus.check = [scratch](const TimedResult&, bool ours, bool) {
    boost::filesystem::remove(scratch + (ours ? "/get-core.bin" : "/get-ours.bin"));
  };
}

// What the core adds on top of the SMB client for the same job.
void printCoreOverhead(const std::vector<Figure>& figures) {
  std::printf("core paths (corebench: File::requestChildren with the database write; TransferManager):\n");
  const std::pair<std::size_t, std::size_t> pairs[] = {{4, 2}, {5, 0}};
  for (const auto& p : pairs) {
    const Figure& core = figures[p.first];
    const Figure& plain = figures[p.second];
    std::printf("  %-18s ratio to smbclient %5.2f (median %5.2f); in-process %.3f s vs smbbench %.3f s (x%.2f)\n",
                core.name.c_str(), core.bestRatio(), core.medianRoundRatio(), core.bestOursInside,
                plain.bestOursInside, core.bestOursInside / plain.bestOursInside);
  }
  // In-process times of the two run side by side in each round (the same
  // work, connect included, without the start of the program): TransferManager
  // over a bare SMBFile::download. The median is the steadier figure on a busy
  // machine.
  const Figure& versus = figures[6];
  std::vector<double> overheads;
  for (double r : versus.roundInsideRatios) overheads.push_back(1 / r);
  const double best = *std::min_element(overheads.begin(), overheads.end());
  const double median = Figure::median(overheads);
  std::printf("aim: TransferManager download within 10%% of a bare SMBFile::download (same rounds, in-process):\n"
              "     x%.2f (best round), x%.2f (median)  %s\n",
              best, median, median <= 1.10 ? "met" : "MISSED");
}

// The core's listing of the big folder, warm, against smbclient's ls of it.
// The catalogue is a data folder kept across the runs. Before the rounds,
// the cold listing (an empty catalogue: every entry new) runs once per round
// in a fresh data folder; the last of them leaves the catalogue filled for the
// warm rounds. The cold runs are returned in cold.
Figure bigFolderFigure(const Settings& s, const SmbdServer& server, const std::string& shareUrl,
                       const std::string& scratch, std::vector<TimedResult>& cold) {
  Figure f;
  f.name = "core list " + std::to_string(s.bigFolder);
  const std::string home = scratch + "/big-folder-home";
  f.ours = {s.corebench, "ls", shareUrl, "big", home};
  f.theirs = smbclientDoing(server, "ls big/*");
  const std::size_t expected = static_cast<std::size_t>(s.bigFolder);
  f.check = [expected](const TimedResult& r, bool, bool) {
    const std::size_t n = countLinesContaining(r.output, "file-");
    if (n != expected)
      throw std::runtime_error("big folder: " + std::to_string(n) + " entries instead of " + std::to_string(expected));
  };
  std::printf("measuring %s, cold (an empty catalogue each time) ...\n", f.name.c_str());
  std::fflush(stdout);
  for (int round = 0; round < s.runs; ++round) {
    boost::filesystem::remove_all(home);
    const TimedResult r = runTimed(f.ours, scratch);
    if (r.exitCode != 0 || r.timedOut)
      throw std::runtime_error("big folder, cold: corebench exited with " + std::to_string(r.exitCode) +
                               ":\n" + halvio::redact(r.errors).substr(0, 2000));
    f.check(r, true, round == 0);
    cold.push_back(r);
  }
  return f;
}

void printBigFolder(const Figure& f, const std::vector<TimedResult>& cold) {
  long peak = f.peakRssOurs;
  double bestCold = 1e30;
  std::vector<double> coldInside;
  for (const TimedResult& r : cold) {
    peak = std::max(peak, r.maxRssKiB);
    bestCold = std::min(bestCold, r.seconds);
    coldInside.push_back(insideSeconds(r.errors));
  }
  const double coldMedian = Figure::median(coldInside);
  std::printf("\n%s ratio to smbclient %.2f (median %.2f); peak RSS %.1f MiB\n", f.name.c_str(), f.bestRatio(),
              f.medianRoundRatio(), peak / 1024.0);
  std::printf(
      "  warm %.3f s (in-process median %.3f s), cold %.3f s (in-process median %.3f s); "
      "smbclient %.3f s, peak RSS %.1f MiB\n",
      f.bestOurs, f.medianOursInside(), bestCold, coldMedian, f.bestTheirs, f.peakRssTheirs / 1024.0);
  std::printf(
      "aim: core list at least as fast as smbclient: %s; warm no slower than cold: %s; peak RSS at most "
      "%.0f MiB: %s\n",
      f.bestRatio() >= 1.0 ? "met" : "MISSED", f.medianOursInside() <= coldMedian ? "met" : "MISSED",
      kRssLimitKiB / 1024.0, peak <= kRssLimitKiB ? "met" : "MISSED");
}

// Where the large file lives and what a transfer's copy must equal.
struct LargeFile {
  std::string onShare;  // the served file (downloads) and the share's folder
  std::string local;    // the local source of uploads
  std::string scratch;
  uint64_t size = 0;
};

// A copy must equal its source in the first round, have its size in the
// others; it is removed after the check.
void checkCopy(const std::string& source, const std::string& copy, uint64_t size, bool first, const std::string& what) {
  if (first) {
    if (!sameContent(source, copy)) throw std::runtime_error(what + ": copy differs from its source");
  } else {
    boost::system::error_code ec;
    if (boost::filesystem::file_size(copy, ec) != size || ec) throw std::runtime_error(what + ": wrong size");
  }
  boost::filesystem::remove(copy);
}

// The download and the upload of the large file, by both programs, through
// shareUrl and the server's port or another (the relay's).
std::pair<Figure, Figure> transferFigures(const Settings& s, const SmbdServer& server, const LargeFile& file,
                                          const std::string& shareUrl, uint16_t port, const std::string& label) {
  Figure download;
  download.name = "download " + std::to_string(s.mib) + " MiB" + label;
  download.bytes = file.size;
  download.ours = {s.smbbench, "get", shareUrl + "big.bin", file.scratch + "/get-ours.bin"};
  download.theirs = smbclientDoing(server, "get big.bin " + file.scratch + "/get-theirs.bin", port);
  download.check = [file](const TimedResult&, bool ours, bool first) {
    checkCopy(file.onShare + "/big.bin", file.scratch + (ours ? "/get-ours.bin" : "/get-theirs.bin"), file.size,
              first, "download");
  };

  Figure upload;
  upload.name = "upload " + std::to_string(s.mib) + " MiB" + label;
  upload.bytes = file.size;
  upload.ours = {s.smbbench, "put", file.local, shareUrl + "put-ours.bin"};
  upload.theirs = smbclientDoing(server, "put " + file.local + " put-theirs.bin", port);
  upload.check = [file](const TimedResult&, bool ours, bool first) {
    checkCopy(file.local, file.onShare + (ours ? "/put-ours.bin" : "/put-theirs.bin"), file.size, first, "upload");
  };
  return {download, upload};
}

void measureAll(std::vector<Figure>& figures, int runs, const std::string& scratch) {
  for (Figure& f : figures) {
    std::printf("measuring %s ...\n", f.name.c_str());
    std::fflush(stdout);
    measure(f, runs, scratch);
  }
}

// Download and upload through a relay delaying each direction by each delay.
std::vector<Figure> measureThroughRelay(const Settings& s, const SmbdServer& server, const LargeFile& file) {
  std::vector<Figure> relayed;
  for (double delay : s.delays) {
    halvio::bench::DelayRelay relay(server.address(), server.address(), server.port(),
                                    std::chrono::microseconds(static_cast<long long>(delay * 1000)));
    const std::string shareUrl = "smb://" + server.user() + ":" + server.password() + "@" + server.address() + ":" +
                                 std::to_string(relay.port()) + "/" + server.shareName() + "/";
    char label[48];
    std::snprintf(label, sizeof label, " via %g ms", delay);
    auto pair = transferFigures(s, server, file, shareUrl, relay.port(), label);
    std::vector<Figure> both{pair.first, pair.second};
    measureAll(both, s.runs, file.scratch);
    relayed.insert(relayed.end(), both.begin(), both.end());
  }
  return relayed;
}

int run(const Settings& s) {
  if (!halvio::test::inPrivateNetworkNamespace())
    throw std::runtime_error("run me inside a private network namespace (bench/smb-vs-smbclient does)");
  halvio::test::TempDir work("halvio-bench");
  const std::string scratch = work.path();
  halvio::test::SmbdOptions options;
  options.debugLevel = 0;
  options.globalLines = s.smbdLines;
  SmbdServer server(options);
  const std::string share = server.sharePath();
  const uint64_t size = s.mib * 1024 * 1024;

  std::printf("preparing: %llu MiB file, folder of %d files ...\n", static_cast<unsigned long long>(s.mib), s.files);
  std::fflush(stdout);
  const LargeFile file{share, scratch + "/source.bin", scratch, size};
  writeLargeFile({share + "/big.bin", file.local}, size);
  makeManyFiles(share + "/many", s.files);
  if (s.bigFolder) makeManyFiles(share + "/big", s.bigFolder);
  server.start();
  const std::string base = "smb://" + server.user() + ":" + server.password() + "@" + server.address() + "/";
  const std::string shareUrl = base + server.shareName() + "/";
  std::printf("smbd %s", halvio::test::runCommand({"smbd", "--version"}).output.c_str());

  std::vector<Figure> figures(s.corebench.empty() ? 4 : 7);
  std::tie(figures[0], figures[1]) = transferFigures(s, server, file, shareUrl, 0, "");

  Figure& listing = figures[2];
  listing.name = "list " + std::to_string(s.files) + " files";
  listing.ours = {s.smbbench, "ls", shareUrl + "many/"};
  listing.theirs = smbclientDoing(server, "ls many/*");
  listing.check = [&](const TimedResult& r, bool, bool) {
    const std::size_t n = countLinesContaining(r.output, "file-");
    if (n != static_cast<std::size_t>(s.files))
      throw std::runtime_error("listing: " + std::to_string(n) + " entries instead of " + std::to_string(s.files));
  };

  Figure& shares = figures[3];
  shares.name = "share list";
  shares.ours = {s.smbbench, "shares", base};
  shares.theirs = halvio::test::smbclientCommand(server);
  shares.check = [&](const TimedResult& r, bool, bool) {
    if (countLinesContaining(r.output, server.shareName()) == 0)
      throw std::runtime_error("share list without the share " + server.shareName());
  };

  if (!s.corebench.empty()) addCoreFigures(figures, s, server, shareUrl, scratch);

  measureAll(figures, s.runs, scratch);
  std::vector<Figure> big;
  std::vector<TimedResult> cold;
  if (s.bigFolder) {
    big.push_back(bigFolderFigure(s, server, shareUrl, scratch, cold));
    measureAll(big, s.runs, scratch);
  }
  const std::vector<Figure> relayed = measureThroughRelay(s, server, file);
  std::vector<Figure> all = figures;
  all.insert(all.end(), big.begin(), big.end());
  all.insert(all.end(), relayed.begin(), relayed.end());
  printFigures(all, s.runs);
  printAims(figures);
  printRelayAims(relayed, s.delays);
  if (figures.size() > 4) printCoreOverhead(figures);
  if (!big.empty()) printBigFolder(big.front(), cold);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  halvio::initProcess();
  return halvio::bench::runBench("smb_vs_smbclient", kUsage, argc, argv,
                                 [&] { return run(parseArguments(argc, argv)); });
}
