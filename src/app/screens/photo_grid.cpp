#include "app/screens/photo_grid.h"

#include <QBuffer>
#include <QDateTime>
#include <QEvent>
#include <QImageReader>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "app/kit/text_fit.h"
#include "app/kit/background_pool.h"
#include "app/kit/cell_grid_layout.h"
#include "app/kit/file_types.h"
#include "app/kit/main_queue.h"
#include "app/kit/strings.h"
#include "platform/photo_library.h"

namespace halvio::app {
namespace {

// A thumbnail is read from at most this many bytes of the photo.
constexpr std::uint64_t kThumbnailSourceLimit = 64ull << 20;

const char* const kPeriodTitles[4] = {"TODAY_PERIOD", "THIS_WEEK_PERIOD", "THIS_MONTH_PERIOD", "OLD_PHOTOS"};

std::int64_t secondsOf(const boost::posix_time::ptime& date) {
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  if (date.is_special()) return 0;
  return (date - epoch).total_seconds();
}

QDate localDay(const AssetPtr& photo) { return QDateTime::fromSecsSinceEpoch(secondsOf(photo->date())).date(); }

// The period of a photo of that day: 0 today (or later), 1 this week (from
// Monday), 2 this month, 3 older.
int periodOf(QDate day, QDate today) {
  const QDate limits[3] = {today, today.addDays(-(today.dayOfWeek() - 1)), QDate(today.year(), today.month(), 1)};
  for (int period = 0; period < 3; ++period)
    if (day >= limits[period]) return period;
  return 3;
}

// The grid's order: newest first, photos of the same date by name.
bool newerFirst(const AssetPtr& a, const AssetPtr& b) {
  if (a->date() != b->date()) return a->date() > b->date();
  return a->name() < b->name();
}

// Groups photos already in the grid's order; a period's photos stay together.
std::vector<std::pair<int, AssetSection>> groupByPeriod(std::vector<AssetPtr> newestFirst, QDate today) {
  std::vector<std::pair<int, AssetSection>> sections;
  for (AssetPtr& photo : newestFirst) {
    // Once among the older photos, the rest are older still: no day needed.
    const int period = !sections.empty() && sections.back().first == 3 ? 3 : periodOf(localDay(photo), today);
    if (sections.empty() || sections.back().first != period)
      sections.push_back({period, AssetSection{kit::localized(kPeriodTitles[period]), {}}});
    sections.back().second.photos.push_back(std::move(photo));
  }
  return sections;
}

std::vector<AssetPtr> sortedPhotos(const AssetsMap& photos) {
  std::vector<AssetPtr> sorted;
  sorted.reserve(photos.size());
  for (const auto& entry : photos)
    if (entry.second) sorted.push_back(entry.second);
  std::sort(sorted.begin(), sorted.end(), newerFirst);
  return sorted;
}

QLabel* makeHeader(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName("HeaderView");
  QFont bold = label->font();
  bold.setBold(true);
  label->setFont(bold);
  return label;
}

}  // namespace

std::vector<AssetSection> sectionsByPeriod(const AssetsMap& photos, QDate today) {
  std::vector<AssetSection> sections;
  for (auto& grouped : groupByPeriod(sortedPhotos(photos), today)) sections.push_back(std::move(grouped.second));
  return sections;
}

QImage readPhotoThumbnail(halvio::PhotoLibrary& library, const AssetPtr& photo, int side) {
  halvio::PhotoEntry entry;
  entry.name = photo->name();
  entry.date = secondsOf(photo->date());
  std::unique_ptr<halvio::PhotoReader> reader = library.open(entry);
  const std::uint64_t size = std::min(reader->size(), kThumbnailSourceLimit);
  QByteArray bytes;
  bytes.resize(static_cast<qsizetype>(size));
  std::uint64_t done = 0;
  std::string error;
  while (done < size) {
    const std::size_t n = reader->read(done, bytes.data() + done, static_cast<std::size_t>(size - done), error);
    if (n == 0) break;
    done += n;
  }
  bytes.resize(static_cast<qsizetype>(done));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader decoder(&buffer);
  decoder.setAutoTransform(true);
  // A square from the middle of the photo, filling its cell as the photo
  // library's thumbnails do: every photo of the grid has the same gaps
  // around it, whatever its shape.
  const QSize full = decoder.size();
  if (full.isValid() && !full.isEmpty()) {
    const QSize scaled = full.scaled(side, side, Qt::KeepAspectRatioByExpanding);
    decoder.setScaledSize(scaled);
    decoder.setScaledClipRect(QRect((scaled.width() - side) / 2, (scaled.height() - side) / 2, side, side));
  }
  return decoder.read();
}

PhotoGrid::PhotoGrid(ThumbnailReader reader, QWidget* parent)
    : QWidget(parent), m_reader(std::move(reader)), m_alive(std::make_shared<Alive>(Alive{this})) {
  m_layout = new QVBoxLayout(this);
  m_layout->setSpacing(2 * kit::CellGridLayout::kGap);  // sections stand apart
  // It may name the backup folder and its device.
  m_emptyLabel = new kit::WrappingLabel(this);
  m_emptyLabel->setObjectName("HeaderView");
  QFont bold = m_emptyLabel->font();
  bold.setBold(true);
  m_emptyLabel->setFont(bold);
  m_emptyLabel->setText(kit::localized("NO_PHOTOS"));
  m_layout->addWidget(m_emptyLabel);
  m_layout->addStretch();
}

PhotoGrid::~PhotoGrid() {
  m_alive->grid = nullptr;
  for (const auto& flag : std::as_const(m_reading)) *flag = false;
}

void PhotoGrid::setViewport(QWidget* viewport) {
  if (m_viewport) m_viewport->removeEventFilter(this);
  m_viewport = viewport;
  if (m_viewport) m_viewport->installEventFilter(this);
  schedulePlaceCells();
}

void PhotoGrid::setEmptyText(const QString& text) { m_emptyLabel->setText(text); }

void PhotoGrid::setPhotos(const AssetsMap& photos, QDate today) {
  m_names.clear();
  for (const auto& entry : photos)
    if (entry.second) m_names.insert(entry.second->name());
  m_today = today;
  regroup(sortedPhotos(photos));
}

void PhotoGrid::setToday(QDate today) {
  if (today == m_today) return;
  m_today = today;
  std::vector<AssetPtr> all;
  all.reserve(m_names.size());
  for (const AssetSection& section : m_sections) all.insert(all.end(), section.photos.begin(), section.photos.end());
  regroup(std::move(all));
}

void PhotoGrid::regroup(std::vector<AssetPtr> newestFirst) {
  std::vector<std::pair<int, AssetSection>> grouped = groupByPeriod(std::move(newestFirst), m_today);
  // A period that keeps photos keeps its section's widget and title.
  std::vector<Section> views;
  std::vector<AssetSection> sections;
  for (auto& [period, section] : grouped) {
    auto found = std::find_if(m_views.begin(), m_views.end(), [&](const Section& view) { return view.period == period; });
    if (found != m_views.end()) {
      views.push_back(*found);
      found->widget = nullptr;
    } else {
      views.push_back(makeSection(period));
    }
    views.back().grid->setCellCount(static_cast<int>(section.photos.size()));
    sections.push_back(std::move(section));
  }
  for (const Section& old : m_views) {
    if (!old.widget) continue;
    dropCells(old);
    m_layout->removeWidget(old.widget);
    delete old.widget;
  }
  m_views = std::move(views);
  m_sections = std::move(sections);
  updateSectionOrder();
  placeCells();
}

void PhotoGrid::addPhoto(const AssetPtr& photo, QDate today) {
  if (!photo) return;
  setToday(today);
  if (!m_names.insert(photo->name()).second) return;
  const int period = periodOf(localDay(photo), m_today);
  // The sections stand in the order of their periods.
  std::size_t k = 0;
  while (k < m_views.size() && m_views[k].period < period) ++k;
  if (k == m_views.size() || m_views[k].period != period) {
    m_views.insert(m_views.begin() + static_cast<std::ptrdiff_t>(k), makeSection(period));
    m_sections.insert(m_sections.begin() + static_cast<std::ptrdiff_t>(k),
                      AssetSection{kit::localized(kPeriodTitles[period]), {}});
    updateSectionOrder();
  }
  std::vector<AssetPtr>& photos = m_sections[k].photos;
  photos.insert(std::upper_bound(photos.begin(), photos.end(), photo, newerFirst), photo);
  m_views[k].grid->setCellCount(static_cast<int>(photos.size()));
  placeCells();
}

PhotoGrid::Section PhotoGrid::makeSection(int period) {
  Section view;
  view.period = period;
  view.widget = new QWidget(this);
  view.widget->installEventFilter(this);
  // Hidden until laid out, though given its room.
  view.widget->hide();
  QSizePolicy policy = view.widget->sizePolicy();
  policy.setRetainSizeWhenHidden(true);
  view.widget->setSizePolicy(policy);
  // As many columns as the width holds (nothing scrolls sideways), under the
  // section's title.
  view.grid = new kit::CellGridLayout(view.widget);
  view.grid->setContentsMargins(0, 0, 0, 0);
  view.grid->setCellSize(QSize(kCellSize, kCellSize));
  view.grid->setCellCount(0);
  view.grid->setHeader(makeHeader(kit::localized(kPeriodTitles[period]), view.widget));
  return view;
}

void PhotoGrid::dropCells(const Section& section) {
  for (QWidget* cell : section.cells) {
    const QString name = cell->property("photo").toString();
    m_cells.remove(name);
    cancelRead(name);
  }
}

void PhotoGrid::updateSectionOrder() {
  m_emptyLabel->setVisible(m_sections.empty());
  // The empty grid's text, the sections in order, the stretch.
  bool moved = false;
  for (std::size_t k = 0; k < m_views.size(); ++k) {
    QWidget* widget = m_views[k].widget;
    const int at = m_layout->indexOf(widget);
    if (at == static_cast<int>(k) + 1) continue;
    if (at >= 0) delete m_layout->takeAt(at);
    m_layout->insertWidget(static_cast<int>(k) + 1, widget);
    moved = true;
  }
  // A new section is shown once the grid has laid it out (placeCells):
  // its title never shows at the grid's corner, over another section.
  if (moved) schedulePlaceCells();
}

void PhotoGrid::schedulePlaceCells() {
  if (m_placeScheduled) return;
  m_placeScheduled = true;
  kit::postToMain(this, [this] {
    m_placeScheduled = false;
    placeCells();
  });
}

void PhotoGrid::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  placeCells();  // scrolled: the cells coming into view are made now
}

bool PhotoGrid::event(QEvent* event) {
  const bool done = QWidget::event(event);
  // Laid out (the layout acts on the request first): new sections are
  // shown in their places. On screen again: what came while the grid was
  // hidden was laid out only now, and nothing of it moved or resized.
  if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show) schedulePlaceCells();
  return done;
}

void PhotoGrid::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  schedulePlaceCells();
}

bool PhotoGrid::eventFilter(QObject* watched, QEvent* event) {
  // A section laid out anew, or a view of another size.
  if (event->type() == QEvent::Resize || event->type() == QEvent::Move) schedulePlaceCells();
  return QWidget::eventFilter(watched, event);
}

void PhotoGrid::placeCells() {
  // A grid not on screen (another tab in front) makes no cells and reads no
  // thumbnail: showing it again places them (event: Show).
  if (m_placing || !isVisible()) return;
  m_placing = true;
  // The area in view, and as much above and below it, in the grid's own
  // coordinates.
  QRect near = rect();
  if (m_viewport) {
    const QRect view(mapFrom(m_viewport, QPoint(0, 0)), m_viewport->size());
    near = view.adjusted(0, -view.height(), 0, view.height());
  }
  // Sections laid out since they were made are shown: showing one lays out
  // its title and cells before anything of it is seen.
  if (m_layout->geometry().isValid())
    for (const Section& view : m_views)
      if (view.widget->isHidden()) view.widget->show();
  QHash<QString, QLabel*> kept;
  for (std::size_t k = 0; k < m_views.size(); ++k) {
    Section& view = m_views[k];
    if (view.widget->isHidden()) continue;
    const std::vector<AssetPtr>& photos = m_sections[k].photos;
    const auto [first, end] = view.grid->cellsIn(near.translated(-view.widget->pos()));
    QList<QWidget*> cells;
    cells.reserve(end - first);
    for (int i = first; i < end; ++i) {
      const QString name = QString::fromStdString(photos[static_cast<std::size_t>(i)]->name());
      QLabel* cell = m_cells.take(name);
      if (!cell) cell = makeCell(photos[static_cast<std::size_t>(i)]);
      kept.insert(name, cell);
      cells.append(cell);
    }
    if (cells == view.cells && first == view.first) continue;
    // The new cells are put in their places before they are shown, with the
    // section's layout off: a widget shown in a laid-out widget lays it out
    // at once, for each new cell.
    view.grid->setEnabled(false);
    view.grid->setCells(cells, first);
    for (QWidget* cell : cells)
      if (cell->isHidden()) cell->show();
    view.grid->setEnabled(true);
    view.cells = std::move(cells);
    view.first = first;
  }
  // The cells no longer near the view go, and with them the reading of
  // their thumbnails if it has not started.
  for (auto it = m_cells.begin(); it != m_cells.end(); ++it) {
    cancelRead(it.key());
    delete it.value();
  }
  m_cells = std::move(kept);
  m_placing = false;
}

QLabel* PhotoGrid::makeCell(const AssetPtr& photo) {
  const QString name = QString::fromStdString(photo->name());
  auto* cell = new QLabel;
  cell->setObjectName("ImageView");
  cell->setProperty("photo", name);
  cell->setFixedSize(kCellSize, kCellSize);
  cell->setAlignment(Qt::AlignCenter);
  const QImage held = thumbnail(name);
  if (!held.isNull()) {
    cell->setPixmap(QPixmap::fromImage(held));
    return cell;
  }
  if (m_placeholder.isNull()) m_placeholder = kit::iconForKind(kit::FileKind::Image).pixmap(kCellSize / 2);
  cell->setPixmap(m_placeholder);
  if (!m_thumbnails.contains(name)) read(photo, name);
  return cell;
}

QImage PhotoGrid::thumbnail(const QString& name) {
  auto found = m_thumbnails.find(name);
  if (found == m_thumbnails.end()) return QImage();
  m_uses.splice(m_uses.begin(), m_uses, found->use);
  return found->image;
}

void PhotoGrid::keepThumbnail(const QString& name, const QImage& image) {
  auto found = m_thumbnails.find(name);
  if (found != m_thumbnails.end()) {
    found->image = image;
    m_uses.splice(m_uses.begin(), m_uses, found->use);
    return;
  }
  m_uses.push_front(name);
  m_thumbnails.insert(name, Held{image, m_uses.begin()});
  while (m_thumbnails.size() > kKeptThumbnails) {
    m_thumbnails.remove(m_uses.back());
    m_uses.pop_back();
  }
}

void PhotoGrid::cancelRead(const QString& name) {
  if (name == m_wanted) return;
  if (auto flag = m_reading.take(name)) *flag = false;
}

void PhotoGrid::requestThumbnail(const AssetPtr& photo) {
  if (!photo) return;
  m_wanted = QString::fromStdString(photo->name());
  read(photo, m_wanted);
}

void PhotoGrid::read(const AssetPtr& photo, const QString& name) {
  if (m_thumbnails.contains(name) || m_reading.contains(name)) return;
  auto wanted = std::make_shared<std::atomic<bool>>(true);
  m_reading.insert(name, wanted);
  std::weak_ptr<Alive> alive = m_alive;
  ThumbnailReader reader = m_reader;
  kit::runInBackground([alive, reader, photo, name, wanted] {
    // Scrolled past before its turn came: not read at all.
    if (!*wanted) return;
    QImage image = reader(photo);
    kit::postToMain([alive, name, image, wanted] {
      std::shared_ptr<Alive> now = alive.lock();
      if (!now || !now->grid) return;
      PhotoGrid& grid = *now->grid;
      if (grid.m_reading.value(name) == wanted) grid.m_reading.remove(name);
      grid.keepThumbnail(name, image);
      if (image.isNull()) return;
      if (QLabel* cell = grid.m_cells.value(name)) cell->setPixmap(QPixmap::fromImage(image));
      if (grid.m_listener) grid.m_listener(name, image);
    });
  });
}

QString PhotoGrid::overlaps() const {
  struct Shown {
    QString what;
    QRect where;
  };
  std::vector<Shown> cells, titles;
  for (QLabel* label : findChildren<QLabel*>()) {
    if (!label->isVisibleTo(this)) continue;
    // What is seen of it: a section shows nothing outside itself (the row a
    // new photo begins before the section has grown to hold it).
    const QWidget* section = label->parentWidget();
    const QRect seen = QRect(label->mapTo(this, QPoint(0, 0)), label->size()) &
                       QRect(section->mapTo(this, QPoint(0, 0)), section->size());
    if (seen.isEmpty()) continue;
    const Shown shown{label->objectName() == "ImageView" ? label->property("photo").toString() : label->text(), seen};
    if (label->objectName() == "ImageView") cells.push_back(shown);
    if (label->objectName() == "HeaderView") titles.push_back(shown);
  }
  for (std::size_t i = 0; i < titles.size(); ++i)
    for (std::size_t j = i + 1; j < titles.size(); ++j)
      if (titles[i].where.intersects(titles[j].where))
        return QStringLiteral("the title %1 over the title %2").arg(titles[i].what, titles[j].what);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    for (const Shown& title : titles)
      if (cells[i].where.intersects(title.where))
        return QStringLiteral("%1 over the title %2").arg(cells[i].what, title.what);
    for (std::size_t j = i + 1; j < cells.size(); ++j)
      if (cells[i].where.intersects(cells[j].where))
        return QStringLiteral("%1 over %2").arg(cells[i].what, cells[j].what);
  }
  return QString();
}

QStringList PhotoGrid::headerTexts() const {
  // The empty grid's text stays in the grid, hidden while there are photos.
  QStringList texts;
  if (m_emptyLabel->isVisibleTo(this)) texts << m_emptyLabel->wholeText();
  for (const Section& view : m_views)
    if (auto* title = view.widget->findChild<QLabel*>("HeaderView", Qt::FindDirectChildrenOnly)) texts << title->text();
  return texts;
}

}  // namespace halvio::app
