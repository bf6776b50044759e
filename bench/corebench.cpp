// corebench: the core's own paths from a shell, one operation per run, for
// comparison with the SMB client alone (smbbench) and with smbclient.
//
//   corebench ls  smb://USER:PASS@HOST/SHARE FOLDER [HOME]   name per line
//   corebench get smb://USER:PASS@HOST/SHARE/FILE LOCALFILE
//
// ls lists FOLDER (one folder below the share's root) through
// File::requestChildren online: over SMB on the device's listing queue, stored
// in the offline catalogue, then delivered. The catalogue is a fresh database
// (a cold listing: every entry is new), or with HOME the data folder HOME,
// made when missing and kept afterwards: a second run there lists into a
// catalogue that already holds the folder (a warm listing). get downloads
// the file through TransferManager into a fresh file cache and moves the copy
// to LOCALFILE afterwards.
//
// Each prints "bytes=N seconds=S" on standard error when it succeeds (S: from
// the request to its answer, connect included; the set-up of the database,
// the device and the cache is not counted; get then prints how long the
// cache's flush of the copy took after that). A failure prints the error and
// exits with 1; a bad command line exits with 2. Passwords are never printed.
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <boost/ptr_container/ptr_vector.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_options.h"
#include "model/db/db_helper.h"
#include "model/device.h"
#include "model/device_connector.h"
#include "model/file.h"
#include "model/file_cache.h"
#include "model/model.h"
#include "model/share.h"
#include "model/transfer_manager.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process_init.h"
#include "platform/url.h"
#include "smb/smb_error.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = boost::filesystem;

// The run's HALVIO_HOME: a private temporary folder removed at the end, or
// a given folder that stays.
class ScratchHome {
 public:
  ScratchHome() : m_temporary(true) {
    char pattern[] = "/tmp/halvio-corebench-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (!dir) throw std::runtime_error("cannot make a temporary folder");
    m_path = dir;
    ::setenv("HALVIO_HOME", m_path.c_str(), 1);
  }
  explicit ScratchHome(const std::string& kept) : m_path(kept), m_temporary(false) {
    fs::create_directories(m_path);
    ::setenv("HALVIO_HOME", m_path.c_str(), 1);
  }
  ~ScratchHome() {
    boost::system::error_code ec;
    if (m_temporary) fs::remove_all(m_path, ec);
  }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
  bool m_temporary;
};

// Reaches every device on the address given: the benchmark's server.
class FixedConnector : public DeviceConnector {
 public:
  explicit FixedConnector(std::string address) : m_address(std::move(address)) {}
  std::int32_t connect(Device&, std::string& address) override {
    address = m_address;
    return 3;  // LAN
  }
  void disconnect(Device&) override {}

 private:
  std::string m_address;
};

struct ShareUrl {
  std::string host;
  std::string user;
  std::string password;
  std::string share;
};

ShareUrl shareUrlOf(const std::string& url) {
  std::string scheme, user, password, host, port, path;
  Url::parse(url, scheme, user, password, host, port, path);
  ShareUrl parsed{host, user, password, path};
  while (!parsed.share.empty() && parsed.share.front() == '/') parsed.share.erase(0, 1);
  while (!parsed.share.empty() && parsed.share.back() == '/') parsed.share.pop_back();
  if (scheme != "smb" || host.empty() || parsed.share.empty() || parsed.share.find('/') != std::string::npos) {
    throw std::runtime_error("not the smb URL of a share: " + halvio::redact(url));
  }
  return parsed;
}

void report(std::uint64_t bytes, Clock::duration elapsed) {
  std::fprintf(stderr, "bytes=%llu seconds=%.6f\n", static_cast<unsigned long long>(bytes),
               std::chrono::duration<double>(elapsed).count());
}

// A connected device whose stored share (and stored folder below it) the
// listing can write under; the share's root carries the URL of the server.
boost::shared_ptr<File> prepareFolder(const ShareUrl& url, const std::string& shareUrl, const std::string& folder,
                                      boost::shared_ptr<Device>& device) {
  DeviceConnector::install(boost::make_shared<FixedConnector>(url.host));
  device = makeDevice("bench-device", "Bench device");
  device->loginFinished(0);
  for (int i = 0; i < 1000 && device->state() != Device::Disconnected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!device->connect(true) || !device->isConnected()) throw std::runtime_error("the device did not connect");

  // Stored as the program stores them, so that a kept catalogue is found
  // again by the next run.
  DbHelper db;
  db.saveDevices({device});
  boost::ptr_vector<Share> shares;
  shares.push_back(new Share(device.get(), 0, url.share));
  db.saveShares(device.get(), shares);
  const int shareId = shares[0].id();
  if (shareId == 0) throw std::runtime_error("the share was not stored");

  int folderId = 0;
  FileSet top;
  db.getFiles(device.get(), shareId, 0, top);
  for (const auto& f : top) {
    if (f->isFolder() && f->name() == folder) folderId = f->id();
  }
  if (folderId == 0) {
    auto stored = boost::make_shared<File>(device.get(), shareId, 0, folder.c_str(), true);
    db.insertFile(*stored);
    folderId = stored->id();
  }
  auto dir = boost::make_shared<File>(device.get(), shareId, 0, folder.c_str(), true);
  dir->setId(folderId);
  std::string root = shareUrl;
  while (!root.empty() && root.back() == '/') root.pop_back();
  dir->setParentUrl(root);
  return dir;
}

int listFolder(const std::string& shareUrl, const std::string& folder, const std::string& keptHome) {
  std::unique_ptr<ScratchHome> home(keptHome.empty() ? new ScratchHome() : new ScratchHome(keptHome));
  const ShareUrl url = shareUrlOf(shareUrl);
  boost::shared_ptr<Device> device;
  boost::shared_ptr<File> dir = prepareFolder(url, shareUrl, folder, device);

  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  std::string failure;
  std::uint64_t bytes = 0;
  Clock::duration elapsed{};
  const Clock::time_point start = Clock::now();
  // The names are printed as they arrive, as a program showing the folder
  // would; no copy of the listing is kept beside the core's.
  dir->requestChildren(
      true,
      [&](bool, FileSet& files, std::exception* error) {
        for (const auto& f : files) {
          std::fwrite(f->name().data(), 1, f->name().size(), stdout);
          std::fputc('\n', stdout);
          bytes += f->name().size() + 1;
        }
        std::fflush(stdout);
        std::lock_guard<std::mutex> lock(mutex);
        elapsed = Clock::now() - start;
        if (error) failure = error->what();
        done = true;
        answered.notify_all();
      },
      [&](const com_tobrant::SMBError& error) {
        std::lock_guard<std::mutex> lock(mutex);
        failure = error.what();
        done = true;
        answered.notify_all();
      });
  std::unique_lock<std::mutex> lock(mutex);
  answered.wait(lock, [&] { return done; });
  if (!failure.empty()) throw std::runtime_error("listing failed: " + failure);
  if (dir->accessTime().is_not_a_date_time()) throw std::runtime_error("the listing was not stored");
  report(bytes, elapsed);
  lock.unlock();
  dir.reset();
  device.reset();
  DeviceConnector::install(nullptr);
  Model::destroyInstance();
  return 0;
}

int download(const std::string& fileUrl, const std::string& localFile) {
  ScratchHome home;
  // Where the program keeps its cache: "Cache" in the Documents folder.
  FileCache cache(halvio::fileCacheDirectory(), 1ul << 20);  // megabytes: never trims here
  std::uint64_t size = 0;
  {
    TransferManager manager(cache);
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::string failure;
    boost::signals2::scoped_connection onEnd =
        manager.downloadFinished.connect([&](const std::string&, std::exception* error) {
          std::lock_guard<std::mutex> lock(mutex);
          if (error) failure = error->what();
          done = true;
          finished.notify_all();
        });
    const Clock::time_point start = Clock::now();
    if (!manager.download(fileUrl)) throw std::runtime_error("the download did not start");
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [&] { return done; });
    const Clock::duration elapsed = Clock::now() - start;
    if (!failure.empty()) throw std::runtime_error("download failed: " + failure);
    if (!manager.isDownloaded(fileUrl)) throw std::runtime_error("the cache does not hold the copy");
    const std::string local = manager.localPath(fileUrl);
    size = fs::file_size(local);
    report(size, elapsed);
    lock.unlock();
    // The copy was the user's at the end above; its bytes reach the disk on
    // the cache's sync thread. Waited for here (not counted above), as a
    // program that ends after a download does.
    const Clock::time_point flushStart = Clock::now();
    cache.waitUntilSynced();
    std::fprintf(stderr, "flushed in %.6f s after the end\n",
                 std::chrono::duration<double>(Clock::now() - flushStart).count());
    boost::system::error_code ec;
    fs::rename(local, localFile, ec);
    if (ec) fs::copy_file(local, localFile, fs::copy_option::overwrite_if_exists);
  }
  return 0;
}

constexpr const char* kUsage =
    "usage: corebench ls smb://USER:PASS@HOST/SHARE FOLDER [HOME]\n"
    "       corebench get smb://USER:PASS@HOST/SHARE/FILE LOCALFILE\n";

}  // namespace

int main(int argc, char** argv) {
  halvio::initProcess();
  int status = 0;
  const auto read = [&] {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "ls" && (argc == 4 || argc == 5)) return;
    if (command == "get" && argc == 4) return;
    if (command != "ls" && command != "get")
      throw halvio::bench::UsageError("unknown command \"" + command + "\"");
    throw halvio::bench::UsageError(command +
                                    (command == "ls" ? " takes 2 or 3 arguments" : " takes 2 arguments"));
  };
  if (!halvio::bench::readBenchArgs("corebench", kUsage, argc, argv, read, status)) return status;
  const std::string command = argv[1];
  try {
    if (command == "ls") return listFolder(argv[2], argv[3], argc == 5 ? argv[4] : "");
    return download(argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corebench: %s\n", halvio::redact(e.what()).c_str());
    return 1;
  }
}
