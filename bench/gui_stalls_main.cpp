// The application's GUI thread under load, offscreen: how long its event loop
// is held up at most while a folder of 10,000 pictures opens, its rows load
// and its thumbnails arrive from the device's media server, and while the
// gallery turns the pages of 8000 x 6000 pictures, and while the photos tab
// follows a first backup of thousands of photos and the user scrolls its grid.
//
//   gui_stalls [--files N] [--thumbnail-seconds S] [--pictures N] [--turns N] [--photos N]
//
// Runs the real folder screen and gallery against the local test bed (cloud
// double, real smbd and minidlna on loopback) inside a private network
// namespace (bench/gui-stalls starts it there). A 5 ms timer on the GUI thread
// measures the loop: a stall is the time between two of its ticks beyond the
// 5 ms. Prints one line per phase and the verdict against 50 ms. However it
// ends (its end, a failure, Ctrl-C, SIGTERM or SIGHUP), the bed's servers are
// stopped and its temporary folders removed first; a second signal quits at
// once.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <boost/system/system_error.hpp>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/core/stop_request.h"
#include "app/kit/background_pool.h"
#include "app/kit/modal_host.h"
#include "app/kit/navigation_controller.h"
#include "app/kit/strings.h"
#include "app/screens/image_view_controller.h"
#include "app/screens/photos_view_controller.h"
#include "app/screens/remote_files_view_controller.h"
#include "app/services/app_state.h"
#include "process_figures.h"
#include "app/services/fixed_reachability.h"
#include "app/services/secret_store.h"
#include "app/services/settings_store.h"
#include "app/shell/app_delegate.h"
#include "backup/backup_manager.h"
#include "backup/fakes/fake_photo_library.h"
#include "bench_options.h"
#include "cloud/cloud_settings.h"
#include "doubles/peernet/instant_p2p_manager_install.h"
#include "e2e/local_bed.h"
#include "kit/qt_test_app.h"
#include "model/device.h"
#include "model/file.h"
#include "model/model.h"
#include "model/share.h"
#include "model/transfer_manager.h"
#include "peers/temp_dir.h"

namespace {

using halvio::app::RemoteFilesViewController;

constexpr int kTickMs = 5;
constexpr int kLimitMs = 50;

// Ctrl-C, SIGTERM or SIGHUP: the run ends early, and as cleanly as at its
// end (the bed stopped, the folders removed); a second one quits at once.
StopRequest g_stop;

void throwIfStopped() {
  if (g_stop.requested()) throw StopRequested{g_stop.signal()};
}

// CPU time of the calling thread, in ms.
double threadCpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The GUI loop's longest gap between two ticks of a 5 ms timer, per phase,
// with the CPU time the GUI thread itself spent in it: on a loaded machine a
// long gap with little CPU time is the scheduler's, one with as much CPU time
// as wall time is the GUI thread's own work.
class StallProbe : public QObject {
 public:
  StallProbe() {
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(kTickMs);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
  }
  void start() {
    m_longest = 0;
    m_longestCpu = 0;
    m_busiest = 0;
    m_ticks = 0;
    m_clock.start();
    m_last = 0;
    m_lastCpu = threadCpuMs();
    m_timer.start();
  }
  // Of the last take(): the GUI thread's CPU time in the longest stall, and
  // the longest stall in which it ran all the time (CPU time, ms).
  double longestCpu() const { return m_takenCpu; }
  double busiest() const { return m_takenBusiest; }
  // The longest stall so far (ms beyond the tick), the time since the last
  // tick included (a stall that has just ended has had no tick after it
  // yet), and restarts the count.
  double take() {
    if (m_ticks > 0) record(m_clock.nsecsElapsed(), threadCpuMs());
    const double longest = m_longest;
    m_takenCpu = m_longestCpu;
    m_takenBusiest = m_busiest;
    m_longest = m_longestCpu = m_busiest = 0;
    m_ticks = 0;
    return longest;
  }

 private:
  void tick() {
    const qint64 now = m_clock.nsecsElapsed();
    const double cpu = threadCpuMs();
    if (m_ticks++ > 0) record(now, cpu);
    m_last = now;
    m_lastCpu = cpu;
  }
  void record(qint64 now, double cpu) {
    const double gap = (now - m_last) / 1e6 - kTickMs;
    const double used = cpu - m_lastCpu;
    if (gap > m_longest) {
      m_longest = gap;
      m_longestCpu = used;
    }
    m_busiest = std::max(m_busiest, std::min(used, gap + kTickMs) - kTickMs);
  }
  QTimer m_timer;
  QElapsedTimer m_clock;
  qint64 m_last = 0;
  double m_lastCpu = 0;
  long m_ticks = 0;
  double m_longest = 0, m_longestCpu = 0, m_busiest = 0;
  double m_takenCpu = 0, m_takenBusiest = 0;
};

// Runs the loop until done() or limitMs, in small steps (the probe ticks in
// between); what done() answered last. Throws StopRequested on a stop.
bool runUntil(const std::function<bool()>& done, int limitMs) {
  QDeadlineTimer deadline(limitMs);
  while (!done()) {
    throwIfStopped();
    if (deadline.hasExpired()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
  return true;
}

// A small JPEG the media server makes thumbnails of.
std::string pictureBytes() {
  QImage image(320, 240, QImage::Format_RGB32);
  QPainter painter(&image);
  painter.fillRect(image.rect(), QColor(40, 90, 160));
  painter.fillRect(QRect(40, 40, 120, 80), QColor(230, 200, 60));
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPG", 80);
  return bytes.toStdString();
}

void writeBytes(const std::string& path, const std::string& bytes) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes.data(), static_cast<qint64>(bytes.size())) < 0)
    throw std::runtime_error("cannot write " + path);
}

// An 8000 x 6000 picture: a gradient under a grid of fine lines, so that
// decoding it costs what a photo of that size costs.
QImage bigPicture(int seed) {
  QImage image(8000, 6000, QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x)
      line[x] = qRgb((x * 255 / 8000 + seed * 40) & 0xff, (y * 255 / 6000) & 0xff, ((x ^ y) & 0x3f) * 4);
  }
  return image;
}

class LocalPictures : public halvio::app::ImageViewControllerDataSource,
                      public halvio::app::ImageViewControllerDelegate {
 public:
  struct Item : halvio::app::ImageItem {
    Item(QString p, QString t) : path(std::move(p)), name(std::move(t)) {}
    QString imageURL() const override { return path; }
    QString title() const override { return name; }
    QString path, name;
  };
  int numberOfImagesInController(halvio::app::ImageViewController*) override {
    return static_cast<int>(paths.size());
  }
  halvio::app::ImageItemPtr imageItemAtIndex(halvio::app::ImageViewController*, int index) override {
    return std::make_shared<Item>(paths[static_cast<std::size_t>(index)], QStringLiteral("picture %1").arg(index));
  }
  void willDisappearImageViewController(halvio::app::ImageViewController*) override {}
  std::vector<QString> paths;
};

struct Args {
  int files = 10000;
  int thumbnailSeconds = 90;
  int pictures = 5;
  int turns = 6;
  int photos = 2000;
};

constexpr const char* kUsage =
    "usage: gui_stalls [--files N] [--thumbnail-seconds S] [--pictures N] [--turns N] [--photos N]\n"
    "       (defaults: 10000 files, 90 s for the thumbnails, 5 pictures, 6 turns, 2000 photos;\n"
    "       --photos 0 leaves the photos tab out)\n"
    "Run it through bench/gui-stalls (a private network namespace).\n";

// Phase 1: the folder of many pictures, its rows and thumbnails.
bool folderPhase(const Args& args, halvio::test::LocalBed& bed, StallProbe& probe) {
  std::vector<boost::shared_ptr<Device>> devices;
  if (!runUntil([&] { return !Model::instance()->devices().empty(); }, 20000)) {
    std::cerr << "gui_stalls: no device listed\n";
    return false;
  }
  boost::shared_ptr<Device> device = Model::instance()->devices().front();
  if (!(device->connect(true) || device->isConnected())) {
    std::cerr << "gui_stalls: the device does not connect: " << device->connectError() << "\n";
    return false;
  }
  { LockedShares ignored = device->shares(true); }
  if (!runUntil([&] { return device->lockShare(bed.options().share).second != nullptr; }, 20000)) {
    std::cerr << "gui_stalls: no share listed\n";
    return false;
  }
  boost::shared_ptr<File> root = device->lockShare(bed.options().share)->root();

  halvio::kit::ModalHost host;
  host.resize(480, 800);
  auto* top = new RemoteFilesViewController(root, nullptr);
  auto* nav = new halvio::kit::NavigationController(top);
  host.setRoot(nav);
  host.show();
  host.notifyShown();
  if (!runUntil([&] { return top->liveListings() > 0; }, 20000)) {
    std::cerr << "gui_stalls: the share's top folder is not listed\n";
    return false;
  }
  int bigRow = -1;
  for (int row = 0; row < top->rowCount(); ++row)
    if (top->rowView(row).name == "Big") bigRow = row;
  if (bigRow < 0) {
    std::cerr << "gui_stalls: no folder Big\n";
    return false;
  }

  // Rows: from the tap until the live listing's rows are all on screen.
  QElapsedTimer clock;
  probe.start();
  clock.start();
  top->selectRow(bigRow);
  auto* big = qobject_cast<RemoteFilesViewController*>(nav->topScreen());
  if (!big || big == top) {
    std::cerr << "gui_stalls: the folder did not open\n";
    return false;
  }
  const bool listed =
      runUntil([&] { return big->liveListings() > 0 && big->rowCount() >= args.files && !big->refreshing(); },
               120000);
  const double rowsMs = clock.elapsed();
  const double rowsStall = probe.take();
  std::printf("rows: %d rows of %d listed in %.0f ms; longest GUI stall %.1f ms (GUI thread busy %.1f ms of it); "
              "longest busy stall %.1f ms\n",
              big->rowCount(), args.files, listed ? rowsMs : -1.0, rowsStall, probe.longestCpu(), probe.busiest());
  const double rowsBusy = probe.busiest();
  if (!listed) return false;

  // Thumbnails: they arrive while the user scrolls down the list, a step
  // every 20 ms, then back to the top.
  clock.restart();
  QScrollBar* bar = big->tableView()->verticalScrollBar();
  int direction = 1;
  QTimer scroller;
  QObject::connect(&scroller, &QTimer::timeout, [&] {
    const int next = bar->value() + direction * bar->pageStep();
    if (next >= bar->maximum()) direction = -1;
    if (next <= bar->minimum()) direction = 1;
    bar->setValue(next);
  });
  scroller.start(20);
  int shown = 0;
  runUntil(
      [&] {
        return big->thumbnailsFetched() >= args.files;
      },
      args.thumbnailSeconds * 1000);
  scroller.stop();
  const double thumbsMs = clock.elapsed();
  const double thumbsStall = probe.take();
  const double thumbsBusy = probe.busiest();
  for (int row = 0; row < big->rowCount(); ++row) shown += big->rowView(row).showsThumbnail ? 1 : 0;
  std::printf("thumbnails: %d fetched, %d rows show theirs, in %.0f ms; longest GUI stall %.1f ms (GUI thread "
              "busy %.1f ms of it); longest busy stall %.1f ms\n",
              big->thumbnailsFetched(), shown, thumbsMs, thumbsStall, probe.longestCpu(), thumbsBusy);
  host.hide();
  // The verdict counts what the GUI thread itself held up: on a loaded
  // machine the scheduler adds gaps of its own (both are printed).
  return rowsBusy <= kLimitMs && thumbsBusy <= kLimitMs;
}

// Phase 2: the gallery over 8000 x 6000 pictures, page after page.
bool galleryPhase(const Args& args, StallProbe& probe) {
  halvio::test::TempDir dir("halvio-gui-stalls");
  LocalPictures source;
  QElapsedTimer clock;
  clock.start();
  for (int i = 0; i < args.pictures; ++i) {
    const QString path = QString::fromStdString(dir.path()) + QStringLiteral("/big%1.png").arg(i);
    if (!bigPicture(i).save(path, "PNG", 10)) {
      std::cerr << "gui_stalls: cannot write " << path.toStdString() << "\n";
      return false;
    }
    source.paths.push_back(path);
  }
  std::printf("gallery: %d pictures of 8000 x 6000 written in %.0f ms (PNG, %lld bytes each)\n", args.pictures,
              static_cast<double>(clock.elapsed()), static_cast<long long>(QFileInfo(source.paths[0]).size()));

  halvio::app::ImageViewController gallery;
  gallery.resize(1280, 800);
  gallery.setDataSource(&source);
  gallery.setDelegate(&source);
  gallery.show();
  probe.start();
  clock.restart();
  gallery.setCurrentIndex(0);
  const double openMs = clock.nsecsElapsed() / 1e6;
  runUntil([&] { return !gallery.centerImgView()->image().isNull(); }, 30000);
  const double openStall = probe.take();
  std::printf("gallery: opening held the GUI %.1f ms, first picture shown after %.0f ms; longest GUI stall %.1f ms "
              "(GUI thread busy %.1f ms of it)\n",
              openMs, static_cast<double>(clock.elapsed()), std::max(openMs, openStall), probe.longestCpu());
  double worst = std::max(openMs, probe.busiest()), slowest = 0;
  for (int turn = 0; turn < args.turns; ++turn) {
    const int direction = turn < args.pictures - 1 ? 1 : -1;
    clock.restart();
    gallery.swipe(direction);
    const double turnMs = clock.nsecsElapsed() / 1e6;
    runUntil([&] { return !gallery.centerImgView()->image().isNull() && !gallery.centerImgView()->loading(); },
             30000);
    const double shownMs = clock.nsecsElapsed() / 1e6;
    const double stall = std::max(probe.take(), turnMs);
    const double busy = std::max(probe.busiest(), turnMs);
    worst = std::max(worst, busy);
    slowest = std::max(slowest, shownMs);
    std::printf("gallery: turn %d to picture %d: the turn held the GUI %.1f ms, picture shown after %.0f ms; "
                "longest GUI stall %.1f ms (GUI thread busy %.1f ms of it); longest busy stall %.1f ms\n",
                turn + 1, gallery.currentIndex(), turnMs, shownMs, stall, probe.longestCpu(), busy);
  }
  std::printf("gallery: longest busy GUI stall over the opening and %d page turns %.1f ms (picture shown after at "
              "most %.0f ms)\n",
              args.turns, worst, slowest);
  return worst <= kLimitMs;
}

// The photo library of the photos phase: photos of 320 x 240 dated over 83
// days, the newest a day ago.
void fillLibrary(halvio::test::FakePhotoLibrary& library, int photos, const std::string& jpeg) {
  const std::int64_t newest = static_cast<std::int64_t>(std::time(nullptr)) - 86400;
  char name[64];
  for (int i = 0; i < photos; ++i) {
    std::snprintf(name, sizeof name, "%04d/IMG_%05d.JPG", i / 100, i);
    library.add(name, newest - static_cast<std::int64_t>(photos - i) * 83 * 86400 / std::max(photos, 1), jpeg);
  }
}

// The backup's upload of one photo in the photos phase: as fast as the
// manager can go (progress in four steps, no device write), so the tab gets
// the manager's signals at the highest rate it can produce.
Error instantUpload(BackupManager&, const AssetPtr&, const std::string&, const BackupManager::ProgressReporter& progress) {
  for (int step = 0; step <= 4; ++step)
    if (progress && !progress(static_cast<std::uint64_t>(step), 4)) {
      throw boost::system::system_error(boost::system::errc::make_error_code(boost::system::errc::operation_canceled));
    }
  return Error();
}

// Phase 3: the photos tab through a first backup of many photos, its grid
// scrolled meanwhile, and a while after.
bool photosPhase(const Args& args, StallProbe& probe) {
  boost::shared_ptr<Model> model = Model::existing();
  const boost::shared_ptr<BackupManager> manager = BackupManager::of(*model);
  if (!runUntil([&] { return manager->state() == BackupManager::State::BackupDisabled; }, 60000)) {
    std::cerr << "gui_stalls: the photo library is not scanned (state " << manager->state() << ")\n";
    return false;
  }
  const boost::shared_ptr<Device> device = Model::instance()->devices().front();
  halvio::kit::ModalHost host;
  host.resize(480, 800);
  auto* photos = new halvio::app::PhotosViewController(std::make_shared<halvio::test::FakePhotoLibrary>());
  auto* nav = new halvio::kit::NavigationController(photos);
  host.setRoot(nav);
  host.show();
  host.notifyShown();
  runUntil([] { return false; }, 200);

  QElapsedTimer clock;
  probe.start();
  clock.start();
  manager->setBackupUrl("smb://" + device->id() + "/photos/Backup", true);
  QScrollArea* scroll = photos->findChild<QScrollArea*>();
  int direction = 1;
  QTimer scroller;
  QObject::connect(&scroller, &QTimer::timeout, [&] {
    QScrollBar* bar = scroll->verticalScrollBar();
    const int next = bar->value() + direction * bar->pageStep();
    if (next >= bar->maximum()) direction = -1;
    if (next <= bar->minimum()) direction = 1;
    bar->setValue(next);
  });
  scroller.start(50);
  const auto shown = [&] {
    std::size_t n = 0;
    for (const auto& section : photos->sections()) n += section.photos.size();
    return n;
  };
  // The process's peak memory once a thousand photos are shown, and at the
  // end: the grid's memory follows the view, not the number of photos.
  double peakAtThousand = -1;
  const bool done = runUntil(
      [&] {
        if (peakAtThousand < 0 && shown() >= 1000) peakAtThousand = halvio::bench::peakResidentMiB();
        return manager->state() == BackupManager::State::BackupCompleted && manager->toUploadCount() == 0 &&
               shown() == static_cast<std::size_t>(args.photos) &&
               photos->detailText() == halvio::kit::localized("ALL_DONE");
      },
      600000);
  const double backupMs = clock.elapsed();
  const double backupStall = probe.take();
  const double backupBusy = probe.busiest();
  std::printf("photos: %zu of %d backed up and shown in %.0f ms; longest GUI stall %.1f ms (GUI thread busy %.1f ms "
              "of it); longest busy stall %.1f ms\n",
              shown(), args.photos, done ? backupMs : -1.0, backupStall, probe.longestCpu(), backupBusy);
  std::printf("photos: peak memory of the process %.0f MiB with 1,000 photos shown, %.0f MiB with %d\n",
              peakAtThousand, halvio::bench::peakResidentMiB(), args.photos);
  // After the backup: the grid scrolled through for five seconds.
  runUntil([] { return false; }, 5000);
  scroller.stop();
  const double afterStall = probe.take();
  const double afterBusy = probe.busiest();
  std::printf("photos: the grid of %d scrolled for 5 s after; longest GUI stall %.1f ms (GUI thread busy %.1f ms of "
              "it); longest busy stall %.1f ms\n",
              args.photos, afterStall, probe.longestCpu(), afterBusy);
  host.hide();
  manager->setBackupUrl("", false);
  return done && backupBusy <= kLimitMs && afterBusy <= kLimitMs;
}

// The bench on the bed, in a home folder of its own. Everything it starts
// (the bed's servers, smbd's helpers among them) is stopped and every folder
// it made is removed before it returns, however it ends: the caller ends the
// process without running the static destructors.
int runBench(const Args& args) {
  halvio::test::TempDir home("halvio-gui-stalls-home");
  ::setenv("HALVIO_HOME", home.path().c_str(), 1);
  const auto library = std::make_shared<halvio::test::FakePhotoLibrary>();
  fillLibrary(*library, args.photos, pictureBytes());
  Model::setBackupManagerFactory([library] {
    BackupManager::Settings settings;
    settings.uploadStep = &instantUpload;
    return BackupManager::create(library, settings);
  });
  halvio::test::installInstantP2PManager();

  // The bed, with a folder "Big" of many small pictures.
  halvio::test::LocalBed::Options options;
  options.largeFileMegabytes = 1;
  options.mediaScanLimit = std::chrono::seconds(300);
  const std::string jpeg = pictureBytes();
  const int files = args.files;
  options.fillShare = [&jpeg, files](const std::string& dir) {
    QDir().mkpath(QString::fromStdString(dir + "/Big"));
    char name[64];
    for (int i = 0; i < files; ++i) {
      std::snprintf(name, sizeof name, "/Big/IMG_%05d.jpg", i);
      writeBytes(dir + name, jpeg);
    }
  };
  QElapsedTimer clock;
  clock.start();
  halvio::test::LocalBed bed(options);
  bed.start();
  throwIfStopped();
  std::printf("bed: %d pictures indexed by the media server in %.0f ms\n", files,
              static_cast<double>(clock.elapsed()));
  CloudSettings cloud = Model::cloudSettings();
  cloud.baseUrl = bed.cloudUrl();
  cloud.caFile = bed.caFile();
  Model::setCloudSettings(cloud);

  halvio::app::MemorySettingsStore settings;
  halvio::app::MemorySecretStore secrets;
  settings.setValue("username_preference", bed.options().user);
  secrets.write("password_preference", bed.options().password);
  halvio::app::FixedReachability reachability(halvio::NetworkWiFi);
  halvio::app::ManualAppStateSource appState;
  bool ok = false;
  int stoppedBy = 0;
  {
    // The photo folder watched is an empty one of the run's own.
    halvio::app::AppDelegate::Options delegateOptions;
    delegateOptions.picturesFolder = home.path() + "/Pictures";
    QDir().mkpath(QString::fromStdString(delegateOptions.picturesFolder));
    halvio::app::AppDelegate delegate({settings, secrets, reachability, appState}, delegateOptions);
    delegate.didFinishLaunching(nullptr);
    try {
      if (!runUntil([] { return Model::instance()->state() == Model::State::Online; }, 30000)) {
        std::cerr << "gui_stalls: no sign-in: " << Model::instance()->lastError().what() << "\n";
        return 1;
      }
      StallProbe probe;
      const bool folderOk = folderPhase(args, bed, probe);
      const bool galleryOk = galleryPhase(args, probe);
      const bool photosOk = args.photos == 0 || photosPhase(args, probe);
      ok = folderOk && galleryOk && photosOk;
      std::printf("verdict: %s (no stall over %d ms in which the GUI thread was busy)\n", ok ? "met" : "missed",
                  kLimitMs);
    } catch (const StopRequested& stopped) {
      stoppedBy = stopped.signal;
    }
    TransferManager::instance().cancelAll();
    TransferManager::instance().waitUntilIdle(std::chrono::seconds(20));
    delegate.applicationWillTerminate();
  }
  halvio::kit::backgroundPool().waitForDone(30000);
  return stoppedBy != 0 ? 128 + stoppedBy : ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Args args;
  int usageStatus = 0;
  const auto read = [&] {
    halvio::bench::BenchArgs line(argc, argv);
    while (line.next()) {
      if (line.is("--files"))
        args.files = static_cast<int>(line.whole(1, 1000000));
      else if (line.is("--thumbnail-seconds"))
        args.thumbnailSeconds = static_cast<int>(line.whole(1, 86400));
      else if (line.is("--pictures"))
        args.pictures = static_cast<int>(line.whole(1, 1000));
      else if (line.is("--turns"))
        args.turns = static_cast<int>(line.whole(1, 1000));
      else if (line.is("--photos"))
        args.photos = static_cast<int>(line.whole(0, 1000000));
      else
        line.unknown();
    }
  };
  if (!halvio::bench::readBenchArgs("gui_stalls", kUsage, argc, argv, read, usageStatus)) return usageStatus;
  // Before any thread starts: every thread inherits the blocked signals.
  SignalWatcher watcher(g_stop, -1);
  const StopRequest::Registration notice = g_stop.whenRequested([] {
    const char text[] = "gui_stalls: stopping: the test bed is stopped and its folders removed\n";
    const ssize_t n = ::write(STDERR_FILENO, text, sizeof text - 1);
    (void)n;
  });
  const QString inheritedRuntime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  halvio::test::qtApp();
  // The runtime folder the application object made for this process (it
  // would go at exit, which is skipped below).
  const QString ownRuntime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  int status = 1;
  try {
    status = runBench(args);
  } catch (const StopRequested& stopped) {
    status = 128 + stopped.signal;
  } catch (const std::exception& e) {
    std::cerr << "gui_stalls: " << e.what() << "\n";
  }
  if (ownRuntime != inheritedRuntime && !ownRuntime.isEmpty()) QDir(ownRuntime).removeRecursively();
  std::fflush(stdout);
  // Threads of the core may still wind down: no static destructor runs under them.
  std::_Exit(status);
}
