// The photo backup as a user runs it, against smbclient, side by side in one
// run, on the local test bed (cloud double, the device's real smbd on
// loopback): for each size N, a library of N copies of a small JPEG (160 x
// 120, about 2.7 KB) in dated sub-folders of 100 is backed up by the whole application (`halvio`
// in a window of Xvfb, its photos tab in front; app_run.h), with its data
// folder on the disk and then on a tmpfs, each into a backup folder of its
// own; right after each, smbclient's mput puts the same files into the same
// smbd twice: flat (every file side by side in one folder, the backup's
// shape) and keeping the sub-folders. Prints files/s (overall, first and
// last third), the application's processor time per photo (its window
// included) and in all, its peak memory (and at 1,000 photos), and the
// ratios the aims name; then one large photo against smbclient's put.
//
//   photo_backup [--photos N,N,...] [--large-mib M]
//   (defaults: 300,3000,10000 photos, 30 MiB; --large-mib 0 leaves the
//   large photo out)
//
// Runs only inside a private network namespace (bench/photo-backup starts
// it under "unshare -n"), with the application built beside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <linux/magic.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "app_run.h"
#include "bench_options.h"
#include "e2e/local_bed.h"
#include "folder_arrivals.h"
#include "peers/smbd_server.h"
#include "peers/temp_dir.h"
#include "timed_command.h"

namespace {

using halvio::bench::AppFigures;
using halvio::bench::ArrivalRates;
using halvio::bench::FolderArrivals;
using halvio::bench::runTimed;
using halvio::bench::TimedResult;

constexpr const char* kUsage =
    "usage: photo_backup [--photos N,N,...] [--large-mib M]\n"
    "Run it through bench/photo-backup (a private network namespace; bench/photo-backup --help).\n";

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

// A real JPEG of 160 x 120 pixels and about 2.7 KB (ffmpeg's test picture):
// the grid decodes its thumbnail as it decodes a camera's.
std::string smallJpeg(const std::string& work) {
  const std::string path = work + "/photo.jpg";
  const TimedResult made = runTimed({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120",
                                     "-frames:v", "1", "-q:v", "26", path},
                                    work, std::chrono::seconds(60));
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (made.exitCode != 0 || bytes.size() < 1000) throw std::runtime_error("ffmpeg made no JPEG: " + made.errors);
  return bytes;
}

// count copies of photo, 100 to a dated folder ("2024-01-01", ...), written
// an hour back (copied in long ago); and the same files side by side in
// flat (hard links), for the flat mput.
void makeLibrary(const std::string& folder, const std::string& flat, long count, const std::string& photo) {
  boost::filesystem::create_directories(flat);
  const std::time_t written = std::time(nullptr) - 3600;
  char path[256];
  for (long i = 0; i < count; ++i) {
    std::snprintf(path, sizeof path, "%s/2024-%02ld-%02ld", folder.c_str(), (i / 100) / 28 % 12 + 1,
                  (i / 100) % 28 + 1);
    boost::filesystem::create_directories(path);
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%05ld.JPG", i);
    const std::string file = std::string(path) + "/" + name;
    std::ofstream(file, std::ios::binary) << photo;
    boost::filesystem::last_write_time(file, written);
    boost::filesystem::create_hard_link(file, flat + "/" + name);
  }
}

std::size_t visibleFilesBelow(const std::string& folder) {
  std::size_t n = 0;
  for (boost::filesystem::recursive_directory_iterator it(folder), end; it != end; ++it)
    n += boost::filesystem::is_regular_file(it->status()) && it->path().filename().string()[0] != '.';
  return n;
}

// An X server of the run's own with a window manager (openbox), as a
// desktop has; stopped with it.
class Xvfb {
 public:
  Xvfb() {
    for (int n = 90 + static_cast<int>(::getpid() % 50);; ++n) {
      if (::access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0) continue;
      display = ":" + std::to_string(n);
      break;
    }
    m_pid = ::fork();
    if (m_pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp", nullptr);
      _exit(127);
    }
    const std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
    for (int i = 0; i < 500 && ::access(socket.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::access(socket.c_str(), F_OK) != 0) throw std::runtime_error("Xvfb did not start");
    m_manager = ::fork();
    if (m_manager == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::setenv("DISPLAY", display.c_str(), 1);
      ::execlp("openbox", "openbox", nullptr);
      _exit(127);
    }
  }
  ~Xvfb() {
    ::kill(m_manager, SIGTERM);
    ::waitpid(m_manager, nullptr, 0);
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }
  std::string display;

 private:
  pid_t m_pid = -1;
  pid_t m_manager = -1;
};

// A folder on a tmpfs (/dev/shm), removed with it.
class TmpfsFolder {
 public:
  TmpfsFolder() {
    char name[] = "/dev/shm/halvio-photo-backup-XXXXXX";
    if (!::mkdtemp(name)) throw std::runtime_error(std::string("no folder on /dev/shm: ") + std::strerror(errno));
    m_path = name;
    struct statfs fs {};
    if (::statfs(m_path.c_str(), &fs) != 0 || fs.f_type != TMPFS_MAGIC)
      throw std::runtime_error("/dev/shm is not a tmpfs here");
  }
  ~TmpfsFolder() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(m_path, ignored);
  }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

struct MputFigures {
  ArrivalRates rates;  // by the files' arrivals
  double wallFilesPerSecond = 0;
};

MputFigures runMput(const halvio::test::LocalBed& bed, const std::string& work, const std::string& localFolder,
                    const std::string& remoteFolder, bool recurse, long count) {
  const std::string local = bed.sharePath() + "/" + remoteFolder;
  boost::filesystem::create_directories(local);
  FolderArrivals arrivals(local);
  std::vector<std::string> argv = halvio::test::smbclientCommand(bed.smbd(), bed.options().share);
  argv.insert(argv.end(), {"-c", std::string("prompt OFF; ") + (recurse ? "recurse ON; " : "") + "lcd " +
                                     localFolder + "; cd " + remoteFolder + "; mput *"});
  const TimedResult r = runTimed(argv, work, std::chrono::seconds(7200));
  if (r.exitCode != 0) throw std::runtime_error("smbclient failed: " + r.output + r.errors);
  const std::size_t sent = visibleFilesBelow(local);
  if (sent != static_cast<std::size_t>(count))
    throw std::runtime_error("smbclient put " + std::to_string(sent) + " of " + std::to_string(count));
  MputFigures f;
  if (!recurse) {
    arrivals.waitFor(static_cast<std::size_t>(count), std::chrono::seconds(10));
    f.rates = halvio::bench::ratesOf(arrivals.times());
  }
  f.wallFilesPerSecond = static_cast<double>(count) / r.seconds;
  return f;
}

struct Runner {
  const halvio::test::LocalBed& bed;
  const std::string& work;
  const std::string& program;
  const Xvfb& x;
  std::string shots;

  AppFigures backUp(const std::string& library, const std::string& data, const std::string& folder, long photos) {
    boost::filesystem::create_directories(bed.sharePath() + "/" + folder);
    halvio::bench::AppRun run;
    run.program = program;
    run.display = x.display;
    run.home = work + "/home-" + folder;
    run.data = data;
    run.library = library;
    run.cloudUrl = bed.cloudUrl();
    run.caFile = bed.caFile();
    run.user = bed.options().user;
    run.password = bed.options().password;
    run.backupUrl = "smb://" + bed.options().deviceId + "/" + bed.options().share + "/" + folder;
    run.backupFolder = bed.sharePath() + "/" + folder;
    run.photos = static_cast<std::size_t>(photos);
    if (!shots.empty()) run.screenshot = shots + "/" + folder + ".png";
    AppFigures f = halvio::bench::runApplication(run);
    const std::size_t stored = visibleFilesBelow(run.backupFolder);
    if (stored != static_cast<std::size_t>(photos))
      throw std::runtime_error("the application stored " + std::to_string(stored) + " of " + std::to_string(photos));
    return f;
  }
};

int runDriver(const std::string& self, const Settings& s) {
  // The application of this build, or another one to compare (HALVIO_BENCH_APP).
  const char* other = std::getenv("HALVIO_BENCH_APP");
  const std::string program =
      other && *other ? std::string(other)
                      : boost::filesystem::path(self).parent_path().parent_path().string() + "/src/app/halvio";
  if (::access(program.c_str(), X_OK) != 0) throw std::runtime_error("the application is not built: " + program);
  halvio::test::TempDir work("halvio-photo-backup");  // on the disk (/tmp here is no tmpfs)
  {
    struct statfs fs {};
    if (::statfs(work.path().c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC)
      throw std::runtime_error(work.path() + " is on a tmpfs: the disk variant needs a folder on the disk");
  }
  TmpfsFolder tmpfs;
  halvio::test::LocalBed::Options options;
  options.largeFileMegabytes = 1;
  options.mediaScanLimit = std::chrono::seconds(300);
  halvio::test::LocalBed bed(options);
  bed.start();
  Xvfb x;
  const std::string shots = boost::filesystem::path(self).parent_path().string() + "/photo-backup-screens";
  boost::filesystem::create_directories(shots);
  Runner runner{bed, work.path(), program, x, shots};
  std::printf("%-7s %-6s %9s %9s %9s %8s %9s %8s %9s %9s %9s %9s %8s %8s\n", "photos", "data", "backup/s",
              "1st 1/3", "last 1/3", "last/1st", "CPU ms/ph", "CPU s", "peak MB", "MB@1000", "flat/s", "flat l/f",
              "tree/s", "ratio");
  bool metAll = true, measuredSmall = false, measuredLong = false;
  const std::string photo = smallJpeg(work.path());
  for (const long n : s.photos) {
    const std::string tag = std::to_string(n);
    const std::string library = work.path() + "/library-" + tag, flat = work.path() + "/flat-" + tag;
    makeLibrary(library, flat, n, photo);
    for (const std::string where : {"disk", "tmpfs"}) {
      const std::string data = (where == "disk" ? work.path() : tmpfs.path()) + "/data-" + tag;
      const AppFigures ours = runner.backUp(library, data, "Backup-" + tag + "-" + where, n);
      const auto flatMput = runMput(bed, work.path(), flat, "Flat-" + tag + "-" + where, false, n);
      const auto treeMput = runMput(bed, work.path(), library, "Tree-" + tag + "-" + where, true, n);
      const double ratio = ours.rates.overall / flatMput.rates.overall;
      const double ours3 = ours.rates.last / ours.rates.first, flat3 = flatMput.rates.last / flatMput.rates.first;
      std::printf("%-7ld %-6s %9.1f %9.1f %9.1f %8.2f %9.2f %8.2f %9.1f %9.1f %9.1f %9.2f %8.1f %8.2f\n", n,
                  where.c_str(), ours.rates.overall, ours.rates.first, ours.rates.last, ours3, ours.cpuPerPhotoMs,
                  ours.cpuSeconds, ours.peakMiB, ours.rssAtThousandMiB, flatMput.rates.overall, flat3,
                  treeMput.wallFilesPerSecond, ratio);
      if (where != "disk") continue;
      // The aims are the disk's.
      metAll = metAll && ours.cpuPerPhotoMs < 1.0;
      if (n >= 3000) {
        measuredSmall = true;
        metAll = metAll && ratio >= 0.5;
      }
      if (n >= 10000) {
        measuredLong = true;
        metAll = metAll && ours3 >= flat3 - 0.1 && ours.peakMiB < 150;
      }
    }
  }
  if (s.largeMiB > 0) {
    const std::string library = work.path() + "/library-large";
    boost::filesystem::create_directories(library + "/2024-06-01");
    std::mt19937 random(7);
    const std::string file = library + "/2024-06-01/IMG_LARGE.JPG";
    std::ofstream(file, std::ios::binary) << jpegBytes(static_cast<std::size_t>(s.largeMiB) << 20, random);
    boost::filesystem::last_write_time(file, std::time(nullptr) - 3600);
    const AppFigures ours = runner.backUp(library, work.path() + "/data-large", "Backup-large", 1);
    boost::filesystem::create_directories(bed.sharePath() + "/Put-large");
    std::vector<std::string> argv = halvio::test::smbclientCommand(bed.smbd(), bed.options().share);
    argv.insert(argv.end(), {"-c", "lcd " + library + "/2024-06-01; cd Put-large; put IMG_LARGE.JPG"});
    const TimedResult theirs = runTimed(argv, work.path(), std::chrono::seconds(7200));
    std::printf("large photo %ld MiB: the application from its start to the photo's arrival %.2f s (sign-in "
                "and connect included), peak %.1f MB; smbclient put %.1f MiB/s (%.3f s)\n",
                s.largeMiB, ours.secondsToFirst, ours.peakMiB, static_cast<double>(s.largeMiB) / theirs.seconds,
                theirs.seconds);
  }
  std::printf("aims with the data folder on the disk (>= 0.5 of flat mput's files/s at 3,000 and more; at 10,000 "
              "the last third / first third >= flat mput's less 0.1 and peak < 150 MB; < 1 ms of processor a "
              "photo): %s\n",
              !metAll ? "missed" : measuredSmall && measuredLong ? "met" : "not all measured (they need 10,000 photos)");
  std::printf("screens at the end of each run: %s\n", shots.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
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
