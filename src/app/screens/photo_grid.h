#pragma once

// The photos tab's grid of backed-up photos: the photos by period (today,
// this week, this month, older), newest first, each period a title over rows
// of square thumbnails, as many to a row as the width holds.
//
// The grid stands for every photo but has widgets only for the cells in view
// of the scroll area that shows it and a view's height above and below it;
// scrolling makes the cells that come near and drops the others. A grid that
// is not on screen makes none (and reads no thumbnail) until it is shown. A cell's
// thumbnail is read (on a background thread) when the cell is made; the grid
// keeps the thumbnails of its cells and at most kKeptThumbnails others, so
// its memory follows the size of the view, not the number of photos. A photo
// added costs the same whatever the number already there.

#include <QDate>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <unordered_set>
#include <vector>

#include "backup/asset.h"

class QLabel;
class QVBoxLayout;

namespace halvio {
class PhotoLibrary;
}

namespace halvio::kit {
class WrappingLabel;
class CellGridLayout;
}

namespace halvio::app {

// One group of the grid: its title and its photos, newest first.
struct AssetSection {
  QString title;
  std::vector<AssetPtr> photos;
};

// The photos in groups by the calendar day of their date (local time):
// today, this week (from Monday), this month, older; newest first (photos of
// the same date by name); groups without photos are left out.
std::vector<AssetSection> sectionsByPeriod(const AssetsMap& photos, QDate today);

// A side x side square from the middle of the photo, as the library reads it
// (from its first 64 MB); null when it cannot be read.
QImage readPhotoThumbnail(halvio::PhotoLibrary& library, const AssetPtr& photo, int side);

class PhotoGrid : public QWidget {
 public:
  // Reads a photo's thumbnail (kCellSize square); called on a background
  // thread. A null image: none could be read.
  using ThumbnailReader = std::function<QImage(const AssetPtr&)>;
  static constexpr int kCellSize = 96;
  // Thumbnails kept besides those of the cells the grid has.
  static constexpr int kKeptThumbnails = 200;

  explicit PhotoGrid(ThumbnailReader reader, QWidget* parent = nullptr);
  ~PhotoGrid() override;

  // The widget whose area shows the grid (a scroll area's viewport): what
  // lies in it, and a height of it above and below, has cells.
  void setViewport(QWidget* viewport);

  // Shows these photos, in place of those shown.
  void setPhotos(const AssetsMap& photos, QDate today);
  // Adds one photo (nothing when one of that name is shown).
  void addPhoto(const AssetPtr& photo, QDate today);
  // A day other than the grid's sorts its photos by period again.
  void setToday(QDate today);
  // The text shown while there are no photos.
  void setEmptyText(const QString& text);

  const std::vector<AssetSection>& sections() const { return m_sections; }
  std::size_t photoCount() const { return m_names.size(); }
  // The titles shown (the empty grid's text while there are no photos).
  QStringList headerTexts() const;

  // The thumbnail held for the photo of that name (null when none is).
  QImage thumbnail(const QString& name);
  // Reads the photo's thumbnail unless it is held or being read; the
  // listener hears of it. The latest photo asked for here is read even when
  // no cell wants it any more.
  void requestThumbnail(const AssetPtr& photo);
  void setThumbnailListener(std::function<void(const QString& name, const QImage& image)> listener) {
    m_listener = std::move(listener);
  }
  // Thumbnails held beside those the cells show.
  std::size_t heldThumbnails() const { return static_cast<std::size_t>(m_thumbnails.size()); }
  // What of the grid as shown lies over something else: two cells, a cell
  // and a title, two titles ("IMG_2.JPG over the title Today"); empty when
  // nothing does.
  QString overlaps() const;
  // Cell widgets the grid has now.
  std::size_t cellWidgets() const { return static_cast<std::size_t>(m_cells.size()); }

 protected:
  bool event(QEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Section {
    int period = 0;  // 0 today, 1 this week, 2 this month, 3 older
    QWidget* widget = nullptr;
    kit::CellGridLayout* grid = nullptr;
    QList<QWidget*> cells;  // the widgets of cells first, first + 1, ...
    int first = 0;
  };
  struct Alive {
    PhotoGrid* grid;  // main thread only; null once the grid is gone
  };
  struct Held {
    QImage image;
    std::list<QString>::iterator use;
  };

  // Groups the photos, newest first, by period, in place of the sections.
  void regroup(std::vector<AssetPtr> newestFirst);
  Section makeSection(int period);
  void dropCells(const Section& section);
  void updateSectionOrder();
  // Gives the cells near the view their widgets, and drops the others'.
  void placeCells();
  void schedulePlaceCells();
  QLabel* makeCell(const AssetPtr& photo);
  // Reads the photo's thumbnail unless it is held or being read.
  void read(const AssetPtr& photo, const QString& name);
  void cancelRead(const QString& name);
  void keepThumbnail(const QString& name, const QImage& image);

  ThumbnailReader m_reader;
  std::shared_ptr<Alive> m_alive;
  QWidget* m_viewport = nullptr;
  QVBoxLayout* m_layout = nullptr;
  kit::WrappingLabel* m_emptyLabel = nullptr;
  QDate m_today;
  std::vector<AssetSection> m_sections;
  std::vector<Section> m_views;  // one per section, in the same order
  std::unordered_set<std::string> m_names;
  QHash<QString, QLabel*> m_cells;  // by photo name
  bool m_placeScheduled = false;
  bool m_placing = false;
  QPixmap m_placeholder;
  // The thumbnails held, the most recently used first.
  QHash<QString, Held> m_thumbnails;
  std::list<QString> m_uses;
  QHash<QString, std::shared_ptr<std::atomic<bool>>> m_reading;  // false: no longer wanted
  QString m_wanted;  // the photo asked for by requestThumbnail
  std::function<void(const QString&, const QImage&)> m_listener;
};

}  // namespace halvio::app
