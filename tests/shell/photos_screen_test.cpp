// The photos screen: each state of the backup manager as it runs a real
// backup of three photos from a folder to the test bed's smbd, with the
// progress and the tab's badge, then the photos by period; a missing backup
// folder as an error that switches the backup off; the sections by period,
// the error texts and the uploader's session records as tables.
#include "shell/media_fixture.h"

#include <sys/time.h>

#include <QAbstractButton>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QApplication>
#include <QCheckBox>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <climits>
#include <fstream>
#include <map>
#include <set>
#include <condition_variable>
#include <mutex>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include "app/kit/main_queue.h"
#include "app/kit/navigation_controller.h"
#include "app/kit/strings.h"
#include "app/kit/tab_bar_controller.h"
#include "app/screens/photos_settings_view_controller.h"
#include "app/screens/photos_view_controller.h"
#include "backup/backup_manager.h"
#include "backup/smb_photo_upload.h"
#include "model/device_connector.h"
#include "model/model.h"
#include "platform/linux_photo_library.h"
#include "platform/pictures_folder.h"

namespace halvio::test {
namespace {

using halvio::app::PhotosViewController;
using halvio::kit::localized;

std::string jpeg(int w, int h, QColor colour) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPG");
  return bytes.toStdString();
}

// A time secondsAgo before now, but within today even just after midnight
// (the tab sorts by the local day it is run on): a run at 00:01 dates them a
// few seconds after midnight instead, the most recent still the latest.
std::time_t earlierToday(std::time_t now, int secondsAgo) {
  struct tm local {};
  ::localtime_r(&now, &local);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  const std::time_t midnight = std::mktime(&local);
  return std::max(now - secondsAgo, midnight + 60 - secondsAgo / 60);
}

// The photo library as the screen reads it (its thumbnails), counting the
// photos it opens: the backup reads the library itself.
class CountingLibrary : public halvio::PhotoLibrary {
 public:
  explicit CountingLibrary(std::shared_ptr<halvio::PhotoLibrary> library) : m_library(std::move(library)) {}
  std::vector<halvio::PhotoEntry> list(const std::function<bool()>& cancelled) override {
    return m_library->list(cancelled);
  }
  std::unique_ptr<halvio::PhotoReader> open(const halvio::PhotoEntry& entry) override {
    ++opened;
    return m_library->open(entry);
  }
  void watch(std::function<void()> changed) override { m_library->watch(std::move(changed)); }
  std::atomic<int> opened{0};

 private:
  std::shared_ptr<halvio::PhotoLibrary> m_library;
};

class PhotosScreen : public MediaFixture {
 protected:
  void SetUp() override {
    MediaFixture::SetUp();
    // Three photos: one of today, two of more than a year ago.
    folder = pictures.path() + "/Pictures";
    boost::filesystem::create_directories(folder);
    const std::time_t now = std::time(nullptr);
    const struct {
      const char* name;
      std::time_t when;
    } photos[] = {{"IMG_0001.JPG", earlierToday(now, 60)}, {"IMG_0002.JPG", now - 400 * 86400}, {"IMG_0003.JPG", now - 500 * 86400}};
    int i = 0;
    for (const auto& p : photos) {
      writeFile(folder + "/" + p.name, jpeg(64 + i * 8, 48, QColor::fromHsv(i * 90, 200, 200)));
      timeval times[2] = {{p.when, 0}, {p.when, 0}};
      ::utimes((folder + "/" + p.name).c_str(), times);
      ++i;
    }
    halvio::LinuxPhotoLibrary::Settings librarySettings;
    librarySettings.folder = folder;
    librarySettings.settleTime = std::chrono::seconds(0);
    library = std::make_shared<halvio::LinuxPhotoLibrary>(librarySettings);
    // The real SMB upload of each photo. While the gate is shut, each upload
    // waits at its start and again after its first progress report until
    // the test has seen the screen show that moment (however slow the
    // machine, no state passes unseen).
    BackupManager::Settings managerSettings;
    managerSettings.uploadStep = [gate = gate](BackupManager& manager, const AssetPtr& photo, const std::string& url,
                                               const BackupManager::ProgressReporter& progress) {
      gate->pass();
      auto held = std::make_shared<bool>(false);
      const BackupManager::ProgressReporter reporter = [gate, held, &progress](std::uint64_t written,
                                                                               std::uint64_t total) {
        const bool more = progress(written, total);
        if (written > 0 && !*held) {
          *held = true;
          gate->pass();
        }
        return more;
      };
      return halvio::backup::uploadPhotoOverSmb(manager, photo, url, reporter);
    };
    auto shared = library;
    Model::setBackupManagerFactory(
        [shared, managerSettings] { return BackupManager::create(shared, managerSettings); });
    signInAndConnect();
    if (IsSkipped() || HasFatalFailure()) return;
    openWindow(480, 700);
    tabs = new halvio::kit::TabBarController;
    screenLibrary = std::make_shared<CountingLibrary>(library);
    photosScreen = new PhotosViewController(screenLibrary);
    tabs->setViewControllers({new halvio::kit::NavigationController(photosScreen)});
    root->present(tabs);
    ASSERT_TRUE(processUntil([&] { return photosScreen->isAppeared(); }, 2000));
  }

  void TearDown() override {
    gate->open();
    MediaFixture::TearDown();
  }

  // Backs up the three photos, then stops the device and adds a photo: the
  // backup fails (the screen is left showing that).
  void failWithTheDeviceStopped() {
    boost::filesystem::create_directories(bed->sharePath() + "/Camera");
    delegate->setBackupUrl(shareRoot->url() + "/Camera");
    ASSERT_TRUE(processUntil([&] { return photosScreen->detailText() == localized("ALL_DONE"); }, 30000)) << shown();
    bed->stopDevice();
    writeFile(folder + "/IMG_0100.JPG", jpeg(64, 48, Qt::red));
    BackupManager::of(*Model::instance())->rescan();
    ASSERT_TRUE(processUntil([&] { return photosScreen->mainText() == localized("UPLOAD_FAILED"); }, 20000))
        << shown();
  }

  // What the screen shows now, in one line.
  std::string shown() const {
    return (photosScreen->mainText() + " | " + photosScreen->detailText()).toStdString();
  }

  // Where the uploads wait for the test; open unless a test shuts it.
  class UploadGate {
   public:
    void shut() {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_shut = true;
    }
    void open() {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_shut = false;
      m_cv.notify_all();
    }
    // Called by an upload: counts the arrival and waits until the test lets
    // this arrival pass (at most 60 s, so that a failed test never hangs).
    void pass() {
      std::unique_lock<std::mutex> lock(m_mutex);
      const int mine = ++m_arrived;
      m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return !m_shut || m_released >= mine; });
    }
    int arrived() {
      std::lock_guard<std::mutex> lock(m_mutex);
      return m_arrived;
    }
    void release() {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_released;
      m_cv.notify_all();
    }

   private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_shut = false;
    int m_arrived = 0;
    int m_released = 0;
  };

  std::shared_ptr<UploadGate> gate = std::make_shared<UploadGate>();
  TempDir pictures{"halvio-pictures"};
  std::string folder;
  std::shared_ptr<halvio::LinuxPhotoLibrary> library;
  std::shared_ptr<CountingLibrary> screenLibrary;
  halvio::kit::TabBarController* tabs = nullptr;
  PhotosViewController* photosScreen = nullptr;
};

TEST_F(PhotosScreen, FollowsARealBackupOfThreePhotosToTheDeviceThenShowsThemByPeriod) {
  if (IsSkipped()) return;
  // Off: the screen offers to turn the backup on.
  ASSERT_TRUE(processUntil([&] { return photosScreen->enableShown(); }, 10000)) << shown();
  EXPECT_EQ(photosScreen->mainText(), localized("TURN_ON_CAMERA_UPLOAD"));
  EXPECT_EQ(photosScreen->detailText(), localized("AUTOUPLOAD_YOUR_PHOTOS"));
  EXPECT_EQ(photosScreen->headerTexts(), QStringList{localized("NO_PHOTOS")});
  saveScreenshot(window.get(), "photos-off");

  boost::filesystem::create_directories(bed->sharePath() + "/Camera");
  // Each upload waits at its start and after its first progress until the
  // screen has shown it: the count left, the progress, the stop button, the
  // tab's badge.
  gate->shut();
  delegate->setBackupUrl(shareRoot->url() + "/Camera");
  const auto left = [](int n) {
    return n == 1 ? QStringLiteral("1 photo left to back up")
                  : localized("CAMERA_UPLOAD_LEFT_FORMAT").replace("%d", QString::number(n));
  };
  int arrivals = 0;
  for (int n = 3; n >= 1; --n) {
    ++arrivals;
    ASSERT_TRUE(processUntil(
        [&] {
          return gate->arrived() == arrivals && photosScreen->mainText() == left(n) && photosScreen->progressShown() &&
                 photosScreen->stopShown() && tabs->badge(0) == QString::number(n);
        },
        30000))
        << "photo " << 4 - n << " starting: " << shown() << ", badge " << tabs->badge(0).toStdString();
    if (n == 3) saveScreenshot(window.get(), "photos-uploading");
    gate->release();
    ++arrivals;
    ASSERT_TRUE(processUntil(
        [&] { return gate->arrived() == arrivals && photosScreen->progressShown() && photosScreen->progressValue() > 0; },
        30000))
        << "photo " << 4 - n << " written: " << shown() << ", progress " << photosScreen->progressValue();
    gate->release();
  }
  ASSERT_TRUE(processUntil([&] { return photosScreen->detailText() == localized("ALL_DONE"); }, 30000)) << shown();
  EXPECT_EQ(tabs->badge(0), "") << "nothing left: no badge";
  EXPECT_EQ(photosScreen->mainText(), localized("CAMERA_UPLOAD"));
  EXPECT_FALSE(photosScreen->activitySpinning());
  for (const char* name : {"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG"})
    EXPECT_TRUE(boost::filesystem::exists(bed->sharePath() + "/Camera/" + name)) << name;

  // The photos by period, newest first (the grid follows the backup a few
  // times a second).
  ASSERT_TRUE(processUntil(
      [&] {
        const auto& sections = photosScreen->sections();
        return sections.size() == 2 && sections[0].photos.size() + sections[1].photos.size() == 3;
      },
      5000));
  EXPECT_EQ(photosScreen->headerTexts(), (QStringList{localized("TODAY_PERIOD"), localized("OLD_PHOTOS")}));
  ASSERT_EQ(photosScreen->sections()[0].photos.size(), 1u);
  EXPECT_EQ(photosScreen->sections()[0].photos[0]->name(), "IMG_0001.JPG");
  ASSERT_EQ(photosScreen->sections()[1].photos.size(), 2u);
  EXPECT_EQ(photosScreen->sections()[1].photos[0]->name(), "IMG_0002.JPG");
  processFor(300);  // the thumbnails
  saveScreenshot(window.get(), "photos-done");
}

// A backup while the tab is not shown (another screen over it): the badge
// follows it (the count at the first photo's start), but nothing of the
// photos is read for the tab (no thumbnail of the photo going up, no cell of
// the grid) until it is shown again; then it says the backup is done, and
// the grid shows the photos with their thumbnails.
TEST_F(PhotosScreen, AHiddenTabFollowsTheBackupWithItsBadgeOnlyAndReadsNothing) {
  if (IsSkipped()) return;
  ASSERT_TRUE(processUntil([&] { return photosScreen->enableShown(); }, 10000)) << shown();
  auto* nav = photosScreen->navigationController();
  ASSERT_NE(nav, nullptr);
  nav->push(new halvio::kit::Screen);
  ASSERT_TRUE(processUntil([&] { return !photosScreen->isAppeared(); }, 2000));
  processFor(100);
  const int openedBefore = screenLibrary->opened;
  boost::filesystem::create_directories(bed->sharePath() + "/Camera");
  gate->shut();
  delegate->setBackupUrl(shareRoot->url() + "/Camera");
  ASSERT_TRUE(processUntil([&] { return gate->arrived() == 1 && tabs->badge(0) == "3"; }, 30000))
      << "badge " << tabs->badge(0).toStdString();
  gate->open();
  const boost::shared_ptr<BackupManager> manager = BackupManager::of(*Model::instance());
  ASSERT_TRUE(processUntil(
      [&] { return manager->state() == BackupManager::State::BackupCompleted && manager->toUploadCount() == 0; },
      30000));
  ASSERT_TRUE(processUntil([&] { return tabs->badge(0).isEmpty(); }, 5000));
  processFor(300);
  EXPECT_EQ(screenLibrary->opened, openedBefore) << "photos read for a tab that is not shown";
  EXPECT_EQ(photosScreen->grid()->cellWidgets(), 0u);

  nav->pop();
  ASSERT_TRUE(processUntil([&] { return photosScreen->detailText() == localized("ALL_DONE"); }, 10000)) << shown();
  ASSERT_TRUE(processUntil([&] { return photosScreen->shownPhotoCount() == 3; }, 5000));
  ASSERT_TRUE(processUntil([&] { return screenLibrary->opened > openedBefore; }, 10000))
      << "the thumbnails are read once the tab is shown";
}

// Six photos more of today, there before the backup first lists the library.
class PhotosGrid : public PhotosScreen {
 protected:
  void SetUp() override {
    const std::string photos = pictures.path() + "/Pictures";
    boost::filesystem::create_directories(photos);
    const std::time_t now = std::time(nullptr);
    for (int i = 4; i <= 9; ++i) {
      const std::string path = photos + "/IMG_000" + std::to_string(i) + ".JPG";
      writeFile(path, jpeg(64, 48, QColor::fromHsv(i * 30, 200, 200)));
      const std::time_t when = earlierToday(now, 60 * i);
      timeval times[2] = {{when, 0}, {when, 0}};
      ::utimes(path.c_str(), times);
    }
    PhotosScreen::SetUp();
  }
};

// When the tab says that the backup is done, the grid shows every photo the
// backup holds, though the grid follows a busy backup only a few times a
// second: the first photo goes up and the grid shows it; the other eight go
// up before the window turns again (the test holds it); what the screen
// shows when it takes the backup's last state is recorded right then.
TEST_F(PhotosGrid, WhenTheTabSaysDoneTheGridShowsEveryPhoto) {
  if (IsSkipped()) return;
  boost::filesystem::create_directories(bed->sharePath() + "/Camera");
  const boost::shared_ptr<BackupManager> manager = BackupManager::of(*Model::instance());
  struct Seen {
    QString detail;
    std::size_t shown = 0;
    std::size_t held = 0;
  };
  auto seen = std::make_shared<std::vector<Seen>>();
  struct Done {
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  QPointer<PhotosViewController> screen(photosScreen);
  // Connected after the screen's own: this one's work comes after the
  // screen's on the main queue.
  boost::signals2::scoped_connection watch =
      manager->stateChanged.connect([seen, done, screen](BackupManager& backup, BackupManager::State::Value v) {
        if (v != BackupManager::State::BackupCompleted || backup.toUploadCount() != 0) return;
        {
          std::lock_guard<std::mutex> lock(done->mutex);
          done->done = true;
          done->cond.notify_all();
        }
        const boost::shared_ptr<BackupManager> held = backup.shared_from_this();
        halvio::kit::postToMain([seen, screen, held] {
          if (screen) seen->push_back({screen->detailText(), screen->shownPhotoCount(), held->uploadedAssets().size()});
        });
      });
  gate->shut();
  delegate->setBackupUrl(shareRoot->url() + "/Camera");
  gate->release();  // the first photo's start
  gate->release();  // and its write
  ASSERT_TRUE(processUntil([&] { return photosScreen->shownPhotoCount() == 1; }, 30000)) << shown();
  // The window does not turn while the other eight go up.
  gate->open();
  {
    std::unique_lock<std::mutex> lock(done->mutex);
    ASSERT_TRUE(done->cond.wait_for(lock, std::chrono::seconds(60), [&] { return done->done; }))
        << "the backup did not end";
  }
  ASSERT_TRUE(processUntil([&] { return !seen->empty(); }, 10000)) << shown();
  ASSERT_EQ(1u, seen->size());
  EXPECT_EQ(seen->front().detail, localized("ALL_DONE"));
  EXPECT_EQ(9u, seen->front().held);
  EXPECT_EQ(seen->front().shown, seen->front().held) << "the grid shows every photo the tab says is backed up";
}

// The grid fits as many columns as the width holds: at the window's usual
// width and at its narrowest, no picture hides behind a sideways scroll.
TEST_F(PhotosGrid, TheGridFitsAsManyColumnsAsTheWidthHolds) {
  if (IsSkipped()) return;
  boost::filesystem::create_directories(bed->sharePath() + "/Camera");
  delegate->setBackupUrl(shareRoot->url() + "/Camera");
  const auto today = [&] {
    return photosScreen->sections().empty() ? std::size_t(0) : photosScreen->sections()[0].photos.size();
  };
  ASSERT_TRUE(processUntil([&] { return today() == 7; }, 30000)) << shown() << ", today " << today();
  auto* scroll = photosScreen->findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  for (int width : {420, window->minimumSizeHint().width(), 640}) {
    window->resize(width, 700);
    processFor(100);
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible()) << width << " px";
    // Today's cells: the first row holds as many as its width takes, each whole.
    QWidget* todays = scroll->widget()->findChild<QLabel*>("ImageView")->parentWidget();
    const QList<QLabel*> cells = todays->findChildren<QLabel*>("ImageView");
    ASSERT_EQ(cells.size(), 7) << width;
    const int room = scroll->viewport()->width();
    const int spacing = todays->layout()->spacing();
    const int fit = std::min(7, (todays->width() + spacing) / (PhotosViewController::kThumbnailSize + spacing));
    int firstRow = 0;
    for (QLabel* cell : cells) {
      const QRect inView(cell->mapTo(scroll->viewport(), QPoint(0, 0)), cell->size());
      EXPECT_LE(inView.right(), room) << width << " px: a cell out of view";
      if (cell->y() == cells.first()->y()) ++firstRow;
    }
    EXPECT_EQ(firstRow, std::max(1, fit)) << width << " px, " << room << " px of room";
    if (width == 420) saveScreenshot(window.get(), "photos-grid-420");
  }
}

// Where the grid's cells and headers lie, in the grid widget's coordinates.
struct GridShape {
  std::map<int, std::vector<QRect>> rowsOf;  // section (by its top) -> its cells
  std::vector<QRect> headers;
  int bottom = 0;  // below the last cell
};

GridShape gridShape(QWidget* grid) {
  GridShape shape;
  for (QLabel* cell : grid->findChildren<QLabel*>("ImageView")) {
    const QRect r(cell->mapTo(grid, QPoint(0, 0)), cell->size());
    shape.rowsOf[cell->parentWidget()->mapTo(grid, QPoint(0, 0)).y()].push_back(r);
    shape.bottom = std::max(shape.bottom, r.bottom() + 1);
  }
  for (QLabel* header : grid->findChildren<QLabel*>("HeaderView"))
    if (header->isVisibleTo(grid)) shape.headers.push_back(QRect(header->mapTo(grid, QPoint(0, 0)), header->size()));
  return shape;
}

// The grid is as tall as its rows: rows and columns have the same gap, the
// width's leftover is split on both sides, the scroll range ends at the last
// row; widened while scrolled to the end, the panel still shows photos.
TEST_F(PhotosGrid, TheGridIsAsTallAsItsRowsWithEvenGaps) {
  if (IsSkipped()) return;
  boost::filesystem::create_directories(bed->sharePath() + "/Camera");
  delegate->setBackupUrl(shareRoot->url() + "/Camera");
  const auto shown = [&] {
    std::size_t n = 0;
    for (const auto& section : photosScreen->sections()) n += section.photos.size();
    return n;
  };
  ASSERT_TRUE(processUntil([&] { return shown() == 9; }, 30000)) << this->shown();
  auto* scroll = photosScreen->findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  QWidget* grid = scroll->widget();
  const int cell = PhotosViewController::kThumbnailSize;
  // Each photo (4:3 here) fills its square cell, so the gaps seen between
  // photos are the grid's own.
  const auto filled = [&] {
    const QList<QLabel*> cells = grid->findChildren<QLabel*>("ImageView");
    return cells.size() == 9 && std::all_of(cells.begin(), cells.end(), [&](QLabel* c) {
             return c->pixmap().size() == QSize(cell, cell);
           });
  };
  EXPECT_TRUE(processUntil(filled, 20000)) << "a photo does not fill its cell";
  for (int width : {420, 640}) {
    window->resize(width, 520);
    processFor(200);
    const GridShape shape = gridShape(grid);
    ASSERT_EQ(shape.rowsOf.size(), 2u) << width;  // today's 7, the 2 older ones
    int gap = -1;
    for (const auto& section : shape.rowsOf) {
      std::set<int> xs, ys;
      for (const QRect& r : section.second) {
        EXPECT_EQ(r.size(), QSize(cell, cell));
        xs.insert(r.x());
        ys.insert(r.y());
      }
      // The same gap between columns and between rows, everywhere.
      for (const std::set<int>* lines : {&xs, &ys})
        for (auto at = lines->begin(); std::next(at) != lines->end(); ++at) {
          const int between = *std::next(at) - *at - cell;
          if (gap < 0) gap = between;
          EXPECT_EQ(between, gap) << width << " px: " << (lines == &xs ? "columns" : "rows");
        }
      const int columns = static_cast<int>(xs.size());
      EXPECT_EQ(static_cast<int>(ys.size()), (static_cast<int>(section.second.size()) + columns - 1) / columns)
          << width << " px";
    }
    ASSERT_GT(gap, 0) << width;
    // Today's rows hold as many columns as fit; what is left of the width is
    // split on both sides.
    const std::vector<QRect>& today = shape.rowsOf.begin()->second;
    int left = INT_MAX, right = 0;
    for (const QRect& r : today) {
      left = std::min(left, r.left());
      right = std::max(right, r.right() + 1);
    }
    const QMargins margins = grid->layout()->contentsMargins();
    const int room = grid->width() - margins.left() - margins.right();
    const int columns = std::max(1, (room + gap) / (cell + gap));
    EXPECT_EQ(right - left, columns * cell + (columns - 1) * gap) << width << " px";
    EXPECT_LE(std::abs((left - margins.left()) - (grid->width() - margins.right() - right)), 1)
        << width << " px: the leftover split, " << left << " to " << right << " of " << grid->width();
    // The headers stand above their rows, one gap above the first.
    ASSERT_EQ(shape.headers.size(), 2u);
    for (const QRect& header : shape.headers) {
      const auto below = shape.rowsOf.lower_bound(header.top());
      ASSERT_NE(below, shape.rowsOf.end());
      int firstRow = INT_MAX;
      for (const QRect& r : below->second) firstRow = std::min(firstRow, r.top());
      EXPECT_EQ(firstRow - header.bottom() - 1, gap) << width << " px";
      EXPECT_EQ(header.left(), left) << width << " px: the header starts where its photos do";
    }
    // Nothing below the last row but the margin: the scroll range ends there.
    ASSERT_GT(grid->height(), scroll->viewport()->height()) << width << " px: the test wants a grid that scrolls";
    EXPECT_EQ(grid->height(), shape.bottom + margins.bottom()) << width << " px";
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    processFor(100);
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), grid->height() - scroll->viewport()->height());
    if (width == 420) saveScreenshot(window.get(), "photos-grid-end-420");
  }

  // Narrow and scrolled to the end, then widened: photos stay in view.
  window->resize(420, 520);
  processFor(200);
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  processFor(100);
  window->resize(900, 520);
  processFor(200);
  const QRect view = scroll->viewport()->rect();
  int inView = 0;
  for (QLabel* cellLabel : grid->findChildren<QLabel*>("ImageView"))
    if (view.intersects(QRect(cellLabel->mapTo(scroll->viewport(), QPoint(0, 0)), cellLabel->size()))) ++inView;
  EXPECT_GT(inView, 0) << "widened while scrolled down: no photo in view";
  EXPECT_GE(grid->y() + grid->height(), view.height()) << "the grid covers the view down to its bottom";
  saveScreenshot(window.get(), "photos-grid-widened");
}

// A backup folder that is not on the device is the error, naming the folder
// and the device, with Retry and the way to another folder; the folder stays
// chosen (only the user changes it), through retries too.
TEST_F(PhotosScreen, AMissingBackupFolderIsNamedWithTheDeviceAndTheBackupStaysOn) {
  if (IsSkipped()) return;
  const std::string url = shareRoot->url() + "/No such folder";
  delegate->setBackupUrl(url);
  ASSERT_TRUE(processUntil([&] { return photosScreen->retryShown(); }, 20000)) << shown();
  const boost::shared_ptr<BackupManager> manager = BackupManager::of(*Model::instance());
  const QString deviceName = QString::fromStdString(manager->backupDevice()->name());
  EXPECT_EQ(photosScreen->mainText(), localized("UPLOAD_FAILED"));
  EXPECT_EQ(photosScreen->detailText(), "The folder No such folder is not on " + deviceName);
  EXPECT_TRUE(photosScreen->enableShown());
  EXPECT_EQ(photosScreen->enableUploadButton()->text(), localized("CHOOSE_ANOTHER_FOLDER"));
  // The tab reads the backup's state as it is now, so it can show the error
  // before the state's own notice (which schedules the retry) has come.
  EXPECT_TRUE(processUntil([&] { return photosScreen->retryScheduled(); }, 5000)) << "an automatic retry is pending";
  saveScreenshot(window.get(), "photos-error");

  // Retry: the same error again, the folder still chosen.
  std::atomic<int> connects{0}, errors{0};
  boost::signals2::scoped_connection watch =
      manager->stateChanged.connect([&](BackupManager&, BackupManager::State::Value v) {
        if (v == BackupManager::State::ConnectingToDevice) ++connects;
        if (v == BackupManager::State::Error && connects > 0) ++errors;
      });
  photosScreen->retryUpload();
  ASSERT_TRUE(processUntil([&] { return errors > 0; }, 20000)) << shown();
  ASSERT_TRUE(processUntil([&] { return photosScreen->retryShown(); }, 5000)) << shown();
  EXPECT_EQ(delegate->backupUrl(), url);
  EXPECT_EQ(manager->backupUrl(), url);
  EXPECT_EQ(photosScreen->detailText(), "The folder No such folder is not on " + deviceName);
}

// A backup folder named without a blank, gone from the device: the tab's
// failure names it on as many lines as it takes and never widens the window,
// at its narrowest (420 px) and wide (1280 px); the window can still be made
// as narrow as before while the failure stands, and every button stays in it.
TEST_F(PhotosScreen, ALongFolderNameInTheFailureNeverWidensTheWindow) {
  if (IsSkipped()) return;
  const int narrowest = std::max(window->minimumSizeHint().width(), 420);
  const boost::shared_ptr<BackupManager> manager = BackupManager::of(*Model::instance());
  struct Case {
    std::string name;
    int width;
  };
  const std::string sixty = "Backup_2024_" + std::string(48, 'x');
  const std::string long240 = "Photos_" + std::string(233, 'p');
  const std::vector<Case> cases{{sixty, 420}, {sixty, 1280}, {long240, 420}, {long240, 1280}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.name.size()) + " bytes at " + std::to_string(c.width) + " px");
    delegate->setBackupUrl(std::nullopt);
    ASSERT_TRUE(processUntil([&] { return photosScreen->mainText() == localized("TURN_ON_CAMERA_UPLOAD"); }, 20000))
        << shown();
    window->resize(c.width, 700);
    processFor(50);
    ASSERT_EQ(window->width(), c.width);
    delegate->setBackupUrl(shareRoot->url() + "/" + c.name);
    const QString expected =
        "The folder " + QString::fromStdString(c.name) + " is not on " + QString::fromStdString(manager->backupDevice()->name());
    ASSERT_TRUE(processUntil([&] { return photosScreen->retryShown() && photosScreen->detailText() == expected; }, 20000))
        << shown();
    processFor(50);
    EXPECT_EQ(window->width(), c.width) << "the failure widened the window";
    EXPECT_LE(window->minimumSizeHint().width(), narrowest) << "the window can be narrowed as before";
    const QRect inside = window->rect();
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
      if (!button->isVisible()) continue;
      EXPECT_TRUE(inside.contains(QRect(button->mapTo(window.get(), QPoint(0, 0)), button->size())))
          << "\"" << button->text().toStdString() << "\" outside the window";
    }
    saveScreenshot(window.get(), "photos-long-folder-" + std::to_string(c.name.size()) + "-" + std::to_string(c.width));
    // Narrowed while the failure stands.
    window->resize(narrowest, 700);
    processFor(50);
    EXPECT_EQ(window->width(), narrowest);
  }
}

// "Turn on photo backup", reached with Tab and pressed with Return, turns the
// backup on in one step: its settings come with the switch ticked and the
// chooser of the folder on top of them; Back from the chooser without a
// folder leaves the switch off.
TEST_F(PhotosScreen, TabAndReturnOnTurnOnOpenTheSettingsTickedWithTheChooser) {
  if (IsSkipped()) return;
  ASSERT_TRUE(processUntil([&] { return photosScreen->mainText() == localized("TURN_ON_CAMERA_UPLOAD"); }, 20000))
      << shown();
  QPushButton* turnOn = photosScreen->enableUploadButton();
  ASSERT_TRUE(turnOn->isVisible());
  ASSERT_EQ(turnOn->text(), localized("ENABLE_BACKUP"));
  QApplication::setActiveWindow(window.get());
  photosScreen->setFocus();
  for (int presses = 0; presses < 12 && QApplication::focusWidget() != turnOn; ++presses)
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window.get(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), turnOn) << "Tab reaches the button";
  halvio::kit::NavigationController* nav = photosScreen->navigationController();
  QTest::keyClick(turnOn, Qt::Key_Return);
  ASSERT_TRUE(processUntil([&] { return nav->depth() >= 3; }, 5000)) << "the settings and the chooser";
  auto* page = qobject_cast<halvio::app::PhotosSettingsViewController*>(nav->screens().value(1));
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->switchOn()->isChecked()) << "ticked by the one press";
  EXPECT_NE(nav->topScreen(), page) << "the folder's chooser is on top";
  processFor(100);
  saveScreenshot(window.get(), "photos-turn-on-chooser");
  nav->pop();  // Back from the chooser, no folder chosen
  ASSERT_TRUE(processUntil([&] { return nav->topScreen() == page && page->isAppeared(); }, 5000));
  EXPECT_FALSE(page->switchOn()->isChecked());
  EXPECT_EQ(delegate->backupUrl(), "");
}

// A library the application may not read: a backup that is off says it is
// off; one that is on says that the photos cannot be read.
TEST_F(PhotosScreen, ADeniedLibraryReplacesTheStatusWhileTheBackupIsOn) {
  if (IsSkipped()) return;
  ASSERT_TRUE(processUntil([&] { return photosScreen->enableShown(); }, 10000)) << shown();
  photosScreen->setLibraryAccessCheck([] { return true; });
  photosScreen->updateControls();
  EXPECT_EQ(photosScreen->mainText(), localized("TURN_ON_CAMERA_UPLOAD"));
  EXPECT_TRUE(photosScreen->enableShown());

  boost::filesystem::create_directories(bed->sharePath() + "/Camera");
  delegate->setBackupUrl(shareRoot->url() + "/Camera");
  ASSERT_TRUE(processUntil([&] { return photosScreen->mainText() == localized("ACCESS_TO_PHOTOS_DISABLED"); }, 10000))
      << shown();
  EXPECT_EQ(photosScreen->detailText(), localized("NO_ACCESS_TO_PHOTOS"));
  EXPECT_FALSE(photosScreen->enableShown());
  EXPECT_FALSE(photosScreen->retryShown());
  EXPECT_FALSE(photosScreen->stopShown());
  EXPECT_FALSE(photosScreen->progressShown());
}

// A computer without a Pictures folder: with the backup off the tab says it
// is off and nothing is retried; turned on, the tab names the folder and the
// cause, and waits (no retry on a timer) until the folder comes and Retry is
// pressed.
TEST_F(PhotosScreen, WithoutAPicturesFolderTheBackupIsOffUntilTurnedOnThenTheFolderIsNamed) {
  if (IsSkipped()) return;
  ASSERT_TRUE(processUntil([&] { return photosScreen->enableShown(); }, 10000)) << shown();
  BackupManager& manager = *BackupManager::of(*Model::instance());
  {
    auto seen = std::make_shared<StateLog>();
    boost::signals2::scoped_connection watching = manager.stateChanged.connect(
        [seen](BackupManager&, BackupManager::State::Value v) { seen->add(v); });
    boost::filesystem::remove_all(folder);
    manager.rescan();
    ASSERT_TRUE(processUntil(
        [&] {
          std::lock_guard<std::mutex> lock(seen->mutex);
          return !seen->values.empty() && seen->values.back() != BackupManager::State::Scanning;
        },
        10000));
    EXPECT_EQ(seen->count(BackupManager::State::Scanning), 1);
  }
  processFor(100);
  EXPECT_EQ(photosScreen->mainText(), localized("TURN_ON_CAMERA_UPLOAD"));
  EXPECT_EQ(photosScreen->detailText(), localized("AUTOUPLOAD_YOUR_PHOTOS"));
  EXPECT_TRUE(photosScreen->enableShown());
  EXPECT_FALSE(photosScreen->retryShown());
  EXPECT_FALSE(photosScreen->retryScheduled()) << "nothing is retried";
  // The grid does not claim that nothing was backed up: it names the folder.
  const QString missing = QString::fromStdString(halvio::folderForUser(folder)) + ": No such file or directory";
  EXPECT_EQ(photosScreen->headerTexts(), QStringList{localized("NO_PHOTOS_TO_SHOW").arg(missing)});
  saveScreenshot(window.get(), "photos-off-no-pictures");

  boost::filesystem::create_directories(bed->sharePath() + "/Camera");
  delegate->setBackupUrl(shareRoot->url() + "/Camera");
  ASSERT_TRUE(processUntil([&] { return photosScreen->retryShown(); }, 10000)) << shown();
  EXPECT_EQ(photosScreen->mainText(), localized("UPLOAD_FAILED"));
  EXPECT_EQ(photosScreen->detailText(),
            QString::fromStdString(halvio::folderForUser(folder)) + ": No such file or directory");
  processFor(100);
  EXPECT_FALSE(photosScreen->retryScheduled()) << "listing it again changes nothing until the folder does";
  EXPECT_EQ(photosScreen->headerTexts(), QStringList{localized("NO_PHOTOS_TO_SHOW").arg(missing)});
  saveScreenshot(window.get(), "photos-on-no-pictures");

  // The folder comes with a photo; Retry backs it up.
  boost::filesystem::create_directories(folder);
  writeFile(folder + "/IMG_0100.JPG", jpeg(64, 48, Qt::red));
  photosScreen->retryUploadButton()->click();
  ASSERT_TRUE(processUntil([&] { return photosScreen->detailText() == localized("ALL_DONE"); }, 30000)) << shown();
  EXPECT_TRUE(boost::filesystem::exists(bed->sharePath() + "/Camera/IMG_0100.JPG"));
}

// The backup device stops answering during a backup: the tab names the
// device once, with the cause, as the folder screens do.
TEST_F(PhotosScreen, ADeviceThatStoppedAnsweringIsNamedOnceWithItsCause) {
  if (IsSkipped()) return;
  failWithTheDeviceStopped();
  if (HasFatalFailure()) return;
  const QString name = QString::fromStdString(device->name());
  EXPECT_EQ(photosScreen->detailText(),
            localized("ERROR_DEVICE_IS_NOT_CONNECTED") + "\n" + name + " is not reachable: connection refused");
  EXPECT_EQ(photosScreen->detailText().count(name), 1) << "the device is named once";
  saveScreenshot(window.get(), "photos-device-stopped");
}

// The device's connects wait at a gate until the test opens it, then go
// on as the real connector does: a try of the backup stays "running" for as
// long as the test looks at the screen.
class HeldConnector : public DeviceConnector {
 public:
  explicit HeldConnector(boost::shared_ptr<DeviceConnector> real) : m_real(std::move(real)) {}
  std::int32_t connect(Device& device, std::string& address) override {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_entered = true;
      m_cond.wait_for(lock, std::chrono::seconds(60), [this] { return m_open; });
    }
    return m_real ? m_real->connect(device, address) : 0;
  }
  void disconnect(Device& device) override {
    if (m_real) m_real->disconnect(device);
  }
  bool entered() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entered;
  }
  void open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_cond.notify_all();
  }

 private:
  boost::shared_ptr<DeviceConnector> m_real;
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_entered = false;
  bool m_open = false;
};

// A try after a failure (Retry, the automatic retry) runs with
// "Connecting..." beside the failure's cause, the way to another folder at
// hand and Retry shown but idle; when it fails, the cause and Retry stay
// through the wait for the next try.
TEST_F(PhotosScreen, ATryAfterAFailureRunsBesideItsCauseWithTheWayToAnotherFolder) {
  if (IsSkipped()) return;
  failWithTheDeviceStopped();
  if (HasFatalFailure()) return;
  const QString cause = photosScreen->detailText();
  ASSERT_FALSE(cause.isEmpty());
  EXPECT_TRUE(photosScreen->retryUploadButton()->isEnabled());
  // The way to another folder: the device is the cause.
  const bool anotherFolder = photosScreen->enableShown();
  EXPECT_TRUE(anotherFolder) << shown();
  EXPECT_EQ(photosScreen->enableUploadButton()->text(), localized("CHOOSE_ANOTHER_FOLDER"));

  const boost::shared_ptr<DeviceConnector> real = DeviceConnector::installed();
  const auto held = boost::make_shared<HeldConnector>(real);
  DeviceConnector::install(held);
  struct Restore {
    boost::shared_ptr<DeviceConnector> real;
    boost::shared_ptr<HeldConnector> held;
    ~Restore() {
      held->open();
      DeviceConnector::install(real);
    }
  } restore{real, held};
  // The device lost its connection with the failure (its state follows on
  // its own worker): the try connects it again.
  ASSERT_TRUE(processUntil([&] { return !device->isConnected(); }, 10000));
  photosScreen->retryUploadButton()->click();
  ASSERT_TRUE(processUntil([&] { return held->entered(); }, 20000)) << shown();
  // The try runs (held at the device's connect) for as long as the test looks.
  ASSERT_TRUE(processUntil([&] { return photosScreen->mainText() == localized("CONNECTING_"); }, 10000)) << shown();
  EXPECT_EQ(photosScreen->detailText(), cause) << "the last cause stays beside the try";
  EXPECT_TRUE(photosScreen->activitySpinning());
  EXPECT_TRUE(photosScreen->retryShown());
  EXPECT_FALSE(photosScreen->retryUploadButton()->isEnabled()) << "nothing to retry while the try runs";
  EXPECT_EQ(anotherFolder, photosScreen->enableShown());
  if (anotherFolder) {
    EXPECT_EQ(photosScreen->enableUploadButton()->text(), localized("CHOOSE_ANOTHER_FOLDER"));
  }
  saveScreenshot(window.get(), "photos-trying-after-failure");

  held->open();
  ASSERT_TRUE(processUntil(
      [&] { return photosScreen->mainText() == localized("UPLOAD_FAILED") && photosScreen->retryShown(); }, 20000))
      << shown();
  EXPECT_TRUE(photosScreen->retryUploadButton()->isEnabled());
  EXPECT_FALSE(photosScreen->activitySpinning());
  EXPECT_FALSE(photosScreen->detailText().isEmpty());
  EXPECT_TRUE(processUntil([&] { return photosScreen->retryScheduled(); }, 5000)) << "the next try waits";
}

// The upload of a try that follows a failure (the device answers again,
// Retry) keeps the failure's cause beside its progress until a photo has
// gone up; then the tab says the backup is done.
TEST_F(PhotosScreen, AnUploadAfterAFailureKeepsItsCauseUntilAPhotoHasGoneUp) {
  if (IsSkipped()) return;
  failWithTheDeviceStopped();
  if (HasFatalFailure()) return;
  // No try runs now (a scheduled one that failed again may have changed the
  // cause meanwhile): the manager itself is in its error, and the screen has
  // taken every change it announced, so the cause shown is its last. From
  // the cause taken here to the click below no event is processed, so no
  // other try starts between them.
  const boost::shared_ptr<BackupManager> manager = BackupManager::of(*Model::instance());
  const auto failedAndShown = [&] {
    return manager->state() == BackupManager::State::Error &&
           photosScreen->mainText() == localized("UPLOAD_FAILED") && photosScreen->retryUploadButton()->isEnabled();
  };
  bool settled = false;
  for (int round = 0; round < 10 && !settled; ++round) {
    ASSERT_TRUE(processUntil(failedAndShown, 20000)) << shown();
    QCoreApplication::processEvents();
    settled = failedAndShown();
  }
  ASSERT_TRUE(settled) << shown();
  const QString cause = photosScreen->detailText();
  ASSERT_FALSE(cause.isEmpty());
  const int before = gate->arrived();
  gate->shut();  // the photo's upload waits at its start
  bed->startSmbd();
  photosScreen->retryUploadButton()->click();
  ASSERT_TRUE(processUntil([&] { return gate->arrived() == before + 1 && photosScreen->progressShown(); }, 30000))
      << shown();
  EXPECT_EQ(photosScreen->mainText(), QStringLiteral("1 photo left to back up"));
  EXPECT_EQ(photosScreen->detailText(), cause) << "the last cause stays beside the upload";
  EXPECT_TRUE(photosScreen->stopShown());
  saveScreenshot(window.get(), "photos-uploading-after-failure");
  gate->open();
  ASSERT_TRUE(processUntil([&] { return photosScreen->detailText() == localized("ALL_DONE"); }, 30000)) << shown();
  EXPECT_TRUE(boost::filesystem::exists(bed->sharePath() + "/Camera/IMG_0100.JPG"));
}

// What the photo library's listing leaves out (here a picture of a type the
// backup does not take and a folder more than 32 levels down) is named on
// the tab rather than covered by "All photos are backed up"; a name ending
// in a dot or a space is a photo like any other, stored with '_' in their
// place.
TEST_F(PhotosScreen, WhatTheLibraryLeavesOutIsNamedInsteadOfAllBackedUp) {
  if (IsSkipped()) return;
  std::string relative;
  for (int i = 1; i <= 33; ++i) relative += (i == 1 ? "d" : "/d") + std::to_string(i);
  const std::time_t anHourAgo = std::time(nullptr) - 3600;
  const timeval old[2] = {{anHourAgo, 0}, {anHourAgo, 0}};
  boost::filesystem::create_directories(folder + "/" + relative);
  for (const std::string& name : {relative + "/DEEP.JPG", std::string("trail.jpg."), std::string("trail2.jpg "),
                                  std::string("IMG_0200.jxl")}) {
    writeFile(folder + "/" + name, jpeg(64, 48, Qt::blue));
    ::utimes((folder + "/" + name).c_str(), old);
  }
  BackupManager::of(*Model::instance())->rescan();  // as the folder's watcher would
  boost::filesystem::create_directories(bed->sharePath() + "/Camera");
  delegate->setBackupUrl(shareRoot->url() + "/Camera");
  const QString leftOut = localized("ALL_DONE_BUT_LEFT_OUT").arg("2");
  ASSERT_TRUE(processUntil([&] { return photosScreen->detailText().startsWith(leftOut); }, 30000)) << shown();
  EXPECT_EQ(photosScreen->detailText(), leftOut + "\nIMG_0200.jxl: not a picture or video type the backup takes\n" +
                                            QString::fromStdString(relative) + ": more than 32 folders deep, not listed")
      << shown();
  EXPECT_FALSE(boost::filesystem::exists(bed->sharePath() + "/Camera/IMG_0200.jxl"));
  EXPECT_EQ(photosScreen->mainText(), localized("CAMERA_UPLOAD"));
  for (const char* name : {"trail.jpg_", "trail2.jpg_"})
    EXPECT_TRUE(boost::filesystem::exists(bed->sharePath() + "/Camera/" + name)) << name;
  // The grid follows (a few times a second): the two photos it took, beside
  // the fixture's three.
  EXPECT_TRUE(processUntil(
      [&] {
        std::size_t shown = 0;
        for (const auto& section : photosScreen->sections()) shown += section.photos.size();
        return shown == 5;
      },
      5000));
  saveScreenshot(window.get(), "photos-left-out");
}

TEST(PhotosLeftOut, TheFirstFewAreNamedThenHowManyMore) {
  EXPECT_EQ(PhotosViewController::completedText({}), localized("ALL_DONE"));
  // Photos still to go up (a try that has just connected): never "done".
  EXPECT_EQ(PhotosViewController::completedText({}, 3), QStringLiteral("3 photos left to back up"));
  EXPECT_EQ(PhotosViewController::completedText({"a: x"}, 1), QStringLiteral("1 photo left to back up"));
  EXPECT_EQ(PhotosViewController::completedText({"a: x"}), localized("ALL_DONE_BUT_LEFT_OUT").arg("1") + "\na: x");
  EXPECT_EQ(PhotosViewController::completedText({"a", "b", "c", "d", "e"}),
            localized("ALL_DONE_BUT_LEFT_OUT").arg("5") + "\na\nb\nc\n" + localized("AND_MORE").arg("2"));
}

AssetPtr photoAt(const char* name, QDate day) {
  const std::int64_t seconds = QDateTime(day, QTime(12, 0)).toSecsSinceEpoch();
  return boost::make_shared<Asset>(name, boost::posix_time::from_time_t(static_cast<std::time_t>(seconds)));
}

TEST(PhotosByPeriod, EachPhotoGoesToTheFirstPeriodThatHoldsItsDay) {
  qtApp();
  using Days = std::vector<const char*>;
  const struct {
    const char* today;
    Days photos;  // dates, in any order
    std::vector<std::pair<const char*, Days>> expected;
  } cases[] = {
      {"2026-04-01", {}, {}},
      {"2026-04-01", {"2026-04-01"}, {{"TODAY_PERIOD", {"2026-04-01"}}}},
      // A Wednesday whose month began after its week: between the two is this
      // week, before the week is older.
      {"2026-04-01",
       {"2026-03-29", "2026-04-01", "2026-03-30", "2026-03-31"},
       {{"TODAY_PERIOD", {"2026-04-01"}}, {"THIS_WEEK_PERIOD", {"2026-03-31", "2026-03-30"}}, {"OLD_PHOTOS", {"2026-03-29"}}}},
      // On a Sunday the week began on the Monday before.
      {"2026-03-01",
       {"2026-02-22", "2026-02-23", "2026-02-28", "2026-03-01"},
       {{"TODAY_PERIOD", {"2026-03-01"}}, {"THIS_WEEK_PERIOD", {"2026-02-28", "2026-02-23"}}, {"OLD_PHOTOS", {"2026-02-22"}}}},
      // A Monday: the week is today; the rest of the month, then older.
      {"2026-12-14",
       {"2026-11-30", "2026-12-01", "2026-12-13", "2026-12-14"},
       {{"TODAY_PERIOD", {"2026-12-14"}}, {"THIS_MONTH_PERIOD", {"2026-12-13", "2026-12-01"}}, {"OLD_PHOTOS", {"2026-11-30"}}}},
      {"2026-12-14", {"2020-01-01", "2019-01-01"}, {{"OLD_PHOTOS", {"2020-01-01", "2019-01-01"}}}},
  };
  for (const auto& c : cases) {
    AssetsMap photos;
    for (const char* day : c.photos) photos[day] = photoAt(day, QDate::fromString(day, Qt::ISODate));
    const auto sections = halvio::app::sectionsByPeriod(photos, QDate::fromString(c.today, Qt::ISODate));
    ASSERT_EQ(sections.size(), c.expected.size()) << c.today;
    for (std::size_t i = 0; i < sections.size(); ++i) {
      EXPECT_EQ(sections[i].title, localized(c.expected[i].first)) << c.today;
      std::vector<std::string> names;
      for (const AssetPtr& photo : sections[i].photos) names.push_back(photo->name());
      EXPECT_EQ(names, std::vector<std::string>(c.expected[i].second.begin(), c.expected[i].second.end())) << c.today;
    }
  }
}

// A failure shows the cause its record carries; the general text only when
// it carries none.
TEST(PhotosErrors, EachBackupErrorHasItsText) {
  qtApp();
  const QString tryAgain = localized("SOME_ERROR_TRY_AGAIN");
  const struct {
    Error error;
    QString text;
  } cases[] = {
      {Error(0, 0, ""), QString()},
      {Error(2, 0, ""), localized("ERROR_NO_BACKUP_DEVICE")},
      {Error(2, 1, ""), localized("ERROR_NO_FREE_SPACE")},
      {Error(2, 2, ""), localized("ERROR_NO_BACKUP_FOLDER")},
      {Error(2, 3, ""), localized("ERROR_DEVICE_IS_NOT_CONNECTED")},
      {Error(2, 3, "Home NAS is not reachable: connection refused"),
       localized("ERROR_DEVICE_IS_NOT_CONNECTED") + "\nHome NAS is not reachable: connection refused"},
      {Error(2, 7, ""), tryAgain},
      {Error(3, 0xC0000022, "Access denied"), "Access denied"},
      {Error(3, 5, ""), tryAgain},
      {Error(4, 507, "507: insufficient storage"), localized("ERROR_NO_FREE_SPACE")},
      {Error(4, 500, "500: internal server error"), "500: internal server error"},
      {Error(4, 500, ""), tryAgain},
      {Error(1, -1, "connect: Connection refused"), "connect: Connection refused"},
      {Error(1, -1, " "), tryAgain},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PhotosViewController::stringForError(c.error), c.text) << c.error.type << " " << c.error.code;

  // With the backup device: a failure that cut it off names it once, with the
  // cause the core recorded for it; a device without a recorded cause leaves
  // the failure's own words.
  Device home("halvio-nas", "Home NAS", "127.0.0.1", boost::posix_time::ptime());
  home.connectionLost("connect: Connection refused");
  ASSERT_EQ(home.connectError(), "Home NAS is not reachable: connection refused");
  Device quiet("other-nas", "Attic NAS", "127.0.0.2", boost::posix_time::ptime());
  const QString unreachable = localized("ERROR_DEVICE_IS_NOT_CONNECTED");
  const struct {
    const Device* device;
    Error error;
    QString text;
  } withDevice[] = {
      {&home, Error(1, -1, "connect: Connection refused"),
       unreachable + "\nHome NAS is not reachable: connection refused"},
      {&home, Error(2, 3, "Home NAS is not reachable: connection refused"),
       unreachable + "\nHome NAS is not reachable: connection refused"},
      {&home, Error(2, 3, "the device did not answer"), unreachable + "\nHome NAS: the device did not answer"},
      {&home, Error(2, 3, ""), unreachable},
      {&home, Error(3, 0xC0000022, "Access denied"), "Access denied"},
      {&home, Error(2, 2, ""), localized("ERROR_NO_BACKUP_FOLDER")},
      {&quiet, Error(1, -1, "connect: Connection refused"), "connect: Connection refused"},
      // A transport failure names the device, not its address.
      {&quiet, Error(1, -1, "read from 127.0.0.2:445: no whole reply within 15 s: Connection timed out"),
       unreachable + "\nAttic NAS: no whole reply within 15 s: Connection timed out"},
      {&quiet, Error(1, -1, "write to [::1]:445: Broken pipe"), unreachable + "\nAttic NAS: Broken pipe"},
      // The upload's own words for a folder that is gone and a full device.
      {&quiet, Error(2, 2, "The folder Trial2 is not on Attic NAS"), "The folder Trial2 is not on Attic NAS"},
      {&quiet, Error(2, 1, "Attic NAS is full: 5.0 MB free, the photo needs 8.0 MB"),
       "Attic NAS is full: 5.0 MB free, the photo needs 8.0 MB"},
  };
  for (const auto& c : withDevice)
    EXPECT_EQ(PhotosViewController::stringForError(c.error, c.device), c.text)
        << c.device->name() << ": " << c.error.type << " " << c.error.code << " " << c.error.message;
}

TEST(PhotosSession, AFinishedTransferBecomesTheUploadersRecord) {
  const struct {
    int status;
    const char* error;
    int type;
    const char* message;
  } cases[] = {
      {200, "", 0, ""},
      {507, "", 4, "507: insufficient storage"},
      {404, "", 4, "404: not found"},
      {0, "Could not connect to the server.", 4, "Could not connect to the server."},
      {200, "The request timed out.", 4, "The request timed out."},
  };
  for (const auto& c : cases) {
    const Error error = PhotosViewController::sessionCompletionError(c.status, c.error);
    EXPECT_EQ(error.type, c.type) << c.status;
    EXPECT_EQ(error.code, c.type == 0 ? 0 : c.status) << c.status;
    EXPECT_EQ(error.message, c.message) << c.status;
  }
}

}  // namespace
}  // namespace halvio::test
