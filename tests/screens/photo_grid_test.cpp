// The photos tab's grid as a backup fills it: photos coming one by one land
// in the sections a whole listing would give them, each cell where its
// section lays it out (over no other and no title); and a grid of 10,000
// photos has widgets and thumbnails only near the view, however far it is
// scrolled.
#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <atomic>
#include <memory>
#include <random>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include "app/kit/strings.h"
#include "app/screens/photo_grid.h"
#include "kit/qt_test_app.h"

namespace halvio::test {
namespace {

using halvio::app::AssetSection;
using halvio::app::PhotoGrid;

// A photo taken daysAgo days before today at noon (local time), plus minutes.
AssetPtr photo(const std::string& name, int daysAgo, int minutes = 0) {
  const QDateTime when(QDate::currentDate().addDays(-daysAgo), QTime(12, 0));
  const boost::posix_time::ptime date =
      boost::posix_time::from_time_t(when.toSecsSinceEpoch()) + boost::posix_time::minutes(minutes);
  return boost::make_shared<Asset>(name.c_str(), date);
}

// The titles and names of sections, to compare as a whole.
std::vector<std::pair<QString, std::vector<std::string>>> namesOf(const std::vector<AssetSection>& sections) {
  std::vector<std::pair<QString, std::vector<std::string>>> names;
  for (const AssetSection& section : sections) {
    names.push_back({section.title, {}});
    for (const AssetPtr& p : section.photos) names.back().second.push_back(p->name());
  }
  return names;
}

class GridOfPhotos : public ::testing::Test {
 protected:
  void SetUp() override {
    qtApp();
    scroll = std::make_unique<QScrollArea>();
    scroll->setWidgetResizable(true);
    grid = new PhotoGrid([reads = reads](const AssetPtr&) {
      ++*reads;
      QImage image(PhotoGrid::kCellSize, PhotoGrid::kCellSize, QImage::Format_RGB32);
      image.fill(Qt::darkCyan);
      return image;
    });
    scroll->setWidget(grid);
    grid->setViewport(scroll->viewport());
    scroll->resize(480, 640);
    scroll->show();
  }

  // The cells the grid shows now.
  QList<QLabel*> cells() const {
    QList<QLabel*> shown;
    for (QLabel* cell : grid->findChildren<QLabel*>("ImageView"))
      if (cell->isVisibleTo(grid)) shown.append(cell);
    return shown;
  }
  // Whether every cell in view shows its thumbnail.
  bool thumbnailsInView() const {
    const QRect view = scroll->viewport()->rect();
    for (QLabel* cell : cells())
      if (view.intersects(QRect(cell->mapTo(scroll->viewport(), QPoint(0, 0)), cell->size())) &&
          cell->pixmap().size() != QSize(PhotoGrid::kCellSize, PhotoGrid::kCellSize))
        return false;
    return true;
  }

  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<QScrollArea> scroll;
  PhotoGrid* grid = nullptr;
};

// Photos of every period, added one by one in a shuffled order while the
// grid is shown (a newer one often lands at the front of a section that is
// laid out), end as the sections of the whole map: same titles, same order.
// After each one, the cells lie over no other cell and no title, and each
// shows the photo its place stands for.
TEST_F(GridOfPhotos, PhotosAddedOneByOneLandWhereTheirSectionsLayThemOut) {
  const QDate today = QDate::currentDate();
  std::vector<AssetPtr> photos;
  for (int i = 0; i < 40; ++i) {
    // Today, this week or month where the calendar has room, older; two
    // photos of the same minute each time (ordered by name).
    const int daysAgo = std::vector<int>{0, 1, 3, 9, 20, 400}[static_cast<std::size_t>(i % 6)];
    photos.push_back(photo("IMG_" + std::to_string(1000 + i) + ".JPG", daysAgo, i / 2));
  }
  std::shuffle(photos.begin(), photos.end(), std::mt19937(7));
  AssetsMap all;
  grid->setPhotos(all, today);
  EXPECT_EQ(grid->headerTexts(), QStringList{halvio::kit::localized("NO_PHOTOS")});
  for (const AssetPtr& p : photos) {
    all.insert({p->name(), p});
    grid->addPhoto(p, today);
    // No turn of the event loop in between: what is shown now must hold.
    ASSERT_EQ(grid->overlaps(), QString()) << "after " << p->name();
    processFor(5);
  }
  grid->addPhoto(photos.front(), today);  // shown already: not twice
  EXPECT_EQ(grid->photoCount(), photos.size());
  EXPECT_EQ(namesOf(grid->sections()), namesOf(halvio::app::sectionsByPeriod(all, today)));
  // The titles shown are those of the sections.
  QStringList titles;
  for (const AssetSection& section : grid->sections()) titles << section.title;
  EXPECT_EQ(grid->headerTexts(), titles);
  // Each cell stands in the place of its photo's index in its section.
  processFor(50);
  ASSERT_EQ(cells().size(), 40) << "a small grid has every cell";
  for (QLabel* cell : cells()) {
    const QWidget* section = cell->parentWidget();
    const std::size_t k = static_cast<std::size_t>(
        std::find_if(titles.begin(), titles.end(),
                     [&](const QString& t) {
                       const QLabel* title = section->findChild<QLabel*>("HeaderView");
                       return title && title->text() == t;
                     }) -
        titles.begin());
    ASSERT_LT(k, grid->sections().size());
    const std::vector<AssetPtr>& list = grid->sections()[k].photos;
    const auto at = std::find_if(list.begin(), list.end(),
                                 [&](const AssetPtr& p) { return p->name() == cell->property("photo").toString().toStdString(); });
    ASSERT_NE(at, list.end());
    const int index = static_cast<int>(at - list.begin());
    const int columns = std::max(1, (section->width() + 6) / (PhotoGrid::kCellSize + 6));
    // Cells of one row share a top; a later row lies lower.
    for (QLabel* other : cells()) {
      if (other->parentWidget() != section || other == cell) continue;
      const auto otherAt = std::find_if(list.begin(), list.end(), [&](const AssetPtr& p) {
        return p->name() == other->property("photo").toString().toStdString();
      });
      const int otherIndex = static_cast<int>(otherAt - list.begin());
      if (otherIndex / columns == index / columns) {
        EXPECT_EQ(other->y(), cell->y());
        EXPECT_EQ(otherIndex > index, other->x() > cell->x()) << "newest first along a row";
      } else {
        EXPECT_EQ(otherIndex / columns > index / columns, other->y() > cell->y());
      }
    }
  }
}

// Photos that come while the grid is not on screen (another screen of the
// tab in front, another tab) are shown once it is again, with nothing
// scrolled or resized: their section and its cells. Meanwhile the grid
// reads no thumbnail, though they land in a section it shows (a backup of
// thousands of photos behind another tab costs no reading of them).
TEST_F(GridOfPhotos, PhotosAddedWhileTheGridIsHiddenAreShownOnceItIsShownAgain) {
  for (const bool sectionShownBefore : {false, true}) {
    SCOPED_TRACE(sectionShownBefore ? "their section shown before" : "a new section");
    const QDate today = QDate::currentDate();
    AssetsMap before;
    if (sectionShownBefore) {
      const AssetPtr first = photo("IMG_2999.JPG", 0, 0);
      before.insert({first->name(), first});
    }
    grid->setPhotos(before, today);
    ASSERT_TRUE(processUntil([&] { return thumbnailsInView(); }, 10000));
    processFor(50);
    const int readBefore = *reads;
    scroll->hide();
    for (int i = 0; i < 4; ++i) {
      // Names of their own in each round: no thumbnail held from before.
      grid->addPhoto(photo("IMG_" + std::to_string((sectionShownBefore ? 3000 : 2000) + i) + ".JPG", 0, i + 1), today);
      processFor(5);
    }
    processFor(50);
    EXPECT_EQ(*reads, readBefore) << "thumbnails read while the grid was hidden";
    scroll->show();
    processFor(50);
    QStringList titles;
    for (QLabel* title : grid->findChildren<QLabel*>("HeaderView"))
      if (title->isVisibleTo(grid)) titles << title->text();
    EXPECT_EQ(titles, QStringList{grid->sections().front().title});
    EXPECT_EQ(cells().size(), sectionShownBefore ? 5 : 4);
    ASSERT_TRUE(processUntil([&] { return thumbnailsInView(); }, 10000));
    EXPECT_GT(*reads, readBefore);
  }
}

// 10,000 photos scrolled through from the top to the end: at each stop the
// cells in view show their thumbnails, while the grid has cell widgets only
// for about three views' worth and holds at most kKeptThumbnails other
// thumbnails; the photos scrolled past quickly are never read at all.
TEST_F(GridOfPhotos, TenThousandPhotosHaveWidgetsAndThumbnailsOnlyNearTheView) {
  const QDate today = QDate::currentDate();
  AssetsMap all;
  for (int i = 0; i < 10000; ++i) {
    const AssetPtr p = photo("IMG_" + std::to_string(100000 + i) + ".JPG", i / 40, i % 40);
    all.insert({p->name(), p});
  }
  grid->setPhotos(all, today);
  ASSERT_EQ(grid->photoCount(), 10000u);
  QScrollBar* bar = scroll->verticalScrollBar();
  ASSERT_TRUE(processUntil([&] { return bar->maximum() > 0 && thumbnailsInView(); }, 10000));
  // Four columns of 96 + 6 in 480 px less the scroll bar, a view of 640:
  // about 28 cells in view. Three views, and the rows at the edges of the
  // sections among them, stay under 160.
  const std::size_t bound = 160;
  int stops = 0;
  for (int value = 0; value < bar->maximum(); value += 37 * bar->pageStep()) {
    bar->setValue(value);
    ASSERT_TRUE(processUntil([&] { return thumbnailsInView(); }, 10000)) << "at " << value;
    EXPECT_GT(cells().size(), 0) << "at " << value;
    EXPECT_LE(grid->cellWidgets(), bound) << "at " << value;
    EXPECT_LE(grid->heldThumbnails(), static_cast<std::size_t>(PhotoGrid::kKeptThumbnails)) << "at " << value;
    EXPECT_EQ(grid->overlaps(), QString()) << "at " << value;
    ++stops;
  }
  bar->setValue(bar->maximum());
  ASSERT_TRUE(processUntil([&] { return thumbnailsInView(); }, 10000));
  EXPECT_LE(grid->cellWidgets(), bound);
  ASSERT_GT(stops, 5);
  // Only what came near a stop was read: far fewer than the photos.
  processFor(200);
  EXPECT_LE(*reads, static_cast<int>((stops + 2) * bound)) << "photos far from the view were read";
}

}  // namespace
}  // namespace halvio::test
