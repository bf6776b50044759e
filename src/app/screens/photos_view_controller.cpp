#include "app/screens/photos_view_controller.h"

#include <unistd.h>

#include <QDateTime>
#include <QGridLayout>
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
#include <mutex>
#include <utility>
#include <optional>

#include "app/kit/alerts.h"
#include "app/kit/background_pool.h"
#include "app/kit/file_types.h"
#include "app/kit/main_queue.h"
#include "app/kit/navigation_controller.h"
#include "app/kit/shown_name.h"
#include "app/kit/strings.h"
#include "app/kit/tab_bar_controller.h"
#include "app/kit/text_fit.h"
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

// A progress bar repaints itself at once when its value changes, and a
// repaint of the window goes through every cell of the grid: the new value
// is painted with the window's next paint instead.
void setProgressLater(QProgressBar& bar, int value) {
  if (bar.value() == value) return;
  bar.setUpdatesEnabled(false);
  bar.setValue(value);
  bar.setUpdatesEnabled(true);  // and asks for a paint
}

// The Model's backup manager while there is a Model (the application's end
// releases it; the screens never make it again).
boost::shared_ptr<BackupManager> currentBackupManager() {
  boost::shared_ptr<Model> model = Model::existing();
  return model ? BackupManager::of(*model) : nullptr;
}

}  // namespace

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
  // The photo whose upload started since the last refresh (under changes).
  AssetPtr started;
  bool startedNew = false;
  // What changed in the uploaded map since the grid last followed it: the
  // photos that joined it one by one, or (resync) anything else, for which
  // the grid takes the whole map again.
  std::mutex changes;
  std::vector<AssetPtr> added;
  bool resync = true;
  bool announced = false;  // the manager's threads only: an assetUploaded came first
};

PhotosViewController::PhotosViewController(std::shared_ptr<halvio::PhotoLibrary> library, QWidget* parent)
    : kit::Screen(parent), m_library(std::move(library)), m_relay(std::make_shared<Relay>()) {
  m_relay->screen = this;
  setObjectName("photos");
  m_refreshTimer = new QTimer(this);
  m_refreshTimer->setSingleShot(true);
  connect(m_refreshTimer, &QTimer::timeout, this, &PhotosViewController::onRefresh);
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
  // Status lines that may name the device and the folder: they wrap.
  m_mainLabel = new kit::WrappingLabel(status);
  m_mainLabel->setObjectName("mainLabel");
  QFont bold = m_mainLabel->font();
  bold.setBold(true);
  m_mainLabel->setFont(bold);
  m_detailLabel = new kit::WrappingLabel(status);
  m_detailLabel->setObjectName("detailLabel");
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
    // "Turn on photo backup" turns it on: the settings open with their
    // switch ticked and the chooser of the folder on top. "Choose another
    // folder" opens the settings, where the folder is shown.
    const boost::shared_ptr<BackupManager> manager = currentBackupManager();
    const bool off = manager && manager->backupUrl().empty();
    if (navigationController()) navigationController()->push(makeBackupSettingsScreen(off));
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
  std::shared_ptr<halvio::PhotoLibrary> library = m_library;
  m_photoGrid = new PhotoGrid([library](const AssetPtr& photo) {
    return readPhotoThumbnail(*library, photo, kThumbnailSize);
  });
  scroll->setWidget(m_photoGrid);
  m_photoGrid->setViewport(scroll->viewport());
  m_photoGrid->setThumbnailListener([this](const QString& name, const QImage& image) {
    if (QString::fromStdString(m_curPhoto) != name) return;
    m_curImage = image;
    updateControls();
  });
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
      if (now && now->screen) now->screen->refreshSoon();
    });
  };
  // A photo that joined the uploaded map is added to the grid alone; any
  // other change of the map has the grid take it whole.
  m_connections.emplace_back(manager->assetUploaded.connect([relay](BackupManager&, AssetPtr photo) {
    std::shared_ptr<Relay> alive = relay.lock();
    if (!alive) return;
    std::lock_guard<std::mutex> lock(alive->changes);
    alive->announced = true;
    if (!alive->resync) alive->added.push_back(std::move(photo));
  }));
  m_connections.emplace_back(manager->assetsChanged.connect(
      [relay, refresh](BackupManager&, const AssetsMap&, unsigned long) {
        std::shared_ptr<Relay> alive = relay.lock();
        if (!alive) return;
        {
          std::lock_guard<std::mutex> lock(alive->changes);
          if (!std::exchange(alive->announced, false)) {
            alive->resync = true;
            alive->added.clear();
          }
        }
        alive->assetsChanged = true;
        refresh();
      }));
  m_connections.emplace_back(manager->uploadStarted.connect([relay, refresh](BackupManager&, AssetPtr photo) {
    if (std::shared_ptr<Relay> alive = relay.lock()) {
      std::lock_guard<std::mutex> lock(alive->changes);
      alive->progress = 0;
      alive->started = std::move(photo);
      alive->startedNew = true;
    }
    refresh();
  }));
  m_connections.emplace_back(
      manager->uploadProgress.connect([relay, refresh](BackupManager&, AssetPtr, float fraction) {
        if (std::shared_ptr<Relay> alive = relay.lock()) alive->progress = fraction;
        refresh();
      }));
  m_connections.emplace_back(manager->uploadFinished.connect([refresh](BackupManager&, AssetPtr, bool) { refresh(); }));
  // Each photo enters Uploading anew: that is told with the progress, a few
  // times a second; every other state at once.
  m_connections.emplace_back(
      manager->stateChanged.connect([onMain, refresh](BackupManager&, BackupManager::State::Value v) {
        if (v == BackupManager::State::Uploading) {
          refresh();
          return;
        }
        onMain([v](PhotosViewController& screen) { screen.onStateChanged(v); });
      }));
}

void PhotosViewController::refreshSoon() {
  // The backup's signals come every few milliseconds in a run of small
  // photos; the window follows them at most every kRefreshIntervalMs (the
  // last one always shown), so that drawing the tab never costs more than
  // the backup itself.
  if (m_refreshTimer->isActive()) return;
  const qint64 since = m_sinceRefresh.isValid() ? m_sinceRefresh.elapsed() : kRefreshIntervalMs;
  if (since >= kRefreshIntervalMs) {
    onRefresh();
    return;
  }
  m_refreshTimer->start(static_cast<int>(kRefreshIntervalMs - since));
}

void PhotosViewController::onRefresh() {
  m_sinceRefresh.start();
  // Signals from now on ask for the next refresh.
  m_relay->refreshQueued = false;
  AssetPtr started;
  {
    std::lock_guard<std::mutex> lock(m_relay->changes);
    if (std::exchange(m_relay->startedNew, false)) started = m_relay->started;
  }
  if (started) takeUploadStarted(started);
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

void PhotosViewController::viewWillAppear() {
  m_onScreen = true;
  // What came while the tab was not shown: the grid, the controls and the
  // picture of the photo going up now.
  if (!m_curPhoto.empty() && m_curImage.isNull() && m_photoGrid) {
    if (boost::shared_ptr<BackupManager> manager = currentBackupManager())
      if (AssetPtr photo = manager->libraryPhoto(m_curPhoto)) m_photoGrid->requestThumbnail(photo);
  }
  updateUIStateAndPhotos(true);
}

void PhotosViewController::viewDidDisappear() { m_onScreen = false; }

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
  // A tab not shown keeps only its badge current: its grid and controls are
  // brought up to date when it is shown again (viewWillAppear).
  if (sections && m_onScreen) updateSections();
  updateControls();
}

void PhotosViewController::takeUploadStarted(const AssetPtr& photo) {
  m_photoUploadProgress = 0;
  m_curPhoto = photo ? photo->name() : std::string();
  m_curImage = m_photoGrid ? m_photoGrid->thumbnail(QString::fromStdString(m_curPhoto)) : QImage();
  // The photo's picture is read only for a tab that shows it.
  if (photo && m_curImage.isNull() && m_photoGrid && m_onScreen) m_photoGrid->requestThumbnail(photo);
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
  if (!m_photoGrid) return;
  const QDate today = QDate::currentDate();
  const boost::shared_ptr<BackupManager> manager = currentBackupManager();
  bool resync = false;
  std::vector<AssetPtr> added;
  {
    std::lock_guard<std::mutex> lock(m_relay->changes);
    resync = std::exchange(m_relay->resync, false);
    added.swap(m_relay->added);
  }
  // The whole map only when it changed otherwise than by a photo backed up
  // (a scan); the photos backed up since the last turn are added alone,
  // whatever the number shown. A photo also in the map taken is shown once.
  if (resync && manager) m_photoGrid->setPhotos(manager->uploadedAssets(), today);
  m_photoGrid->setToday(today);
  for (const AssetPtr& photo : added) m_photoGrid->addPhoto(photo, today);
  if (m_photoGrid->photoCount() == 0) {
    // Nothing to show because the photo folder cannot be listed is not
    // "nothing backed up": the folder and the cause are named.
    const QString problem = manager ? QString::fromStdString(manager->libraryProblem()) : QString();
    m_photoGrid->setEmptyText(problem.isEmpty() ? kit::localized("NO_PHOTOS")
                                                : kit::localized("NO_PHOTOS_TO_SHOW").arg(problem));
  }
  updateBadge();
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
  return leftText(manager ? photosLeft(*manager) : 0);
}

std::size_t PhotosViewController::photosLeft(const BackupManager& manager) {
  // The photos held back until they have settled are not backed up either.
  return manager.toUploadCount() + manager.waitingCount();
}

QString PhotosViewController::leftText(std::size_t toUpload) {
  if (toUpload == 1) return kit::localized("CAMERA_UPLOAD_ONE_LEFT");
  return kit::localized("CAMERA_UPLOAD_LEFT_FORMAT").replace(QStringLiteral("%d"), QString::number(toUpload));
}

void PhotosViewController::updateControls() {
  if (!isViewLoaded()) return;
  boost::shared_ptr<Model> model = Model::existing();
  if (!model) return;  // the application is ending
  boost::shared_ptr<BackupManager> manager = BackupManager::of(*model);
  // Why the photo library could not be listed ("~/Pictures: No such file or
  // directory"); empty when it could.
  // A tab not shown: its badge only, with no look at the file system (the
  // photo folder's access) and nothing drawn.
  if (!m_onScreen) {
    updateBadge();
    return;
  }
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
    if (choosingAnotherFolderHelps(failure, !libraryProblem.isEmpty())) {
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
      // A try that has just connected passes through here before its first
      // upload: what is left is said, never that all is backed up.
      m_detailLabel->setText(completedText(manager->leftOut(), photosLeft(*manager)));
      m_mainImage->setPixmap(picture);
      setSpinning(false);
      break;
    case BackupManager::State::Error: {
      // Read apart from the state: a try that started since leaves no error,
      // and its own announcement draws the tab again.
      const Error error = manager->lastError();
      if (error.type == 0) break;
      show(false, true, true, false, false);
      m_enable->setText(kit::localized("ENABLE_BACKUP"));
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
      if (choosingAnotherFolderHelps(error, !libraryProblem.isEmpty())) {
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
  const std::size_t left = photosLeft(*manager);
  tabs->setBadge(index, left != 0 && !manager->backupUrl().empty() ? QString::number(left) : QString());
}

QString PhotosViewController::completedText(const std::vector<std::string>& leftOut, std::size_t toUpload) {
  if (toUpload != 0) return leftText(toUpload);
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
  return cause.isEmpty() ? kit::localized("SOME_ERROR_TRY_AGAIN") : withGuestSessionReason(cause, device);
}

bool PhotosViewController::choosingAnotherFolderHelps(const Error& error, bool libraryProblem) {
  // Every cause of the device or its folder: one out of reach (in whatever
  // words its connect or its link gave), a folder that is gone, a full disk,
  // a refusal; not the photo library's.
  if (libraryProblem) return false;
  switch (error.type) {
    case 1:  // the link to the device
    case 2:  // the device, its folder or its room
    case 3:  // what the device answered
      return true;
    case 4:
      return error.code == 403;
    default:
      return false;
  }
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

QString PhotosViewController::mainText() const { return m_mainLabel ? m_mainLabel->wholeText() : QString(); }

QString PhotosViewController::detailText() const {
  return m_detailLabel && !m_detailLabel->isHidden() ? m_detailLabel->wholeText() : QString();
}

bool PhotosViewController::progressShown() const { return m_progress && !m_progress->isHidden(); }

double PhotosViewController::progressValue() const { return m_progress ? m_progress->value() / 1000.0 : 0; }

bool PhotosViewController::retryShown() const { return m_retry && !m_retry->isHidden(); }

bool PhotosViewController::enableShown() const { return m_enable && !m_enable->isHidden(); }

bool PhotosViewController::stopShown() const { return m_stop && !m_stop->isHidden(); }

std::size_t PhotosViewController::shownPhotoCount() const { return m_photoGrid ? m_photoGrid->photoCount() : 0; }

const std::vector<AssetSection>& PhotosViewController::sections() const {
  static const std::vector<AssetSection> none;
  return m_photoGrid ? m_photoGrid->sections() : none;
}

QStringList PhotosViewController::headerTexts() const {
  return m_photoGrid ? m_photoGrid->headerTexts() : QStringList();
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
