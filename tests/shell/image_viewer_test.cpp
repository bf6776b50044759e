// The gallery: paging through the pictures of a real smbd folder (downloaded
// on demand into the file cache), zoom by double-click and wheel, the bars
// that hide themselves, and the edges with a data source of local files.
#include "shell/media_fixture.h"

#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QToolButton>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QWheelEvent>
#include <QtTest/QTest>

#include <QThread>
#include <atomic>
#include <boost/signals2/connection.hpp>
#include <condition_variable>
#include <map>
#include <mutex>

#include "app/kit/background_pool.h"
#include "app/kit/contrast_check.h"
#include "app/screens/file_picture_source.h"
#include "app/screens/image_view_controller.h"
#include "app/screens/picture_decoder.h"
#include "app/screens/screen_factories.h"
#include "model/transfer_manager.h"

namespace halvio::test {
namespace {

using halvio::app::ImageItem;
using halvio::app::ImageItemPtr;
using halvio::app::ImageViewController;

void wheel(QWidget* widget, int steps) {
  const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
  QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, 120 * steps), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(widget, &event);
}

// A drag across widget by dx pixels with the left button held.
void drag(QWidget* widget, int dx) {
  const QPointF from(widget->width() / 2.0, widget->height() / 2.0);
  const QPointF to = from + QPointF(dx, 0);
  QMouseEvent press(QEvent::MouseButtonPress, from, widget->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &press);
  QMouseEvent move(QEvent::MouseMove, to, widget->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &move);
  QMouseEvent release(QEvent::MouseButtonRelease, to, widget->mapToGlobal(to), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &release);
}

class Gallery : public MediaFixture {
 protected:
  void SetUp() override {
    MediaFixture::SetUp();
    signInAndConnect();
    if (IsSkipped() || HasFatalFailure()) return;
    openWindow();
  }
};

TEST_F(Gallery, PagesThroughThreePicturesOfAFolderDownloadingEachAndZooms) {
  if (IsSkipped()) return;
  boost::shared_ptr<File> holiday = child(shareRoot, "Holiday 2024");
  ASSERT_TRUE(holiday);
  auto pictures = files(holiday, {"beach.jpg", "hills.jpg", "sunset.jpg"});
  ASSERT_EQ(pictures.size(), 3u);
  ASSERT_FALSE(pictures[0]->isDownloaded());
  auto* gallery = static_cast<ImageViewController*>(halvio::app::makeImageViewer(pictures, 0));
  root->present(gallery);
  ASSERT_TRUE(processUntil([&] { return host->top() == gallery; }, 2000));

  EXPECT_EQ(gallery->totalImages(), 3);
  EXPECT_EQ(gallery->navTitle(), "beach.jpg");
  EXPECT_TRUE(gallery->prevImgView()->image().isNull()) << "nothing before the first picture";
  EXPECT_FALSE(gallery->prevImgView()->loading());
  // The picture arrives from the device and the gallery shows it.
  ASSERT_TRUE(processUntil([&] { return !gallery->centerImgView()->image().isNull(); }, 15000));
  EXPECT_FALSE(gallery->centerImgView()->loading());
  EXPECT_EQ(gallery->centerImgView()->image().size(), QSize(64, 48));
  EXPECT_TRUE(pictures[0]->isDownloaded());

  // Double-click: 1 -> 2 -> 1; the wheel zooms within 1..5.
  QTest::mouseDClick(gallery->centerImgView(), Qt::LeftButton);
  EXPECT_DOUBLE_EQ(gallery->centerImgView()->zoomScale(), 2.0);
  EXPECT_GT(gallery->centerImgView()->pictureRect().width(), gallery->width() * 1.5);
  saveScreenshot(window.get(), "gallery-zoomed");
  gallery->handleTap();
  EXPECT_DOUBLE_EQ(gallery->centerImgView()->zoomScale(), 1.0);
  wheel(gallery->centerImgView(), 1);
  EXPECT_DOUBLE_EQ(gallery->centerImgView()->zoomScale(), 1.25);
  wheel(gallery->centerImgView(), 20);
  EXPECT_DOUBLE_EQ(gallery->centerImgView()->zoomScale(), 5.0);
  wheel(gallery->centerImgView(), -40);
  EXPECT_DOUBLE_EQ(gallery->centerImgView()->zoomScale(), 1.0);

  // A drag of more than a quarter of the width to the left turns the page.
  drag(gallery->centerImgView(), -gallery->width() / 2);
  EXPECT_EQ(gallery->currentIndex(), 1);
  EXPECT_EQ(gallery->navTitle(), "hills.jpg");
  EXPECT_EQ(gallery->contentOffset(), gallery->width()) << "the centre page shows again";
  ASSERT_TRUE(processUntil([&] { return !gallery->centerImgView()->image().isNull(); }, 15000));
  EXPECT_EQ(gallery->centerImgView()->image().size(), QSize(48, 64));
  // A short drag does not.
  drag(gallery->centerImgView(), -gallery->width() / 8);
  EXPECT_EQ(gallery->currentIndex(), 1);

  gallery->handleTap();
  gallery->swipe(1);
  EXPECT_EQ(gallery->currentIndex(), 2);
  EXPECT_EQ(gallery->navTitle(), "sunset.jpg");
  EXPECT_DOUBLE_EQ(gallery->centerImgView()->zoomScale(), 1.0) << "a new page starts unzoomed";
  ASSERT_TRUE(processUntil([&] { return !gallery->centerImgView()->image().isNull(); }, 15000));
  EXPECT_FALSE(gallery->prevImgView()->image().isNull());
  EXPECT_TRUE(gallery->nextImgView()->image().isNull());
  // Past the last picture nothing moves.
  gallery->swipe(1);
  EXPECT_EQ(gallery->currentIndex(), 2);
  EXPECT_EQ(gallery->contentOffset(), gallery->width());
  saveScreenshot(window.get(), "gallery-last-picture");

  gallery->backButtonPressed();
  EXPECT_TRUE(processUntil([&] { return host->top() == root; }, 2000));
}

// The device's smbd stops while its folder is open: a picture that cannot be
// downloaded says why on its page, in place of the spinner, and is tried once
// more only when the user turns back to it, clicks it or presses Return, or
// once the device answers over SMB again (the gallery reloading its picture
// after a failure asks for no new download, and a bare connect of the device
// is no answer).
TEST_F(Gallery, APictureThatCannotBeDownloadedSaysWhyAndIsTriedOnlyOnATurnAClickOrAnAnswer) {
  if (IsSkipped()) return;
  boost::shared_ptr<File> holiday = child(shareRoot, "Holiday 2024");
  ASSERT_TRUE(holiday);
  auto pictures = files(holiday, {"beach.jpg", "hills.jpg", "sunset.jpg"});
  ASSERT_EQ(pictures.size(), 3u);
  struct Tries {
    std::mutex mutex;
    std::map<std::string, int> started;
  };
  auto tries = std::make_shared<Tries>();
  boost::signals2::scoped_connection counting =
      TransferManager::instance().downloadStarted.connect([tries](const std::string& url) {
        std::lock_guard<std::mutex> lock(tries->mutex);
        ++tries->started[url];
      });
  auto triesOf = [&](int picture) {
    std::lock_guard<std::mutex> lock(tries->mutex);
    return tries->started[pictures[static_cast<std::size_t>(picture)]->url()];
  };
  bed->stopDevice();

  auto* gallery = static_cast<ImageViewController*>(halvio::app::makeImageViewer(pictures, 0));
  root->present(gallery);
  ASSERT_TRUE(processUntil([&] { return !gallery->centerImgView()->failure().isEmpty(); }, 30000));
  const QString said = gallery->centerImgView()->failure();
  EXPECT_TRUE(said.startsWith("This picture could not be downloaded")) << said.toStdString();
  EXPECT_TRUE(said.contains("refused", Qt::CaseInsensitive)) << "the cause: " << said.toStdString();
  EXPECT_FALSE(gallery->centerImgView()->loading()) << "no spinner";
  EXPECT_EQ(gallery->navTitle(), "beach.jpg");
  saveScreenshot(window.get(), "gallery-download-failed");
  // While the gallery stays open nothing is tried again.
  processFor(2000);
  EXPECT_EQ(triesOf(0), 1);
  EXPECT_EQ(triesOf(1), 1) << "the next picture, asked for once";
  EXPECT_FALSE(gallery->centerImgView()->failure().isEmpty());

  // Turning away and back tries it once more; as the neighbour it keeps its failure.
  gallery->swipe(1);
  ASSERT_EQ(gallery->currentIndex(), 1);
  EXPECT_FALSE(gallery->prevImgView()->failure().isEmpty());
  EXPECT_FALSE(gallery->prevImgView()->loading());
  ASSERT_TRUE(processUntil([&] { return !gallery->centerImgView()->failure().isEmpty(); }, 30000));
  EXPECT_EQ(triesOf(1), 2) << "hills.jpg, turned to";
  gallery->swipe(-1);
  ASSERT_TRUE(processUntil([&] { return !gallery->centerImgView()->failure().isEmpty(); }, 30000));
  processFor(1000);
  EXPECT_EQ(triesOf(0), 2);
  EXPECT_EQ(triesOf(1), 2);
  EXPECT_EQ(triesOf(2), 1) << "sunset.jpg, asked for once as a neighbour";

  // The device connects again and again while its SMB server stays down
  // (its HTTP side answers; another user of the device, the photo backup,
  // connects it every ten seconds): that brings nothing back.
  for (int again = 0; again < 2; ++again) {
    ASSERT_TRUE(processUntil([&] { return !device->isConnected(); }, 10000));
    device->connect(true);
    ASSERT_TRUE(processUntil([&] { return device->isConnected(); }, 10000));
    processFor(1000);
    device->disconnect(true);
  }
  EXPECT_EQ(triesOf(0), 2);
  EXPECT_EQ(triesOf(1), 2);
  EXPECT_EQ(triesOf(2), 1);
  EXPECT_TRUE(said.contains("try again")) << "the page offers it: " << said.toStdString();

  // Return, then a click on the failed page, try it again at once.
  QTest::keyClick(gallery, Qt::Key_Return);
  ASSERT_TRUE(processUntil([&] { return triesOf(0) == 3; }, 30000));
  ASSERT_TRUE(processUntil([&] { return !gallery->centerImgView()->failure().isEmpty(); }, 30000));
  gallery->userDidTapWebView({});
  ASSERT_TRUE(processUntil([&] { return triesOf(0) == 4; }, 30000));
  ASSERT_TRUE(processUntil([&] { return !gallery->centerImgView()->failure().isEmpty(); }, 30000));
  processFor(1000);
  EXPECT_EQ(triesOf(0), 4);
  EXPECT_EQ(triesOf(1), 2) << "the neighbour keeps its failure";

  // The device's SMB server comes back and another user of the device sets
  // up a session with it (a share list, as a folder screen or the backup
  // does): the failed pictures come without a word from the user.
  bed->startSmbd();
  { LockedShares asked = device->shares(true); }
  ASSERT_TRUE(processUntil([&] { return !gallery->centerImgView()->image().isNull(); }, 30000));
  EXPECT_TRUE(gallery->centerImgView()->failure().isEmpty());
  EXPECT_TRUE(pictures[0]->isDownloaded());
  ASSERT_TRUE(processUntil([&] { return pictures[1]->isDownloaded(); }, 30000)) << "the neighbour too";
  EXPECT_EQ(triesOf(0), 5);
  EXPECT_EQ(triesOf(1), 3);
  saveScreenshot(window.get(), "gallery-device-back");
  gallery->backButtonPressed();
  EXPECT_TRUE(processUntil([&] { return host->top() == root; }, 2000));
}

// The device's smbd is killed before the gallery opens, and the photo backup
// is off: the failure page names the device and the cause. While it is
// shown, the gallery asks the device again now and then by itself; once smbd
// runs again the picture comes, with no key pressed and no other user of the
// device setting up a session.
TEST_F(Gallery, AFailedPictureComesByItselfOnceTheKilledDeviceAnswersAgain) {
  if (IsSkipped()) return;
  boost::shared_ptr<File> holiday = child(shareRoot, "Holiday 2024");
  ASSERT_TRUE(holiday);
  auto pictures = files(holiday, {"beach.jpg", "hills.jpg"});
  ASSERT_EQ(pictures.size(), 2u);
  ASSERT_FALSE(pictures[0]->isDownloaded());
  // Probes every 200 ms (the interval goes back for the other tests).
  struct ProbeInterval {
    int was = halvio::app::FilePictureSource::probeIntervalMs();
    ProbeInterval() { halvio::app::FilePictureSource::setProbeIntervalMs(200); }
    ~ProbeInterval() { halvio::app::FilePictureSource::setProbeIntervalMs(was); }
  } probeInterval;
  // Every download the gallery starts, and when: before or after smbd runs again.
  struct Tries {
    std::mutex mutex;
    bool smbdBack = false;
    int beforeBack = 0;
    int afterBack = 0;
  };
  auto tries = std::make_shared<Tries>();
  const std::string beach = pictures[0]->url();
  boost::signals2::scoped_connection counting =
      TransferManager::instance().downloadStarted.connect([tries, beach](const std::string& url) {
        if (url != beach) return;
        std::lock_guard<std::mutex> lock(tries->mutex);
        ++(tries->smbdBack ? tries->afterBack : tries->beforeBack);
      });
  bed->killSmbd();

  auto* gallery = static_cast<ImageViewController*>(halvio::app::makeImageViewer(pictures, 0));
  root->present(gallery);
  ASSERT_TRUE(processUntil([&] { return !gallery->centerImgView()->failure().isEmpty(); }, 30000));
  const QString said = gallery->centerImgView()->failure();
  EXPECT_TRUE(said.startsWith("This picture could not be downloaded:\nHome NAS")) << said.toStdString();
  EXPECT_TRUE(said.contains("refused", Qt::CaseInsensitive)) << "the cause: " << said.toStdString();
  EXPECT_FALSE(gallery->centerImgView()->loading());
  saveScreenshot(window.get(), "gallery-device-killed");
  // Probes of a device that does not answer bring no download.
  processFor(1000);
  EXPECT_TRUE(gallery->centerImgView()->image().isNull());
  EXPECT_FALSE(gallery->centerImgView()->failure().isEmpty()) << "the failure stays shown";
  {
    std::lock_guard<std::mutex> lock(tries->mutex);
    EXPECT_EQ(tries->beforeBack, 1);
    tries->smbdBack = true;
  }

  bed->startSmbd();
  // No key, no click, no share list: the gallery's own probe finds the
  // device and the picture comes (a lasting state: it stays shown).
  ASSERT_TRUE(processUntil([&] { return !gallery->centerImgView()->image().isNull(); }, 30000));
  EXPECT_TRUE(gallery->centerImgView()->failure().isEmpty());
  EXPECT_EQ(gallery->centerImgView()->image().size(), QSize(64, 48));
  EXPECT_TRUE(pictures[0]->isDownloaded());
  EXPECT_EQ(gallery->currentIndex(), 0);
  {
    std::lock_guard<std::mutex> lock(tries->mutex);
    EXPECT_EQ(tries->afterBack, 1) << "downloaded once more, once";
  }
  saveScreenshot(window.get(), "gallery-device-answers-again");
  gallery->backButtonPressed();
  EXPECT_TRUE(processUntil([&] { return host->top() == root; }, 2000));
}

// A data source over local files; an empty path is a picture still on its way.
class LocalPictures : public halvio::app::ImageViewControllerDataSource,
                      public halvio::app::ImageViewControllerDelegate {
 public:
  struct Item : ImageItem {
    Item(QString p, QString t) : path(std::move(p)), name(std::move(t)) {}
    QString imageURL() const override { return path; }
    QString title() const override { return name; }
    QString path, name;
  };
  int numberOfImagesInController(ImageViewController*) override { return static_cast<int>(paths.size()); }
  ImageItemPtr imageItemAtIndex(ImageViewController*, int index) override {
    ++asked;
    return std::make_shared<Item>(paths[static_cast<std::size_t>(index)], QStringLiteral("picture %1").arg(index));
  }
  void willDisappearImageViewController(ImageViewController*) override { ++disappeared; }
  std::vector<QString> paths;
  int asked = 0;
  int disappeared = 0;
};

class GalleryEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    qtApp();
    ASSERT_TRUE(dir.isValid());
    for (int i = 0; i < 5; ++i) {
      QImage image(40 + i, 30, QImage::Format_RGB32);
      image.fill(QColor::fromHsv(i * 60, 200, 200));
      const QString path = dir.filePath(QStringLiteral("p%1.png").arg(i));
      ASSERT_TRUE(image.save(path));
      source.paths.push_back(path);
    }
    gallery = std::make_unique<ImageViewController>();
    gallery->resize(300, 400);
    gallery->setDataSource(&source);
    gallery->setDelegate(&source);
    gallery->show();
  }
  void TearDown() override {
    gallery.reset();
    // The decoder's thread ends before the next case.
    EXPECT_TRUE(halvio::kit::finishBackgroundWork(std::chrono::seconds(30)));
  }
  QTemporaryDir dir;
  LocalPictures source;
  std::unique_ptr<ImageViewController> gallery;
};

TEST_F(GalleryEdges, OpensAtTheFirstOfFiveAndIgnoresIndexesOutOfRange) {
  gallery->setCurrentIndex(0);
  ASSERT_TRUE(processUntil([&] { return !gallery->decoding(); }, 5000));
  EXPECT_TRUE(gallery->prevImgView()->image().isNull());
  EXPECT_EQ(gallery->centerImgView()->image().width(), 40);
  EXPECT_EQ(gallery->nextImgView()->image().width(), 41);
  EXPECT_EQ(gallery->navTitle(), "picture 0");
  for (int bad : {-1, 5, 99}) {
    const int asked = source.asked;
    gallery->setCurrentIndex(bad);
    EXPECT_EQ(gallery->currentIndex(), 0) << bad;
    EXPECT_EQ(source.asked, asked) << bad;
  }
  // Swiping back at the first picture keeps it and shows the centre page.
  gallery->swipe(-1);
  EXPECT_EQ(gallery->currentIndex(), 0);
  EXPECT_EQ(gallery->contentOffset(), gallery->width());
  gallery->setCurrentIndex(4);
  ASSERT_TRUE(processUntil([&] { return !gallery->decoding(); }, 5000));
  EXPECT_TRUE(gallery->nextImgView()->image().isNull());
  EXPECT_EQ(gallery->navTitle(), "picture 4");
}

// The GUI thread never decodes: a page spins until its picture is decoded
// on the decoder's thread, the one shown first, and a page turn finds the
// next picture decoded already.
TEST_F(GalleryEdges, PicturesAreDecodedOffTheGuiThreadAndTheNeighboursAhead) {
  gallery->setCurrentIndex(1);
  EXPECT_TRUE(gallery->centerImgView()->loading()) << "not decoded on the GUI thread";
  EXPECT_TRUE(gallery->centerImgView()->image().isNull());
  EXPECT_TRUE(gallery->decoding());
  ASSERT_TRUE(processUntil([&] { return !gallery->decoding(); }, 5000));
  EXPECT_EQ(gallery->prevImgView()->image().width(), 40);
  EXPECT_EQ(gallery->centerImgView()->image().width(), 41);
  EXPECT_EQ(gallery->nextImgView()->image().width(), 42);
  // The next picture was decoded ahead: the turn shows it at once, and its
  // own next one is decoded after.
  gallery->swipe(1);
  EXPECT_FALSE(gallery->centerImgView()->loading());
  EXPECT_EQ(gallery->centerImgView()->image().width(), 42);
  EXPECT_EQ(gallery->prevImgView()->image().width(), 41);
  EXPECT_TRUE(gallery->nextImgView()->loading());
  ASSERT_TRUE(processUntil([&] { return !gallery->decoding(); }, 5000));
  EXPECT_EQ(gallery->nextImgView()->image().width(), 43);
  // A file that is no picture: the page stops spinning and stays empty.
  QFile junk(dir.filePath("junk.png"));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("not a picture");
  junk.close();
  source.paths[4] = junk.fileName();
  gallery->swipe(1);
  ASSERT_TRUE(processUntil([&] { return !gallery->decoding(); }, 5000));
  EXPECT_TRUE(gallery->nextImgView()->image().isNull());
  EXPECT_FALSE(gallery->nextImgView()->loading());
}

// The decoder works through what is wanted now, most wanted first, on a
// thread of its own; what is no longer wanted is never decoded.
TEST(GalleryDecoder, DecodesTheMostWantedFirstAndDropsWhatIsNoLongerWanted) {
  qtApp();
  struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;  // "a" is being decoded
    bool release = false;
    std::vector<QString> decoded;
    bool onGuiThread = false;
  };
  auto log = std::make_shared<Log>();
  QThread* gui = QThread::currentThread();
  auto decoder = std::make_shared<halvio::app::PictureDecoder>(
      [log, gui](const QString& path, QSize) {
        std::unique_lock<std::mutex> lock(log->mutex);
        if (QThread::currentThread() == gui) log->onGuiThread = true;
        // The first picture waits until the test lets it go.
        if (path == "a") log->started = true;
        log->changed.notify_all();
        log->changed.wait(lock, [&] { return log->release || path != "a"; });
        return QImage(1, 1, QImage::Format_RGB32);
      },
      [log](const QString& path, const QImage&) {
        std::lock_guard<std::mutex> lock(log->mutex);
        log->decoded.push_back(path);
        log->changed.notify_all();
      });
  decoder->want({"a", "b", "c"}, QSize(10, 10));
  EXPECT_FALSE(decoder->idle());
  {
    std::unique_lock<std::mutex> lock(log->mutex);
    ASSERT_TRUE(log->changed.wait_for(lock, std::chrono::seconds(10), [&] { return log->started; }));
  }
  // While "a" is being decoded, only "c" is wanted any more.
  decoder->want({"c"}, QSize(10, 10));
  {
    std::lock_guard<std::mutex> lock(log->mutex);
    log->release = true;
  }
  log->changed.notify_all();
  ASSERT_TRUE(processUntil([&] { return decoder->idle(); }, 5000));
  EXPECT_TRUE(halvio::kit::finishBackgroundWork(std::chrono::seconds(10)));
  std::lock_guard<std::mutex> lock(log->mutex);
  EXPECT_EQ(log->decoded, (std::vector<QString>{"a", "c"}));
  EXPECT_FALSE(log->onGuiThread);
}

TEST_F(GalleryEdges, APictureOnItsWaySpinsUntilRefreshedAndCannotBeZoomed) {
  const QString later = source.paths[1];
  source.paths[1].clear();
  gallery->setCurrentIndex(1);
  EXPECT_TRUE(gallery->centerImgView()->loading());
  EXPECT_TRUE(gallery->centerImgView()->image().isNull());
  gallery->handleTap();
  wheel(gallery->centerImgView(), 2);
  EXPECT_DOUBLE_EQ(gallery->centerImgView()->zoomScale(), 1.0) << "a loading picture does not zoom";
  source.paths[1] = later;
  gallery->refreshCurrentImage();  // from any thread: runs on the main queue
  EXPECT_TRUE(gallery->centerImgView()->loading());
  ASSERT_TRUE(processUntil([&] { return !gallery->centerImgView()->loading(); }, 5000));
  EXPECT_EQ(gallery->centerImgView()->image().width(), 41);
  // A pinch-like zoom of 1.5 goes back to 1 on a double-click.
  gallery->centerImgView()->setZoomScale(1.5);
  gallery->handleTap();
  EXPECT_DOUBLE_EQ(gallery->centerImgView()->zoomScale(), 1.0);
}

TEST_F(GalleryEdges, BarsHideAfterThreeSecondsAndAClickBringsThemBack) {
  gallery->setCurrentIndex(2);
  EXPECT_FALSE(gallery->barsHidden());
  ASSERT_TRUE(processUntil([&] { return gallery->barsHidden(); }, ImageViewController::kBarsHideMs + 2000));
  gallery->userDidTapWebView({"10.000000", "10.000000"});
  EXPECT_FALSE(gallery->barsHidden());
  processFor(ImageViewController::kBarsHideMs / 2);
  EXPECT_FALSE(gallery->barsHidden());
  EXPECT_TRUE(processUntil([&] { return gallery->barsHidden(); }, ImageViewController::kBarsHideMs + 2000));
}

// Each click restarts the hide: the bars stay their 3 seconds after the last
// click, not the first (a hide left over from an earlier click took them
// away moments after the second).
TEST_F(GalleryEdges, TheBarsStayThreeSecondsAfterTheLastClick) {
  gallery->setCurrentIndex(2);
  EXPECT_GT(gallery->barsHideRemainingMs(), 0) << "a hide is due after loading";
  gallery->userDidTapWebView({"10.000000", "10.000000"});
  processFor(ImageViewController::kBarsHideMs * 2 / 3);
  QElapsedTimer sinceLastClick;
  sinceLastClick.start();
  gallery->userDidTapWebView({"10.000000", "10.000000"});
  EXPECT_GT(gallery->barsHideRemainingMs(), ImageViewController::kBarsHideMs * 9 / 10) << "restarted";
  ASSERT_TRUE(processUntil([&] { return gallery->barsHidden(); }, ImageViewController::kBarsHideMs * 4));
  // Timers may fire a little early (coarse timers: 5%), never later than
  // the load makes them; the hide left over would come a third in.
  EXPECT_GE(sinceLastClick.elapsed(), ImageViewController::kBarsHideMs * 9 / 10);
  EXPECT_EQ(gallery->barsHideRemainingMs(), -1) << "no other hide is due";
}

// The bars lie over black pages: their title and Back must stand out from
// their own ground in what the screen shows (judged from the pixels); the
// empty bottom bar is not shown at all.
TEST_F(GalleryEdges, TheBarsShowTheTitleAndBackLegiblyOverTheBlackPages) {
  // Loaded before it is shown, as a presented gallery is.
  gallery->hide();
  gallery->setCurrentIndex(0);
  gallery->show();
  ASSERT_FALSE(gallery->barsHidden());
  ASSERT_TRUE(gallery->topBar()->isVisible());
  const QImage shot = gallery->grab().toImage();
  saveScreenshot(gallery.get(), "gallery-bars");
  for (QWidget* part : {static_cast<QWidget*>(gallery->titleLabel()), static_cast<QWidget*>(gallery->backButton())}) {
    const halvio::kit::AreaContrast seen = halvio::kit::areaContrast(shot, halvio::kit::areaInShot(gallery.get(), part, shot));
    EXPECT_GE(seen.markings, 20) << part->metaObject()->className() << " on " << seen.ground.name().toStdString();
  }
  EXPECT_EQ(gallery->titleLabel()->text(), "picture 0");
  EXPECT_EQ(gallery->backButton()->text(), QString::fromUtf8("\u2039 Back")) << "as on the other screens";
  // The bar's ground is not the pages' black.
  EXPECT_GT(halvio::kit::areaContrast(shot, halvio::kit::areaInShot(gallery.get(), gallery->topBar(), shot))
                .ground.lightness(),
            20);
  // The bottom bar holds nothing: it never covers the picture.
  EXPECT_FALSE(gallery->bottomToolbar()->isVisible());
  gallery->hideBars();
  gallery->userDidTapWebView({"10.000000", "10.000000"});
  EXPECT_TRUE(gallery->topBar()->isVisible());
  EXPECT_FALSE(gallery->bottomToolbar()->isVisible()) << "a click brings back the bar on top only";
}

TEST_F(GalleryEdges, ANewWidthRelaysThePagesWithTheCentreShown) {
  gallery->setCurrentIndex(2);
  gallery->resize(500, 300);
  EXPECT_EQ(gallery->contentOffset(), 500);
  EXPECT_EQ(gallery->centerImgView()->size(), QSize(500, 300));
  EXPECT_EQ(gallery->centerImgView()->pos(), QPoint(0, 0));
  EXPECT_EQ(gallery->nextImgView()->pos(), QPoint(500, 0));
}

TEST(GalleryDecoding, LargePicturesAreDecodedNoLargerThanTheBound) {
  qtApp();
  QTemporaryDir dir;
  const QString big = dir.filePath("big.jpg");
  QImage image(4000, 3000, QImage::Format_RGB32);
  image.fill(Qt::darkGreen);
  ASSERT_TRUE(image.save(big, "JPG", 50));
  const struct {
    QSize bound;
    QSize expected;
  } cases[] = {
      {QSize(800, 800), QSize(800, 600)},
      {QSize(1000, 500), QSize(666, 500)},
      {QSize(8000, 8000), QSize(4000, 3000)},  // never enlarged
  };
  for (const auto& c : cases) EXPECT_EQ(ImageViewController::decodePicture(big, c.bound).size(), c.expected);
  EXPECT_TRUE(ImageViewController::decodePicture(dir.filePath("missing.jpg"), QSize(800, 800)).isNull());
  QFile junk(dir.filePath("junk.jpg"));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("not a picture");
  junk.close();
  EXPECT_TRUE(ImageViewController::decodePicture(junk.fileName(), QSize(800, 800)).isNull());
}

}  // namespace
}  // namespace halvio::test
