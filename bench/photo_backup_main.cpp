// The photo backup's engine against smbclient, side by side in one run, on
// the local test bed (cloud double, the device's real smbd on loopback):
// for each size N, a library of N small JPEGs (about 2 KB) in dated
// sub-folders is backed up by the engine (a signed-in Model and the
// BackupManager with the Linux photo library, the path the application
// takes, without its window) into a folder of its own, and put into another
// folder of the same share by smbclient's mput; then one large photo (30 MB)
// against smbclient's put. Prints photos/s (overall, first and last third),
// the TCP connections the engine opened while it uploaded, its peak memory
// and processor time, smbclient's files/s and the ratios.
//
//   photo_backup [--photos N,N,...] [--large-mib M]
//   (defaults: 300,3000,10000 photos, 30 MiB; --large-mib 0 leaves the
//   large photo out)
//
// Runs only inside a private network namespace (bench/photo-backup starts
// it under "unshare -n"). The engine runs as a child process of its own for
// each library (--engine ...), so that its peak memory and processor time
// are its own.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "backup/backup_manager.h"
#include "bench_options.h"
#include "cloud/cloud_settings.h"
#include "doubles/peernet/instant_p2p_manager_install.h"
#include "e2e/local_bed.h"
#include "model/model.h"
#include "peers/smbd_server.h"
#include "peers/temp_dir.h"
#include "platform/linux_photo_library.h"
#include "timed_command.h"

namespace {

using Clock = std::chrono::steady_clock;
using halvio::bench::runTimed;
using halvio::bench::TimedResult;

constexpr const char* kUsage =
    "usage: photo_backup [--photos N,N,...] [--large-mib M]\n"
    "Run it through bench/photo-backup (a private network namespace; bench/photo-backup --help).\n";

// Active TCP opens of this network namespace so far (/proc/net/snmp).
long activeOpens() {
  std::ifstream in("/proc/net/snmp");
  std::string header, values;
  while (std::getline(in, header) && std::getline(in, values)) {
    if (header.compare(0, 4, "Tcp:") != 0) continue;
    std::istringstream names(header), numbers(values);
    std::string name, number;
    while (names >> name && numbers >> number)
      if (name == "ActiveOpens") return std::stol(number);
  }
  return -1;
}

// ---- The engine (child process) ----------------------------------------------

struct EngineArgs {
  std::string cloudUrl, caFile, user, passwordFile, library, backupUrl, data;
  long photos = 0;
};

// Signs in, backs the library up into the folder, prints one line:
// "photos N seconds S first R last R connects C" (the rates in photos/s,
// the first and last third of the photos; connects: TCP connections opened
// from the first upload to the last).
int runEngine(const EngineArgs& a) {
  ::setenv("HALVIO_HOME", a.data.c_str(), 1);
  CloudSettings cloud = Model::cloudSettings();
  cloud.baseUrl = a.cloudUrl;
  cloud.caFile = a.caFile;
  Model::setCloudSettings(cloud);
  halvio::test::installInstantP2PManager();
  halvio::LinuxPhotoLibrary::Settings librarySettings;
  librarySettings.folder = a.library;
  librarySettings.rescanInterval = std::chrono::hours(1);
  librarySettings.settleTime = std::chrono::seconds(0);  // the photos were just written
  const auto library = std::make_shared<halvio::LinuxPhotoLibrary>(librarySettings);
  Model::setBackupManagerFactory([library] { return BackupManager::create(library); });
  std::string password;
  std::getline(std::ifstream(a.passwordFile), password);
  Model* model = Model::instance();
  model->start(Model::ConnectionWiFi);
  model->login(a.user, password);
  if (model->state() != Model::State::Online) {
    std::cerr << "photo_backup: no sign-in: " << model->lastError().what() << "\n";
    return 1;
  }
  const boost::shared_ptr<BackupManager> manager = BackupManager::of(*model);

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Clock::time_point> finished;
  Clock::time_point started;
  long opensAtStart = -1;
  bool failed = false;
  std::string failure;
  boost::signals2::scoped_connection onStart = manager->uploadStarted.connect([&](BackupManager&, AssetPtr) {
    std::lock_guard<std::mutex> lock(mutex);
    if (opensAtStart >= 0) return;
    opensAtStart = activeOpens();
    started = Clock::now();
  });
  boost::signals2::scoped_connection onFinish =
      manager->uploadFinished.connect([&](BackupManager&, AssetPtr, bool ok) {
        std::lock_guard<std::mutex> lock(mutex);
        if (ok) finished.push_back(Clock::now());
        changed.notify_all();
      });
  boost::signals2::scoped_connection onState =
      manager->stateChanged.connect([&](BackupManager& m, BackupManager::State::Value value) {
        if (value != BackupManager::State::Error) return;
        std::lock_guard<std::mutex> lock(mutex);
        failed = true;
        failure = m.lastError().message;
        changed.notify_all();
      });
  manager->setBackupUrl(a.backupUrl, false);
  {
    std::unique_lock<std::mutex> lock(mutex);
    const bool ended = changed.wait_for(lock, std::chrono::hours(2), [&] {
      return failed || static_cast<long>(finished.size()) >= a.photos;
    });
    if (!ended || failed) {
      std::cerr << "photo_backup: the backup failed after " << finished.size() << " photos: " << failure << "\n";
      return 1;
    }
  }
  const long opens = activeOpens() - opensAtStart;
  const auto seconds = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  };
  const std::size_t n = finished.size();
  const std::size_t third = std::max<std::size_t>(n / 3, 1);
  const double all = seconds(started, finished.back());
  const double first = seconds(started, finished[third - 1]);
  const double last = n > third ? seconds(finished[n - third - 1], finished.back()) : all;
  std::printf("photos %zu seconds %.3f first %.2f last %.2f connects %ld\n", n, all,
              static_cast<double>(third) / first, static_cast<double>(third) / last, opens);
  manager->setBackupUrl("", false);
  std::fflush(stdout);
  // The Model and the manager are process-wide; the process ends here.
  std::_Exit(0);
}

// ---- The driver -----------------------------------------------------------------

struct Settings {
  std::vector<long> photos{300, 3000, 10000};
  long largeMiB = 30;
};

std::vector<long> parseCounts(const std::string& list) {
  std::vector<long> counts;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) counts.push_back(halvio::bench::wholeValue("--photos", item, 1, 1000000));
  if (counts.empty()) throw halvio::bench::UsageError("--photos needs at least one count");
  return counts;
}

// Bytes that start and end as a JPEG does, the rest noise.
std::string jpegBytes(std::size_t size, std::mt19937& random) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  const char head[] = {'\xFF', '\xD8', '\xFF', '\xE0'};
  std::copy(head, head + 4, bytes.begin());
  bytes[size - 2] = '\xFF';
  bytes[size - 1] = '\xD9';
  return bytes;
}

// count photos of about 2 KB, 100 to a dated folder ("2024-01-01", ...).
void makeLibrary(const std::string& folder, long count) {
  std::mt19937 random(static_cast<unsigned>(count));
  char path[128];
  for (long i = 0; i < count; ++i) {
    std::snprintf(path, sizeof path, "%s/2024-%02ld-%02ld", folder.c_str(), (i / 100) / 28 % 12 + 1,
                  (i / 100) % 28 + 1);
    boost::filesystem::create_directories(path);
    std::snprintf(path + std::strlen(path), sizeof path - std::strlen(path), "/IMG_%05ld.JPG", i);
    std::ofstream(path, std::ios::binary) << jpegBytes(1800 + static_cast<std::size_t>(random() % 500), random);
  }
}

std::size_t filesBelow(const std::string& folder) {
  std::size_t n = 0;
  for (boost::filesystem::recursive_directory_iterator it(folder), end; it != end; ++it)
    n += boost::filesystem::is_regular_file(it->status());
  return n;
}

struct EngineFigures {
  TimedResult run;
  long photos = 0;
  double seconds = 0, first = 0, last = 0;
  long connects = -1;
};

EngineFigures runEngineChild(const std::string& self, const halvio::test::LocalBed& bed, const std::string& work,
                             const std::string& library, const std::string& folder, long photos) {
  const std::string data = work + "/data-" + folder;
  boost::filesystem::create_directories(data);
  EngineFigures f;
  f.run = runTimed({self, "--engine", "--cloud", bed.cloudUrl(), "--ca", bed.caFile(), "--user", bed.options().user,
                    "--password-file", bed.passwordFile(), "--library", library, "--backup-url",
                    "smb://" + bed.options().deviceId + "/" + bed.options().share + "/" + folder, "--data", data,
                    "--count", std::to_string(photos)},
                   work, std::chrono::seconds(7200));
  if (f.run.exitCode != 0 ||
      std::sscanf(f.run.output.c_str(), "photos %ld seconds %lf first %lf last %lf connects %ld", &f.photos,
                  &f.seconds, &f.first, &f.last, &f.connects) != 5)
    throw std::runtime_error("the engine failed (" + std::to_string(f.run.exitCode) + "): " + f.run.output +
                             f.run.errors.substr(f.run.errors.size() > 4000 ? f.run.errors.size() - 4000 : 0));
  return f;
}

TimedResult runSmbclient(const halvio::test::LocalBed& bed, const std::string& work, const std::string& commands) {
  std::vector<std::string> argv = halvio::test::smbclientCommand(bed.smbd(), bed.options().share);
  argv.insert(argv.end(), {"-c", commands});
  TimedResult r = runTimed(argv, work, std::chrono::seconds(7200));
  if (r.exitCode != 0) throw std::runtime_error("smbclient failed: " + r.output + r.errors);
  return r;
}

int runDriver(const std::string& self, const Settings& s) {
  halvio::test::TempDir work("halvio-photo-backup");
  halvio::test::LocalBed::Options options;
  options.largeFileMegabytes = 1;
  options.mediaScanLimit = std::chrono::seconds(300);
  halvio::test::LocalBed bed(options);
  bed.start();
  const std::string share = bed.sharePath();
  std::printf("%-8s %12s %12s %12s %9s %10s %8s %14s %12s %8s\n", "photos", "engine/s", "first 1/3", "last 1/3",
              "last/1st", "connects", "peak MB", "engine CPU s", "mput/s", "ratio");
  bool metAll = true;
  // Each aim is judged only by a run that measures it: a shorter run says
  // which it left out rather than "met".
  bool measuredSmall = false, measuredLong = false, measuredLarge = false;
  for (const long n : s.photos) {
    const std::string tag = std::to_string(n);
    const std::string library = work.path() + "/library-" + tag;
    makeLibrary(library, n);
    boost::filesystem::create_directories(share + "/Backup-" + tag);
    boost::filesystem::create_directories(share + "/Mput-" + tag);
    const EngineFigures ours = runEngineChild(self, bed, work.path(), library, "Backup-" + tag, n);
    const TimedResult theirs =
        runSmbclient(bed, work.path(), "prompt OFF; recurse ON; lcd " + library + "; cd Mput-" + tag + "; mput *");
    const std::size_t sent = filesBelow(share + "/Mput-" + tag);
    const std::size_t backedUp = filesBelow(share + "/Backup-" + tag);
    if (sent != static_cast<std::size_t>(n) || backedUp != static_cast<std::size_t>(n))
      throw std::runtime_error("files put: smbclient " + std::to_string(sent) + ", the engine " +
                               std::to_string(backedUp) + " of " + tag);
    const double rate = static_cast<double>(ours.photos) / ours.seconds;
    const double mput = static_cast<double>(n) / theirs.seconds;
    std::printf("%-8ld %12.1f %12.1f %12.1f %8.0f%% %10ld %8.1f %14.2f %12.1f %8.2f\n", n, rate, ours.first,
                ours.last, 100.0 * ours.last / ours.first, ours.connects, ours.run.maxRssKiB / 1024.0,
                ours.run.cpuSeconds, mput, rate / mput);
    if (n >= 3000) {
      measuredSmall = true;
      metAll = metAll && rate * 3 >= mput && ours.connects <= 1;
    }
    if (n >= 10000) {
      measuredLong = true;
      metAll = metAll && ours.last >= 0.9 * ours.first && ours.run.maxRssKiB < 150 * 1024;
    }
  }
  if (s.largeMiB > 0) {
    const std::string library = work.path() + "/library-large";
    boost::filesystem::create_directories(library + "/2024-06-01");
    std::mt19937 random(7);
    std::ofstream(library + "/2024-06-01/IMG_LARGE.JPG", std::ios::binary)
        << jpegBytes(static_cast<std::size_t>(s.largeMiB) << 20, random);
    boost::filesystem::create_directories(share + "/Backup-large");
    boost::filesystem::create_directories(share + "/Put-large");
    const EngineFigures ours = runEngineChild(self, bed, work.path(), library, "Backup-large", 1);
    const TimedResult theirs = runSmbclient(
        bed, work.path(), "lcd " + library + "/2024-06-01; cd Put-large; put IMG_LARGE.JPG");
    const double mib = static_cast<double>(s.largeMiB);
    std::printf("large photo %ld MiB: engine %.1f MiB/s (%.3f s, peak %.1f MB), smbclient put %.1f MiB/s "
                "(%.3f s); ratio %.2f\n",
                s.largeMiB, mib / ours.seconds, ours.seconds, ours.run.maxRssKiB / 1024.0, mib / theirs.seconds,
                theirs.seconds, theirs.seconds / ours.seconds);
    measuredLarge = true;
    metAll = metAll && theirs.seconds / ours.seconds >= 1.0;
  }
  const bool measuredAll = measuredSmall && measuredLong && measuredLarge;
  std::printf("aims (>= 1/3 of mput at 3,000 and more, one connection a run, last third >= 90%% of the first "
              "and peak < 150 MB at 10,000, large photo >= 1.0x put): %s\n",
              !metAll ? "missed" : measuredAll ? "met" : "not all measured (they need 10,000 photos and a large one)");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    if (argc > 1 && std::string(argv[1]) == "--engine") {
      EngineArgs a;
      halvio::bench::BenchArgs args(argc, argv, 2);
      while (args.next()) {
        if (args.is("--cloud"))
          a.cloudUrl = args.text();
        else if (args.is("--ca"))
          a.caFile = args.text();
        else if (args.is("--user"))
          a.user = args.text();
        else if (args.is("--password-file"))
          a.passwordFile = args.text();
        else if (args.is("--library"))
          a.library = args.text();
        else if (args.is("--backup-url"))
          a.backupUrl = args.text();
        else if (args.is("--data"))
          a.data = args.text();
        else if (args.is("--count"))
          a.photos = args.whole(1, 1000000);
        else
          args.unknown();
      }
      return runEngine(a);
    }
    Settings s;
    halvio::bench::BenchArgs args(argc, argv);
    while (args.next()) {
      if (args.is("--photos"))
        s.photos = parseCounts(args.text());
      else if (args.is("--large-mib"))
        s.largeMiB = args.whole(0, 4096);
      else
        args.unknown();
    }
    return runDriver(boost::filesystem::canonical("/proc/self/exe").string(), s);
  } catch (const halvio::bench::UsageError& e) {
    std::cerr << "photo_backup: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "photo_backup: " << e.what() << "\n";
    return 1;
  }
}
