#include "app/screens/photos_view_controller.h"

#include <unistd.h>

#include <QBuffer>
#include <QDateTime>
#include <QGridLayout>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <utility>
#include <optional>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "app/kit/alerts.h"
#include "app/kit/background_pool.h"
#include "app/kit/cell_grid_layout.h"
#include "app/kit/file_types.h"
#include "app/kit/main_queue.h"
#include "app/kit/navigation_controller.h"
#include "app/kit/shown_name.h"
#include "app/kit/strings.h"
#include "app/kit/tab_bar_controller.h"
#include "app/screens/device_problem.h"
#include "app/screens/screen_factories.h"
#include "app/shell/app_delegate.h"
#include "backup/backup_manager.h"
#include "backup/photos_uploader.h"
#include "model/device.h"
#include "model/model.h"
#include "platform/linux_photo_library.h"
#include "platform/log.h"
#include "platform/pictures_folder.h"

namespace halvio::app {
namespace {

// A thumbnail is read from at most this many bytes of the photo.
constexpr std::uint64_t kThumbnailSourceLimit = 64ull << 20;

std::int64_t secondsOf(const boost::posix_time::ptime& date) {
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  if (date.is_special()) return 0;
  return (date - epoch).total_seconds();
}

// A progress bar repaints itself at once when its value changes, and a
// repaint of the window goes through every cell of the grid: the new value
// is painted with the window's next paint instead.
void setProgressLater(QProgressBar& bar, int value) {
  if (bar.value() == value) return;
  bar.setUpdatesEnabled(false);
  bar.setValue(value);
  bar.setUpdatesEnabled(true);  // and asks for a paint
}

QDate localDay(const AssetPtr& photo) { return QDateTime::fromSecsSinceEpoch(secondsOf(photo->date())).date(); }

QImage readThumbnail(halvio::PhotoLibrary& library, const AssetPtr& photo) {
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
  const int side = PhotosViewController::kThumbnailSize;
  if (full.isValid() && !full.isEmpty()) {
    const QSize scaled = full.scaled(side, side, Qt::KeepAspectRatioByExpanding);
    decoder.setScaledSize(scaled);
    decoder.setScaledClipRect(QRect((scaled.width() - side) / 2, (scaled.height() - side) / 2, side, side));
  }
  return decoder.read();
}

// The Model's backup manager while there is a Model (the application's end
// releases it; the screens never make it again).
boost::shared_ptr<BackupManager> currentBackupManager() {
  boost::shared_ptr<Model> model = Model::existing();
  return model ? BackupManager::of(*model) : nullptr;
}

}  // namespace

std::vector<AssetSection> sectionsByPeriod(const AssetsMap& photos, QDate today) {
  std::vector<AssetPtr> sorted;
  for (const auto& entry : photos)
    if (entry.second) sorted.push_back(entry.second);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const AssetPtr& a, const AssetPtr& b) { return a->date() > b->date(); });
  // The first day of each period; the week starts on Monday.
  const QDate limits[3] = {today, today.addDays(-(today.dayOfWeek() - 1)), QDate(today.year(), today.month(), 1)};
  const char* titles[4] = {"TODAY_PERIOD", "THIS_WEEK_PERIOD", "THIS_MONTH_PERIOD", "OLD_PHOTOS"};
  std::vector<AssetSection> sections;
  int current = -1;  // index into limits; 3 is "older"
  for (const AssetPtr& photo : sorted) {
    // The walk only moves forward, so a photo never goes back to an earlier
    // section; once among the older photos, the rest are older still and
    // need no day worked out.
    if (current < 3) {
      const QDate day = localDay(photo);
      while (current < 0 || (current < 3 && day < limits[current])) {
        ++current;
        if (sections.empty() || !sections.back().photos.empty()) sections.push_back({});
        sections.back().title = kit::localized(titles[current]);
        if (current == 3) break;
      }
    }
    sections.back().photos.push_back(photo);
  }
  return sections;
}

// What the manager's signal slots share with the screen: the screen itself,
// reached on the main queue only while it exists.
struct PhotosViewController::Relay {
  PhotosViewController* screen;  // GUI thread only; null once the screen is gone
  // What the manager's frequent signals leave for the screen: at most one
  // refresh is queued on the main queue at a time, however fast they come,
  // so a backup's progress never floods the window's event queue.
  std::atomic<bool> refreshQueued{false};
  std::atomic<bool> assetsChanged{false};
  std::atomic<float> progress{0};
};

PhotosViewController::PhotosViewController(std::shared_ptr<halvio::PhotoLibrary> library, QWidget* parent)
    : kit::Screen(parent), m_library(std::move(library)), m_relay(std::make_shared<Relay>()) {
  m_relay->screen = this;
  setObjectName("photos");
  if (!m_library) {
    halvio::LinuxPhotoLibrary::Settings settings;
    settings.folder = halvio::defaultPicturesFolder();
    m_library = std::make_shared<halvio::LinuxPhotoLibrary>(settings);
  }
  if (auto* folder = dynamic_cast<halvio::LinuxPhotoLibrary*>(m_library.get())) {
    const std::string path = folder->folder();
    m_accessDenied = [path] { return ::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), R_OK | X_OK) != 0; };
  }
}

PhotosViewController::~PhotosViewController() {
  m_relay->screen = nullptr;
  m_connections.clear();
}

void PhotosViewController::viewDidLoad() {
  setTitle(kit::localized("CAMERA_UPLOAD"));
  auto* layout = new QVBoxLayout(this);

  // The status area.
  auto* status = new QWidget(this);
  auto* statusLayout = new QGridLayout(status);
  m_mainImage = new QLabel(status);
  m_mainImage->setFixedSize(kThumbnailSize, kThumbnailSize);
  m_mainImage->setAlignment(Qt::AlignCenter);
  m_mainLabel = new QLabel(status);
  m_mainLabel->setObjectName("mainLabel");
  QFont bold = m_mainLabel->font();
  bold.setBold(true);
  m_mainLabel->setFont(bold);
  m_mainLabel->setWordWrap(true);
  m_detailLabel = new QLabel(status);
  m_detailLabel->setObjectName("detailLabel");
  m_mainLabel->setTextFormat(Qt::PlainText);  // status lines that name the device
  m_detailLabel->setTextFormat(Qt::PlainText);
  m_detailLabel->setWordWrap(true);
  // A busy bar, not text: the captions that go with it ("Connecting...")
  // carry their own dots.
  m_activity = new QProgressBar(status);
  m_activity->setObjectName("activityIndicator");
  m_activity->setRange(0, 0);
  m_activity->setTextVisible(false);
  m_activity->setFixedWidth(kThumbnailSize / 2);
  m_activity->hide();
  m_progress = new QProgressBar(status);
  m_progress->setRange(0, 1000);
  m_progress->setTextVisible(false);
  m_stop = new QToolButton(status);
  m_stop->setObjectName("cancelUploadImage");
  m_stop->setText(QStringLiteral("X"));
  m_stop->setToolTip(kit::localized("STOP_PHOTOS_UPLOAD"));
  connect(m_stop, &QToolButton::clicked, this, &PhotosViewController::cancelUpload);
  m_enable = new QPushButton(kit::localized("ENABLE_BACKUP"), status);
  m_enable->setObjectName("enableUploadButton");
  connect(m_enable, &QPushButton::clicked, this, [this] {
    if (navigationController()) navigationController()->push(makeBackupSettingsScreen());
  });
  m_retry = new QPushButton(kit::localized("RETRY"), status);
  m_retry->setObjectName("retryUploadButton");
  connect(m_retry, &QPushButton::clicked, this, &PhotosViewController::retryUpload);
  statusLayout->addWidget(m_mainImage, 0, 0, 4, 1);
  statusLayout->addWidget(m_mainLabel, 0, 1);
  statusLayout->addWidget(m_activity, 0, 2);
  statusLayout->addWidget(m_detailLabel, 1, 1, 1, 2);
  statusLayout->addWidget(m_progress, 2, 1);
  statusLayout->addWidget(m_stop, 2, 2);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(m_enable);
  buttons->addWidget(m_retry);
  buttons->addStretch();
  statusLayout->addLayout(buttons, 3, 1, 1, 2);
  statusLayout->setColumnStretch(1, 1);
  layout->addWidget(status);

  // The grid of backed-up photos.
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  m_grid = new QWidget;
  m_gridLayout = new QVBoxLayout(m_grid);
  m_gridLayout->setSpacing(2 * kit::CellGridLayout::kGap);  // sections stand apart
  scroll->setWidget(m_grid);
  layout->addWidget(scroll, 1);

  // The manager's signals: each slot hands its event to the main queue, where
  // the screen (if it still exists) acts on it.
  boost::shared_ptr<BackupManager> manager = currentBackupManager();
  if (!manager) return;  // the application is ending
  std::weak_ptr<Relay> relay = m_relay;
  auto onMain = [relay](std::function<void(PhotosViewController&)> work) {
    kit::postToMain([relay, work = std::move(work)] {
      if (std::shared_ptr<Relay> alive = relay.lock(); alive && alive->screen) work(*alive->screen);
    });
  };
  // The frequent signals (the maps after each photo, the progress of each
  // write) only mark what changed and queue one refresh when none is queued.
  auto refresh = [relay] {
    std::shared_ptr<Relay> alive = relay.lock();
    if (!alive || alive->refreshQueued.exchange(true)) return;
    kit::postToMain([relay] {
      std::shared_ptr<Relay> now = relay.lock();
      if (!now) return;
      now->refreshQueued = false;
      if (now->screen) now->screen->onRefresh();
    });
  };
  m_connections.emplace_back(manager->assetsChanged.connect(
      [relay, refresh](BackupManager&, const AssetsMap&, unsigned long) {
        if (std::shared_ptr<Relay> alive = relay.lock()) alive->assetsChanged = true;
        refresh();
      }));
  m_connections.emplace_back(manager->uploadStarted.connect([onMain](BackupManager&, AssetPtr photo) {
    onMain([photo](PhotosViewController& screen) { screen.onUploadStarted(photo); });
  }));
  m_connections.emplace_back(
      manager->uploadProgress.connect([relay, refresh](BackupManager&, AssetPtr, float fraction) {
        if (std::shared_ptr<Relay> alive = relay.lock()) alive->progress = fraction;
        refresh();
      }));
  m_connections.emplace_back(manager->uploadFinished.connect([refresh](BackupManager&, AssetPtr, bool) { refresh(); }));
  m_connections.emplace_back(manager->stateChanged.connect([onMain](BackupManager&, BackupManager::State::Value v) {
    onMain([v](PhotosViewController& screen) { screen.onStateChanged(v); });
  }));
}

void PhotosViewController::onRefresh() {
  m_photoUploadProgress = m_relay->progress.load();
  if (boost::shared_ptr<BackupManager> manager = currentBackupManager()) {
    // A photo went up: the backup works, so a failure after it is retried
    // soon again.
    const std::size_t left = manager->toUploadCount();
    if (left < m_lastLeft) m_retryDelayMs = kRetryDelayMs;
    m_lastLeft = left;
  }
  if (m_relay->assetsChanged.exchange(false)) {
    scheduleSections();
  } else {
    updateUIStateAndPhotos(false);
  }
}

void PhotosViewController::scheduleSections() {
  // The grid follows the maps at once, then at most every
  // kSectionsIntervalMs while they keep changing: a backup that stores a
  // photo every few milliseconds rebuilds it a few times a second, not once
  // per photo. The controls and the badge follow at once.
  if (m_sectionsScheduled) {
    m_sectionsDirty = true;
    updateUIStateAndPhotos(false);
    return;
  }
  updateUIStateAndPhotos(true);
  m_sectionsScheduled = true;
  kit::postToMainAfter(kSectionsIntervalMs, this, [this] {
    m_sectionsScheduled = false;
    if (!m_sectionsDirty) return;
    m_sectionsDirty = false;
    scheduleSections();
  });
}

void PhotosViewController::viewWillAppear() { updateUIStateAndPhotos(true); }

void PhotosViewController::updateUIStateAndPhotos(bool sections) {
  if (!kit::onMainThread()) {
    std::weak_ptr<Relay> relay = m_relay;
    kit::postToMain([relay, sections] {
      if (std::shared_ptr<Relay> alive = relay.lock(); alive && alive->screen)
        alive->screen->updateUIStateAndPhotos(sections);
    });
    return;
  }
  if (!isViewLoaded()) return;
  if (sections) updateSections();
  updateControls();
}

void PhotosViewController::onUploadStarted(const AssetPtr& photo) {
  m_photoUploadProgress = 0;
  m_curPhoto = photo ? photo->name() : std::string();
  m_curImage = m_thumbnails.value(QString::fromStdString(m_curPhoto));
  if (photo && m_curImage.isNull()) requestThumbnail(photo);
  updateUIStateAndPhotos(false);
}

void PhotosViewController::onStateChanged(int state) {
  updateUIStateAndPhotos(false);
  // A backup that is off, or has nothing left to do, starts the gentle pace
  // anew (so does a photo that went up: onRefresh); the passing states of a
  // retry (connecting, connected, uploading) do not.
  boost::shared_ptr<BackupManager> backup = currentBackupManager();
  if (state == BackupManager::State::BackupDisabled ||
      (state == BackupManager::State::BackupCompleted && backup && backup->toUploadCount() == 0))
    m_retryDelayMs = kRetryDelayMs;
  if (state != BackupManager::State::Error || m_retryScheduled) return;
  // A photo library that could not be listed is not asked again on a timer
  // here: listing it again changes nothing until the folder does, which its
  // watcher and the library's periodic listing notice (and Retry asks now).
  boost::shared_ptr<BackupManager> manager = currentBackupManager();
  if (manager && !manager->libraryProblem().empty()) return;
  // At most one automatic retry is pending at a time, each failure in a row
  // waiting twice as long as the one before, up to kMaxRetryDelayMs: a
  // folder that is gone or a full device is looked at again now and then,
  // and the backup goes on by itself once the cause is gone.
  m_retryScheduled = true;
  const int delay = m_retryDelayMs;
  m_retryDelayMs = std::min(2 * m_retryDelayMs, kMaxRetryDelayMs);
  kit::postToMainAfter(delay, this, [this] {
    m_retryScheduled = false;
    if (boost::shared_ptr<BackupManager> now = currentBackupManager()) now->retry();
  });
}

void PhotosViewController::updateSections() {
  if (boost::shared_ptr<BackupManager> manager = currentBackupManager())
    m_sections = sectionsByPeriod(manager->uploadedAssets(), QDate::currentDate());
  syncGrid();
  updateBadge();
}

QLabel* PhotosViewController::makeHeader(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName("HeaderView");
  QFont bold = label->font();
  bold.setBold(true);
  label->setFont(bold);
  return label;
}

void PhotosViewController::syncGrid() {
  m_gridSyncScheduled = false;
  if (!m_emptyLabel) {
    m_emptyLabel = makeHeader(QString(), m_grid);
    m_emptyLabel->setWordWrap(true);
  }
  if (m_sections.empty()) {
    // Nothing to show because the photo folder cannot be listed is not
    // "nothing backed up": the folder and the cause are named.
    const boost::shared_ptr<BackupManager> manager = currentBackupManager();
    const QString problem = manager ? QString::fromStdString(manager->libraryProblem()) : QString();
    m_emptyLabel->setText(problem.isEmpty() ? kit::localized("NO_PHOTOS") : kit::localized("NO_PHOTOS_TO_SHOW").arg(problem));
  }
  m_emptyLabel->setVisible(m_sections.empty());

  // The section views, in the order of the sections; one whose period has
  // no photos now goes, with the cells still in it.
  std::vector<SectionView> views;
  for (const AssetSection& section : m_sections) {
    auto found = std::find_if(m_sectionViews.begin(), m_sectionViews.end(),
                              [&](const SectionView& view) { return view.title == section.title; });
    if (found != m_sectionViews.end()) {
      views.push_back(*found);
      found->widget = nullptr;
      continue;
    }
    SectionView view;
    view.title = section.title;
    view.widget = new QWidget(m_grid);
    // As many columns as the width holds (nothing scrolls sideways), under
    // the section's title.
    view.grid = new kit::CellGridLayout(view.widget);
    view.grid->setContentsMargins(0, 0, 0, 0);
    view.grid->setHeader(makeHeader(section.title, view.widget));
    views.push_back(view);
  }

  // The cells: new photos get a cell (at most kCellsPerTurn in one turn of
  // the event loop; the rest follow in the next turns), and each section's
  // cells are laid out again only when their order changed.
  QSet<QString> wanted;
  int budget = kCellsPerTurn;
  bool unfinished = false;
  for (std::size_t k = 0; k < views.size(); ++k) {
    SectionView& view = views[k];
    QList<QWidget*> cells;
    cells.reserve(m_sections[k].photos.size());
    for (const AssetPtr& photo : m_sections[k].photos) {
      const QString name = QString::fromStdString(photo->name());
      wanted.insert(name);
      QLabel* cell = m_cells.value(name);
      if (!cell) {
        if (budget == 0) {
          unfinished = true;
          continue;
        }
        --budget;
        cell = makeCell(photo, view.widget);
        m_cells.insert(name, cell);
      }
      cells.push_back(cell);
    }
    if (cells == view.cells) continue;
    // The header stays; the cells' widgets stay, moved between sections when
    // their photo's period changed.
    // The new cells are shown with the section's layout off: a widget shown
    // in a laid-out widget lays it out at once, which for each of hundreds
    // of new cells would lay out every cell of the section again. The
    // layout runs once, in the next turn of the event loop.
    view.grid->setEnabled(false);
    view.grid->setCells(cells);
    for (QWidget* cell : cells)
      if (cell->isHidden() && !cell->testAttribute(Qt::WA_WState_ExplicitShowHide)) cell->show();
    view.grid->setEnabled(true);
    view.grid->invalidate();
    view.cells = std::move(cells);
  }
  // Cells of photos no longer backed up go (before their sections, which
  // may hold them).
  for (auto it = m_cells.begin(); it != m_cells.end();) {
    if (wanted.contains(it.key())) {
      ++it;
      continue;
    }
    delete it.value();
    it = m_cells.erase(it);
  }
  for (SectionView& old : m_sectionViews) {
    if (!old.widget) continue;
    m_gridLayout->removeWidget(old.widget);
    delete old.widget;
  }
  const bool orderChanged = [&] {
    if (views.size() != m_sectionViews.size()) return true;
    for (std::size_t k = 0; k < views.size(); ++k)
      if (views[k].title != m_sectionViews[k].title) return true;
    return m_gridLayout->count() == 0;
  }();
  m_sectionViews = std::move(views);
  if (orderChanged) {
    while (QLayoutItem* item = m_gridLayout->takeAt(0)) delete item;  // the widgets stay
    m_gridLayout->addWidget(m_emptyLabel);
    for (const SectionView& view : m_sectionViews) m_gridLayout->addWidget(view.widget);
    m_gridLayout->addStretch();
  }
  if (unfinished && !m_gridSyncScheduled) {
    m_gridSyncScheduled = true;
    kit::postToMain(this, [this] {
      if (m_gridSyncScheduled) syncGrid();
    });
  }
}

QLabel* PhotosViewController::makeCell(const AssetPtr& photo, QWidget* parent) {
  // A cell asks for its thumbnail when it is first painted: a grid of
  // thousands reads only the thumbnails that are looked at.
  class Cell : public QLabel {
   public:
    Cell(QWidget* parent, std::function<void()> firstPaint) : QLabel(parent), m_firstPaint(std::move(firstPaint)) {}

   protected:
    void paintEvent(QPaintEvent* event) override {
      if (m_firstPaint) std::exchange(m_firstPaint, nullptr)();
      QLabel::paintEvent(event);
    }

   private:
    std::function<void()> m_firstPaint;
  };
  const QString name = QString::fromStdString(photo->name());
  // The first cells read theirs at once (a small library is all there when
  // it is scrolled through); the others when they are first painted.
  const bool eager = m_cells.size() < kEagerThumbnails;
  auto* cell = new Cell(parent, [this, photo] { requestThumbnail(photo); });
  if (eager) requestThumbnail(photo);
  cell->setObjectName("ImageView");
  cell->setProperty("photo", name);
  cell->setFixedSize(kThumbnailSize, kThumbnailSize);
  cell->setAlignment(Qt::AlignCenter);
  const QImage thumbnail = m_thumbnails.value(name);
  if (thumbnail.isNull()) {
    if (m_placeholder.isNull()) m_placeholder = kit::iconForKind(kit::FileKind::Image).pixmap(kThumbnailSize / 2);
    cell->setPixmap(m_placeholder);
  } else {
    cell->setPixmap(QPixmap::fromImage(thumbnail));
  }
  return cell;
}

void PhotosViewController::requestThumbnail(const AssetPtr& photo) {
  const QString name = QString::fromStdString(photo->name());
  if (m_thumbnails.contains(name) || m_thumbnailsPending.contains(name)) return;
  m_thumbnailsPending.insert(name);
  std::weak_ptr<Relay> relay = m_relay;
  std::shared_ptr<halvio::PhotoLibrary> library = m_library;
  kit::runInBackground([relay, library, photo, name] {
    QImage image = readThumbnail(*library, photo);
    kit::postToMain([relay, name, image] {
      std::shared_ptr<Relay> alive = relay.lock();
      if (!alive || !alive->screen) return;
      PhotosViewController& screen = *alive->screen;
      screen.m_thumbnailsPending.remove(name);
      screen.m_thumbnails.insert(name, image);
      if (image.isNull()) return;
      if (QLabel* cell = screen.m_cells.value(name)) cell->setPixmap(QPixmap::fromImage(image));
      if (QString::fromStdString(screen.m_curPhoto) == name) {
        screen.m_curImage = image;
        screen.updateControls();
      }
    });
  });
}

QImage PhotosViewController::statusPicture() const {
  return kit::iconForKind(kit::FileKind::Image).pixmap(kThumbnailSize).toImage();
}

void PhotosViewController::setSpinning(bool spinning) {
  m_spinning = spinning;
  m_activity->setVisible(spinning);
}

QString PhotosViewController::progressCaption() const {
  boost::shared_ptr<BackupManager> manager = currentBackupManager();
  const std::size_t left = manager ? manager->toUploadCount() : 0;
  if (left == 1) return kit::localized("CAMERA_UPLOAD_ONE_LEFT");
  return kit::localized("CAMERA_UPLOAD_LEFT_FORMAT").replace(QStringLiteral("%d"), QString::number(left));
}

void PhotosViewController::updateControls() {
  if (!isViewLoaded()) return;
  boost::shared_ptr<Model> model = Model::existing();
  if (!model) return;  // the application is ending
  boost::shared_ptr<BackupManager> manager = BackupManager::of(*model);
  // Why the photo library could not be listed ("~/Pictures: No such file or
  // directory"); empty when it could.
  const QString libraryProblem = QString::fromStdString(manager->libraryProblem());
  // A backup that is off says so, whatever the library; one that is on and
  // may not read the library says that, with the folder and the cause.
  if (!manager->backupUrl().empty() && m_accessDenied && m_accessDenied()) {
    m_enable->hide();
    m_retry->hide();
    m_stop->hide();
    m_progress->hide();
    m_mainLabel->setText(kit::localized("ACCESS_TO_PHOTOS_DISABLED"));
    m_detailLabel->show();
    const QString advice = kit::localized("NO_ACCESS_TO_PHOTOS");
    m_detailLabel->setText(libraryProblem.isEmpty() ? advice : libraryProblem + "\n" + advice);
    m_mainImage->setPixmap(QPixmap::fromImage(statusPicture()));
    setSpinning(false);
    return;
  }
  m_enable->setEnabled(model->state() != Model::State::Login);
  // (progress, detail, retry, enable, stop) shown.
  auto show = [this](bool progress, bool detail, bool retry, bool enable, bool stop) {
    m_progress->setVisible(progress);
    m_detailLabel->setVisible(detail);
    m_retry->setVisible(retry);
    m_enable->setVisible(enable);
    m_stop->setVisible(stop);
  };
  const QPixmap picture = QPixmap::fromImage(statusPicture());
  m_retry->setEnabled(true);
  // A try that follows a failure (the automatic retry, Retry, the device
  // answering) runs beside the failure's cause, with Retry (nothing to do
  // while it runs) and the way to another folder where that helps: the
  // screen never loses the cause while the backup tries again.
  // The last failure's cause while nothing has gone up since; empty once a
  // photo went up. As the Error state showed it: the device's own account
  // of why it was lost is cleared once a connect starts.
  const auto lastCause = [&](const Error& failure) {
    if (failure.type == 0) return QString();
    const bool sameFailure = m_shownFailure.type == failure.type && m_shownFailure.code == failure.code &&
                             m_shownFailure.message == failure.message;
    const boost::shared_ptr<Device> device = libraryProblem.isEmpty() ? manager->backupDevice() : nullptr;
    return sameFailure ? m_shownCause : stringForError(failure, device.get());
  };
  const auto besideTheLastFailure = [&](const char* running) {
    const Error failure = manager->lastFailure();
    if (failure.type == 0) return false;
    show(false, true, true, false, false);
    m_retry->setEnabled(false);
    m_mainLabel->setText(kit::localized(running));
    m_detailLabel->setText(lastCause(failure));
    if (choosingAnotherFolderHelps(failure)) {
      m_enable->setText(kit::localized("CHOOSE_ANOTHER_FOLDER"));
      m_enable->show();
    }
    m_mainImage->setPixmap(picture);
    setSpinning(true);
    return true;
  };
  switch (manager->state()) {
    case BackupManager::State::Scanning:
      if (besideTheLastFailure("REFRESHING_")) break;
      show(false, false, false, false, false);
      m_mainLabel->setText(kit::localized("REFRESHING_"));
      m_mainImage->setPixmap(picture);
      setSpinning(true);
      break;
    case BackupManager::State::WaitingForConnection:
    case BackupManager::State::WaitingForWiFiConnection:
      show(false, true, false, false, false);
      m_mainLabel->setText(progressCaption());
      m_detailLabel->setText(kit::localized(manager->state() == BackupManager::State::WaitingForConnection
                                                ? "WAITING_FOR_CONNECTION_"
                                                : "WAITING_FOR_WIFI_"));
      setSpinning(false);
      break;
    case BackupManager::State::ConnectingToDevice:
      if (besideTheLastFailure("CONNECTING_")) break;
      show(false, false, false, false, false);
      m_mainLabel->setText(kit::localized("CONNECTING_"));
      m_mainImage->clear();
      setSpinning(true);
      break;
    case BackupManager::State::Uploading: {
      // The upload of a try that follows a failure keeps that failure's
      // cause beside its progress until a photo has gone up.
      const QString cause = lastCause(manager->lastFailure());
      show(true, !cause.isEmpty(), false, false, true);
      if (!cause.isEmpty()) m_detailLabel->setText(cause);
      setProgressLater(*m_progress, static_cast<int>(std::clamp(m_photoUploadProgress, 0.0f, 1.0f) * 1000));
      m_mainLabel->setText(progressCaption());
      if (m_curImage.isNull())
        m_mainImage->clear();
      else
        m_mainImage->setPixmap(QPixmap::fromImage(m_curImage));
      setSpinning(false);
      break;
    }
    case BackupManager::State::BackupCompleted:
      // The grid shows every photo the backup holds when the tab says it is
      // done: photos recorded since the grid last followed are shown now,
      // not at the grid's next turn.
      if (m_relay->assetsChanged.exchange(false) || m_sectionsDirty) {
        m_sectionsDirty = false;
        updateSections();
      }
      show(false, true, false, false, false);
      m_mainLabel->setText(kit::localized("CAMERA_UPLOAD"));
      m_detailLabel->setText(completedText(manager->leftOut()));
      m_mainImage->setPixmap(picture);
      setSpinning(false);
      break;
    case BackupManager::State::Error: {
      show(false, true, true, false, false);
      m_enable->setText(kit::localized("ENABLE_BACKUP"));
      const Error error = manager->lastError();
      m_mainLabel->setText(kit::localized("UPLOAD_FAILED"));
      // A library that could not be listed is the failure whatever the device does.
      const boost::shared_ptr<Device> device = libraryProblem.isEmpty() ? manager->backupDevice() : nullptr;
      m_shownFailure = error;
      m_shownCause = stringForError(error, device.get());
      m_detailLabel->setText(m_shownCause);
      m_mainImage->setPixmap(picture);
      setSpinning(false);
      // The folder stays chosen until the user changes it; the way to
      // another one is at hand when the folder or the device is the cause.
      if (choosingAnotherFolderHelps(error)) {
        m_enable->setText(kit::localized("CHOOSE_ANOTHER_FOLDER"));
        m_enable->show();
      }
      break;
    }
    case BackupManager::State::BackupDisabled:
      show(false, true, false, true, false);
      m_enable->setText(kit::localized("ENABLE_BACKUP"));
      m_mainLabel->setText(kit::localized("TURN_ON_CAMERA_UPLOAD"));
      m_detailLabel->setText(kit::localized("AUTOUPLOAD_YOUR_PHOTOS"));
      m_mainImage->setPixmap(picture);
      setSpinning(false);
      break;
    default:  // Init, WaitingForLogin: only the enable button's flag
      break;
  }
  updateBadge();
}

void PhotosViewController::updateBadge() {
  kit::TabBarController* tabs = tabBarController();
  if (!tabs) return;
  kit::Screen* tab = navigationController() ? static_cast<kit::Screen*>(navigationController()) : this;
  const int index = tabs->viewControllers().indexOf(tab);
  if (index < 0) return;
  boost::shared_ptr<BackupManager> manager = currentBackupManager();
  if (!manager) return;
  const std::size_t left = manager->toUploadCount();
  tabs->setBadge(index, left != 0 && !manager->backupUrl().empty() ? QString::number(left) : QString());
}

QString PhotosViewController::completedText(const std::vector<std::string>& leftOut) {
  // What the library's listing could not take is named, never covered by
  // "all photos are backed up": the first few lines, then how many more.
  if (leftOut.empty()) return kit::localized("ALL_DONE");
  constexpr std::size_t kShown = 3;
  QString text = kit::localized("ALL_DONE_BUT_LEFT_OUT").arg(QString::number(leftOut.size()));
  for (std::size_t i = 0; i < leftOut.size() && i < kShown; ++i) text += "\n" + QString::fromStdString(leftOut[i]);
  if (leftOut.size() > kShown) text += "\n" + kit::localized("AND_MORE").arg(QString::number(leftOut.size() - kShown));
  return text;
}

QString PhotosViewController::stringForError(const Error& error, const Device* device) {
  // The backup's own conditions have their texts; any other failure shows
  // the cause its record carries, the general text only when it has none.
  // A device that cannot be reached is named once, as the folder screens
  // name it.
  const QString cause = QString::fromStdString(error.message).trimmed();
  const auto unreachable = [](const QString& why) {
    const QString text = kit::localized("ERROR_DEVICE_IS_NOT_CONNECTED");
    return why.isEmpty() ? text : text + "\n" + why;
  };
  switch (error.type) {
    case 0:
      return QString();
    case 1:
      // A transport failure names the device, not its address:
      // "read from 127.0.0.2:445: no whole reply within 15 s" becomes
      // "Home NAS: no whole reply within 15 s".
      if (device && !cause.isEmpty()) {
        static const QRegularExpression address(
            QStringLiteral("^(?:[A-Za-z ]+ (?:from|to|with) )?(?:\\[[0-9A-Fa-f:.]+\\]|[0-9A-Za-z.-]+):[0-9]+: "));
        if (const QRegularExpressionMatch match = address.match(cause); match.hasMatch()) {
          const QString name = kit::shownName(device->name());
          if (const QString problem = deviceLostText(*device); !problem.isEmpty()) return unreachable(problem);
          return unreachable(name + ": " + cause.mid(match.capturedLength()));
        }
      }
      // A failure that cut the device off: its name and why, as the core
      // recorded it ("Home NAS is not reachable: connection refused").
      if (device) {
        // The core records the cause before the device is shown as
        // disconnected: read it whatever the state says yet.
        if (const QString problem = deviceLostText(*device); !problem.isEmpty()) return unreachable(problem);
      }
      break;
    case 2:
      switch (error.code) {
        case 0:
          return kit::localized("ERROR_NO_BACKUP_DEVICE");
        // The upload names the device and the folder or the sizes
        // ("Home NAS is full: 5.0 MB free, the photo needs 8.0 MB").
        case 1:
          return cause.isEmpty() ? kit::localized("ERROR_NO_FREE_SPACE") : cause;
        case 2:
          return cause.isEmpty() ? kit::localized("ERROR_NO_BACKUP_FOLDER") : cause;
        case 3:
          return unreachable(device ? namingDevice(QString::fromStdString(device->name()), cause) : cause);
        default:
          break;
      }
      break;
    case 4:
      if (error.code == 507) return kit::localized("ERROR_NO_FREE_SPACE");
      break;
    default:
      break;
  }
  return cause.isEmpty() ? kit::localized("SOME_ERROR_TRY_AGAIN") : cause;
}

bool PhotosViewController::choosingAnotherFolderHelps(const Error& error) {
  return (error.type == 2 && (error.code == 1 || error.code == 2 || error.code == 3)) ||
         (error.type == 3 && static_cast<std::uint32_t>(error.code) == 0xC0000022u) ||
         (error.type == 4 && error.code == 403);
}

void PhotosViewController::retryUpload() {
  m_retryScheduled = false;
  if (boost::shared_ptr<BackupManager> manager = currentBackupManager()) manager->retry();
}

void PhotosViewController::cancelUpload() {
  QWidget* over = tabBarController() ? static_cast<QWidget*>(tabBarController()) : this;
  QPointer<PhotosViewController> self(this);
  kit::showActionSheet(over, QString(),
                       {{kit::localized("CANCEL"), 0}, {kit::localized("STOP_PHOTOS_UPLOAD"), 1}}, 0,
                       [self](int tag) {
                         if (tag != 1 || !self) return;
                         if (AppDelegate* app = AppDelegate::sharedInstance()) app->setBackupUrl(std::nullopt);
                         self->updateControls();
                       });
}

QString PhotosViewController::mainText() const { return m_mainLabel ? m_mainLabel->text() : QString(); }

QString PhotosViewController::detailText() const {
  return m_detailLabel && !m_detailLabel->isHidden() ? m_detailLabel->text() : QString();
}

bool PhotosViewController::progressShown() const { return m_progress && !m_progress->isHidden(); }

double PhotosViewController::progressValue() const { return m_progress ? m_progress->value() / 1000.0 : 0; }

bool PhotosViewController::retryShown() const { return m_retry && !m_retry->isHidden(); }

bool PhotosViewController::enableShown() const { return m_enable && !m_enable->isHidden(); }

bool PhotosViewController::stopShown() const { return m_stop && !m_stop->isHidden(); }

std::size_t PhotosViewController::shownPhotoCount() const {
  std::size_t shown = 0;
  for (const SectionView& view : m_sectionViews) shown += static_cast<std::size_t>(view.cells.size());
  return shown;
}

QStringList PhotosViewController::headerTexts() const {
  QStringList texts;
  if (!m_grid) return texts;
  // The empty grid's text stays in the grid, hidden while there are photos.
  for (QLabel* label : m_grid->findChildren<QLabel*>("HeaderView"))
    if (label->isVisibleTo(m_grid)) texts << label->text();
  return texts;
}

// ---- the uploader's session entry points ----

Error PhotosViewController::sessionCompletionError(int status, const std::string& errorText) {
  std::string message = errorText;
  if (message.empty() && status != 200) message = httpStatusMessage(status);
  if (!message.empty()) return Error(4, status, message);
  return Error(0, 0, "");
}

void PhotosViewController::sessionDidSendBodyData(std::int64_t sent, std::int64_t expected) {
  if (m_uploader && expected > 0) m_uploader->taskProgress(static_cast<float>(sent) / static_cast<float>(expected));
}

void PhotosViewController::sessionTaskDidComplete(int status, const std::string& errorText) {
  const Error error = sessionCompletionError(status, errorText);
  if (m_uploader) m_uploader->taskCompleted(error);
  HALVIO_LOG("-------------------------------");
}

void PhotosViewController::sessionDidBecomeInvalid(const std::string& reason) {
  HALVIO_LOG("sessionDidBecomeInvalid: " << halvio::quotedForLog(reason));
  if (m_uploader) m_uploader->sessionInvalid(reason);
}

void PhotosViewController::sessionDidFinishEvents() {
  HALVIO_LOG("sessionDidFinishEvents");
  if (m_uploader) m_uploader->backgroundEventsFinished();
}

}  // namespace halvio::app
