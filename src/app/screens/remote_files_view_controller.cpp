// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "app/screens/remote_files_view_controller.h"

#include <QAction>
#include <QDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "app/kit/shown_name.h"
#include "app/kit/alerts.h"
#include "app/kit/background_pool.h"
#include "app/kit/file_types.h"
#include "app/kit/folder_changes.h"
#include "app/kit/main_queue.h"
#include "app/kit/navigation_controller.h"
#include "app/kit/shown_name.h"
#include "app/kit/strings.h"
#include "app/screens/file_cell_delegate.h"
#include "app/screens/device_problem.h"
#include "app/screens/file_cell_texts.h"
#include "app/screens/file_kinds.h"
#include "app/screens/folder_rows.h"
#include "app/screens/thumbnail_loader.h"
#include "app/shell/app_delegate.h"
#include "app/shell/remote_files_delegate.h"
#include "media/streaming/streaming_server.h"
#include "model/device.h"
#include "model/file.h"
#include "model/share.h"
#include "model/transfer_manager.h"
#include "platform/log.h"
#include "smb/smb_error.h"

namespace halvio::app {
namespace {

// Whether the folder was listed at least once (its last listing is a real time).
bool listedOnce(const File& folder) {
  const boost::posix_time::ptime t = folder.accessTime();
  return !t.is_special();
}

}  // namespace

RemoteFilesViewController::RemoteFilesViewController(boost::shared_ptr<File> folder, ChooseFolderDelegate* chooser,
                                                     QWidget* parent)
    : TableWithStatusViewController(parent),
      m_file(std::move(folder)),
      m_device(m_file->device()),
      m_chooser(chooser),
      m_sortItem(new QAction(kit::localized("FOLDER_SETTINGS"), this)),
      m_createFolderItem(new QAction(kit::localized("CREATE_FOLDER"), this)) {
  setObjectName("remoteFilesScreen");
  // A share's root shows the share's name, every other folder its own: the
  // title is what the parent looks for in its next listing.
  const std::string share = m_file->shareName();
  setTitle(kit::nameText(share.empty() ? m_file->name() : share));
  tableView()->setItemDelegate(new FileCellDelegate(tableView()));
  tableView()->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(tableView(), &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    const QModelIndex index = tableView()->indexAt(at);
    if (index.isValid()) showFileMenu(index.row());
  });
  tableView()->viewport()->installEventFilter(this);
  connect(this, &TableWithStatusViewController::rowSelected, this, &RemoteFilesViewController::selectRow);
  connect(m_sortItem, &QAction::triggered, this, &RemoteFilesViewController::showSortMenu);
  connect(m_createFolderItem, &QAction::triggered, this, &RemoteFilesViewController::createFolder);
  if (!m_chooser) setRightItem(m_sortItem);
  // Every row has one height: the view lays out 10,000 rows without asking
  // each for its size.
  tableView()->setUniformItemSizes(true);
  m_pictures.setMaxCost(24 * 1024);
  tableModel()->setIconProvider([this](const kit::TableRow& row) { return rowIcon(row); });
  QPointer<RemoteFilesViewController> guard(this);
  // On the thumbnail thread: the guard was made here and is only copied there.
  m_thumbnails = std::make_shared<ThumbnailLoader>(
      m_device, [guard](const std::string& url, const std::string& path, const QImage& picture) {
        kit::postToMain(guard, std::function<void()>([guard, url, path, picture] {
                          guard->thumbnailArrived(url, path, picture);
                        }));
      });
  subscribeDevice();
  // A file the application put into this folder: the folder is listed again.
  connect(&kit::FolderChanges::instance(), &kit::FolderChanges::changed, this, [this](const QString& url) {
    if (m_file && kit::FolderChanges::sameFolder(url, QString::fromStdString(m_file->url())))
      requestChildrenOnline(true);
  });
}

RemoteFilesViewController::~RemoteFilesViewController() {
  m_cnDeviceState.disconnect();
  m_cnMediaChecked.disconnect();
  m_cnDownloadStarted.disconnect();
  m_cnDownloadFinish.disconnect();
  m_cnDownloadProgress.disconnect();
}

void RemoteFilesViewController::setFile(boost::shared_ptr<File> folder) {
  if (!folder) return;
  m_file = std::move(folder);
  if (boost::shared_ptr<Device> device = m_file->device()) {
    if (device != m_device) {
      m_device = device;
      m_thumbnails->setDevice(m_device);
      subscribeDevice();
    }
  }
  connectAfterAFailure();
  requestChildrenOnline(false);
}

void RemoteFilesViewController::connectAfterAFailure() {
  // Opening a folder is asking for it: a device whose last connect failed
  // (or that was lost) is connected again, as a refresh does, and the live
  // listing follows; the stored rows come meanwhile. A connect under way
  // (the shares screen's) is joined, never doubled; a device disconnected
  // without a failure is left to the screen that connects it.
  if (m_device && m_device->state() == Device::Disconnected && !m_device->connectError().empty()) {
    m_awaitingConnection = true;
    m_device->connect(false);
  }
}

void RemoteFilesViewController::subscribeDevice() {
  m_cnDeviceState.disconnect();
  m_cnMediaChecked.disconnect();
  if (!m_device) return;
  QPointer<RemoteFilesViewController> guard(this);
  // The listing does not wait for the media server's check: a listing made
  // while it ran is made again once it found the server, for its items.
  m_cnMediaChecked = m_device->mediaServerChecked.connect([guard](Device& device) {
    if (!device.hasMediaServer()) return;
    kit::postToMain(guard, [guard] {
      if (guard->m_listedBeforeMediaCheck && !guard->m_refreshing) guard->requestChildrenOnline(true);
    });
  });
  m_deviceState = m_device->state();
  m_cnDeviceState = m_device->stateChanged.connect([guard](Device& device) {
    // The state the device entered, in the order the device went through
    // them (the device may have moved on by the time this runs).
    const int entered = device.state();
    kit::postToMain(guard, [guard, entered] {
      // Usable again after a sign-in (the sign-out left the screen open):
      // the listing is live no more, and the device's next connection (the
      // shares screen below connects it, as when it was opened) lists the
      // folder again.
      if (std::exchange(guard->m_deviceState, entered) == Device::SignedOut && entered == Device::Disconnected)
        guard->m_awaitingConnection = true;
      guard->refreshStatus();
      guard->reloadRows();  // names turn black or grey
      // A failure shown meanwhile gets its cause once the device has one.
      if (guard->m_alert && guard->m_device) {
        const QString problem = deviceProblemText(*guard->m_device);
        if (!problem.isEmpty())
          kit::setAlertMessage(guard->m_alert, problem);
      }
      if (guard->m_awaitingConnection && guard->m_device && guard->m_device->isConnected()) {
        guard->m_awaitingConnection = false;
        guard->requestChildrenOnline(true);
      }
    });
  });
}

void RemoteFilesViewController::subscribeDownloads() {
  // Every download's start and end redraws this screen's row of its URL
  // (no mark while it runs, the mark once it is whole).
  TransferManager& transfers = TransferManager::instance();
  QPointer<RemoteFilesViewController> guard(this);
  m_cnDownloadStarted = transfers.downloadStarted.connect([guard](const std::string& url) {
    kit::postToMain(guard, [guard, url] { guard->reloadRowOf(url); });
  });
  m_cnDownloadFinish = transfers.downloadFinished.connect([guard](const std::string& url, std::exception*) {
    kit::postToMain(guard, [guard, url] { guard->reloadRowOf(url); });
  });
  // Emptying the cache takes the mark of every row that has one.
  if (AppDelegate* app = AppDelegate::sharedInstance())
    connect(app, &AppDelegate::cacheCleared, this, &RemoteFilesViewController::reloadCachedRows);
}

void RemoteFilesViewController::reloadCachedRows() {
  std::vector<std::string> marked;
  for (const auto& [url, row] : m_rowOfUrl)
    if (const kit::TableRow* shown = tableModel()->row(row))
      if (shown->tag.toMap().value(row_tag::kCached).toBool()) marked.push_back(url);
  for (const std::string& url : marked) reloadRowOf(url);
}

void RemoteFilesViewController::viewDidLoad() {
  TableWithStatusViewController::viewDidLoad();
  QPointer<RemoteFilesViewController> guard(this);
  statusView()->setTarget([guard] {
    if (guard) guard->refresh();
  });
  subscribeDownloads();
  if (m_chooser) buildChooserToolbar();
}

void RemoteFilesViewController::viewWillAppear() {
  TableWithStatusViewController::viewWillAppear();
  if (m_childCtrl) m_childCtrl = nullptr;  // back from a subfolder
  if (m_updateOnAppear) {
    m_updateOnAppear = false;
    connectAfterAFailure();
    requestChildrenOnline(false);
  } else {
    sortFiles();  // the order may have been changed meanwhile
  }
  // Back from the player: nothing streams any more.
  try {
    StreamingServer::instance().stop();
  } catch (const std::exception& e) {
    HALVIO_LOG("streaming server: " << halvio::quotedForLog(halvio::redact(e.what())));
  }
  m_visible = true;
  refreshStatus();
}

void RemoteFilesViewController::viewDidDisappear() { m_visible = false; }

void RemoteFilesViewController::requestChildrenOnline(bool online) {
  if (!m_file) return;
  if (online && !(m_device && m_device->isConnected())) {
    // The live listing follows once the device reports itself connected.
    m_awaitingConnection = true;
    if (m_device) m_device->connect(false);
    return;
  }
  if (online) {
    m_awaitingConnection = false;
    m_listedBeforeMediaCheck = m_device && m_device->mediaServer() == Device::MediaServer::Checking;
  }
  setWaitStatus(kit::localized("REFRESHING_"), m_shownFailure);
  m_refreshing = true;
  if (m_files.empty() && !m_buildRunning) reloadRows();  // the empty-folder row goes away
  QPointer<RemoteFilesViewController> guard(this);
  m_file->requestChildren(
      online,
      [guard](bool listedOnline, FileSet& set, std::exception* error) {
        std::vector<boost::shared_ptr<File>> files(set.begin(), set.end());
        QString text;
        if (error) {
          text = QString::fromStdString(error->what());
          if (text.isEmpty()) text = QStringLiteral("the listing failed");
        }
        kit::postToMain(guard, [guard, listedOnline, files, text] {
          guard->onFilesReceived(listedOnline, files, text);
        });
      },
      [guard](const com_tobrant::SMBError& error) {
        const QString text = QString::fromStdString(error.what());
        const std::int64_t code = error.code();
        kit::postToMain(guard, [guard, text, code] {
          guard->onListingError(text);
          // The shares screen that opened this share's root, while it is there.
          RemoteFilesViewControllerDelegate* delegate = remoteFilesDelegate(guard);
          if (!delegate || !guard->m_device) return;
          LockedShare share = guard->m_device->lockShare(guard->m_file->shareName());
          delegate->smbErrorCode(code, share.second);
        });
      },
      // The rows come without waiting for the media server; its items (the
      // thumbnails) once it answers.
      [guard](FileSet&) { kit::postToMain(guard, [guard] { guard->mediaItemsArrived(); }); });
}

void RemoteFilesViewController::mediaItemsArrived() {
  if (!navigationController()) return;
  ++m_pairedListings;
  // The files shown are the ones paired (a newer listing's are paired by
  // their own): their rows are built again, with the items' thumbnails.
  reloadRows();
  if (m_childCtrl) m_childCtrl->updateDLNA();
}

void RemoteFilesViewController::onFilesReceived(bool online, std::vector<boost::shared_ptr<File>> files,
                                               const QString& error) {
  // A screen that has left the navigation stack takes no listing.
  if (!navigationController()) return;
  m_isSmbError = false;
  if (!error.isNull()) {
    m_refreshing = false;
    showError(error, false);
    return;
  }
  if (m_chooser) {
    files.erase(std::remove_if(files.begin(), files.end(), [](const auto& f) { return !f->isFolder(); }),
                files.end());
  }
  setFilesInt(std::move(files), online);
  if (!online && m_device) {
    // Every offline listing is followed by a live one: now when the device is
    // there, else once it is connected (the screen below may be connecting it).
    if (m_device->isConnected())
      requestChildrenOnline(true);
    else
      m_awaitingConnection = true;
  } else if (online && m_listedBeforeMediaCheck && m_device && m_device->hasMediaServer()) {
    // The check found the server while this listing ran: again, with its items.
    requestChildrenOnline(true);
  }
  refreshStatus();
}

void RemoteFilesViewController::onListingError(const QString& message) {
  if (!navigationController()) return;
  m_isSmbError = true;
  m_refreshing = false;
  showError(message, true);
  if (m_files.empty() && !m_buildRunning) reloadRows();  // the empty-folder row, once listed
}

void RemoteFilesViewController::setFilesInt(std::vector<boost::shared_ptr<File>> files, bool online) {
  m_refreshing = false;
  // The rows follow once built; applying them completes the listing.
  m_nextFiles = std::move(files);
  m_listingPending = true;
  m_listingOnline = online;
  reloadRows(true);
}

void RemoteFilesViewController::sortFiles() {
  // Built again only when the order changed.
  const AppDelegate* app = AppDelegate::sharedInstance();
  const bool byDate = app && app->sortFilesByDate();
  if (!m_buildRunning && m_sortedByDate == byDate) return;
  reloadRows(true);
}

void RemoteFilesViewController::refreshStatus() {
  QString key;
  bool progress = false;
  bool stays = false;
  const int state = m_device ? m_device->state() : -1;
  if (state == Device::Connecting || (state == Device::Connected && m_refreshing)) {
    // The indicator turns while the connect or the listing runs, and the
    // cause of the last failure (the listing's, else the device's) stays
    // readable under it.
    const QString lastCause =
        !m_shownFailure.isEmpty() || !m_device ? m_shownFailure : deviceProblemText(*m_device);
    setWaitStatus(kit::localized(state == Device::Connecting ? "CONNECTING_" : "REFRESHING_"), lastCause);
    if (m_chooser) setRightItem(m_device && m_device->isConnected() ? m_createFolderItem : nullptr);
    return;
  }
  if (state == Device::Connected) {
    if (m_listingFailed && !m_errorStatus.isEmpty()) {
      key = m_errorStatus;
      stays = true;
    } else {
      switch (m_device->connectionType()) {
        case Device::Relay:
          key = kit::localized("CONNECTED_RELAY");
          break;
        case Device::Vpn:
          key = kit::localized("CONNECTED_VPN");
          break;
        case Device::Lan:
          key = kit::localized("CONNECTED_LAN");
          break;
        default:
          break;
      }
    }
  } else if (state == Device::Disconnected || state == Device::SignedOut) {
    // The device's name and why it is not connected, when the core knows;
    // it stays for as long as the rows are grey.
    key = m_device ? deviceProblemText(*m_device) : QString();
    if (key.isEmpty() && state == Device::Disconnected) key = kit::localized("DISCONNECTED");
    stays = !key.isEmpty();
  }
  setStatusText(key, progress, stays);
  // A failure shown stays the last cause until a status that is none.
  if (stays) m_shownFailure = key;
  else m_shownFailure.clear();
  if (m_chooser) setRightItem(m_device && m_device->isConnected() ? m_createFolderItem : nullptr);
}

void RemoteFilesViewController::updateConnectionState() {
  requestChildrenOnline(true);
  if (m_childCtrl) m_childCtrl->updateConnectionState();
}

void RemoteFilesViewController::updateDLNA() {
  reloadRows();
  if (m_childCtrl) m_childCtrl->updateDLNA();
}

void RemoteFilesViewController::refresh() {
  // A device that is not connected is connected first, as opening its
  // shares does, and the live listing follows.
  requestChildrenOnline(true);
  refreshStatus();
}

void RemoteFilesViewController::reloadRows(bool sort) {
  // A build still running, or a listing about to be built, knows the files
  // of the next rows; otherwise they are the rows shown.
  if (!m_buildRunning && !m_listingPending) m_nextFiles = m_files;
  m_sortPending = m_sortPending || sort;
  const AppDelegate* app = AppDelegate::sharedInstance();
  const bool byDate = app && app->sortFilesByDate();
  if (m_sortPending) m_sortedByDate = byDate;
  if (m_nextFiles.empty()) {
    // Nothing to build: at most the empty-folder row, at once.
    FolderRows none;
    applyBuiltRows(++m_rowsGeneration, std::move(none));
    return;
  }
  const std::uint64_t generation = ++m_rowsGeneration;
  m_buildRunning = true;
  m_changedSinceBuild.clear();
  m_arrivedSinceBuild.clear();
  const bool grey = rowsGrey();
  QPointer<RemoteFilesViewController> guard(this);
  kit::runInBackground([guard, generation, files = m_nextFiles, sort = m_sortPending, byDate, grey,
                        thumbnails = m_thumbnails]() mutable {
    auto built = std::make_shared<FolderRows>(buildFolderRows(std::move(files), sort, byDate, grey, *thumbnails));
    kit::postToMain(guard, std::function<void()>([guard, generation, built] {
                      guard->applyBuiltRows(generation, std::move(*built));
                    }));
  });
}

void RemoteFilesViewController::applyBuiltRows(std::uint64_t generation, FolderRows built) {
  // A newer build replaces this one.
  if (generation != m_rowsGeneration) return;
  m_buildRunning = false;
  m_sortPending = false;
  // The current row's file, looked for in the new rows: a new order or a
  // new listing moves it, and the highlight (and Return) go with it.
  const int shownRow = tableView()->currentIndex().row();
  std::string currentUrl;
  if (shownRow >= 0 && shownRow < static_cast<int>(m_files.size()))
    currentUrl = m_files[static_cast<std::size_t>(shownRow)]->url();
  m_files = std::move(built.files);
  m_nextFiles.clear();
  m_rowOfUrl = std::move(built.rowOfUrl);
  m_rowOfThumbnail = std::move(built.rowOfThumbnail);
  const bool listing = m_listingPending, online = m_listingOnline;
  m_listingPending = m_listingOnline = false;
  if (listing) m_hasListing = true;
  QVector<kit::TableRow> rows = std::move(built.rows);
  if (m_files.empty() && !m_refreshing && !m_chooser && m_hasListing && m_file && listedOnce(*m_file)) {
    kit::TableRow empty;
    empty.text = kit::localized("EMPTY_FOLDER");
    empty.enabled = false;
    empty.tag = QVariantMap{{row_tag::kEmpty, true}};
    rows.append(empty);
  }
  int currentRow = shownRow;
  if (auto it = m_rowOfUrl.find(currentUrl); !currentUrl.empty() && it != m_rowOfUrl.end()) currentRow = it->second;
  applyRows(std::move(rows), currentRow);
  // What changed while the rows were built, on the new rows.
  for (const std::string& url : std::exchange(m_arrivedSinceBuild, {})) {
    auto it = m_rowOfThumbnail.find(url);
    if (it != m_rowOfThumbnail.end()) markThumbnail(it->second, QString());
  }
  for (const std::string& url : std::exchange(m_changedSinceBuild, {})) reloadRowOf(url);
  if (!listing) return;
  if (m_childCtrl) {
    // The subfolder on screen gets its fresh File, or closes when it is gone.
    const std::string name = m_childCtrl->title().toStdString();
    auto it = std::find_if(m_files.begin(), m_files.end(),
                           [&](const auto& f) { return f->isFolder() && f->name() == name; });
    if (it != m_files.end()) {
      m_childCtrl->setFile(*it);
    } else if (kit::NavigationController* nav = navigationController()) {
      nav->popTo(this);
    }
  }
  if (online) {
    ++m_liveListings;
    if (std::exchange(m_listingFailed, false)) {
      // The rows were built grey for the failed listing's sake.
      m_errorStatus.clear();
      reloadRows();
    }
    // Media-server items may have come with the live listing: the screens
    // above draw theirs again (these rows are new already).
    if (m_childCtrl) m_childCtrl->updateDLNA();
  }
  refreshStatus();
}

void RemoteFilesViewController::applyRows(QVector<kit::TableRow> rows, int row) {
  // The current row moves to row (its file's new place), and keeps its
  // selection only when it was selected (the keyboard's current row is not
  // a selection).
  const QModelIndex current = tableView()->currentIndex();
  const bool selected = current.isValid() && tableView()->selectionModel()->isSelected(current);
  const int count = static_cast<int>(rows.size());
  tableModel()->setRows(std::move(rows));
  if (row >= 0 && row < count)
    tableView()->selectionModel()->setCurrentIndex(
        tableModel()->index(row), selected ? QItemSelectionModel::ClearAndSelect : QItemSelectionModel::NoUpdate);
}

void RemoteFilesViewController::reloadRowOf(const std::string& smbUrl) {
  if (m_buildRunning) m_changedSinceBuild.push_back(smbUrl);
  // The row of that URL, if this screen shows it: that row only changes.
  auto it = m_rowOfUrl.find(smbUrl);
  if (it == m_rowOfUrl.end()) return;
  const int row = it->second;
  if (row < 0 || row >= static_cast<int>(m_files.size()) || row >= tableModel()->rowCount()) return;
  const bool grey = rowsGrey();
  tableModel()->setRow(row, buildFolderRow(*m_files[static_cast<std::size_t>(row)], grey, *m_thumbnails));
}

void RemoteFilesViewController::thumbnailArrived(const std::string& url, const std::string& path,
                                                 const QImage& picture) {
  if (!picture.isNull())
    m_pictures.insert(QString::fromStdString(url), new QIcon(QPixmap::fromImage(picture)),
                      std::max<qsizetype>(1, picture.sizeInBytes() / 1024));
  if (m_buildRunning) m_arrivedSinceBuild.push_back(url);
  auto it = m_rowOfThumbnail.find(url);
  if (it != m_rowOfThumbnail.end()) markThumbnail(it->second, QString::fromStdString(path));
}

void RemoteFilesViewController::markThumbnail(int row, const QString& path) {
  const kit::TableRow* current = tableModel()->row(row);
  if (!current) return;
  kit::TableRow changed = *current;
  QVariantMap tag = changed.tag.toMap();
  tag[row_tag::kThumbnail] = true;
  if (!path.isEmpty()) tag[row_tag::kThumbnailPath] = path;
  changed.tag = tag;
  tableModel()->setRow(row, std::move(changed));
}

QIcon RemoteFilesViewController::rowIcon(const kit::TableRow& row) {
  const QVariantMap tag = row.tag.toMap();
  if (tag.value(row_tag::kEmpty).toBool()) return QIcon();
  if (tag.value(row_tag::kFolder).toBool()) return kit::iconForKind(kit::FileKind::Folder);
  const QString thumb = tag.value(row_tag::kThumbnailUrl).toString();
  if (!thumb.isEmpty() && tag.value(row_tag::kThumbnail).toBool()) {
    if (QIcon* known = m_pictures.object(thumb)) return *known;
    // Drawn for the first time (or again after it left the cache): the small
    // thumbnail file is read now, for the few rows on screen.
    const QString path = tag.value(row_tag::kThumbnailPath).toString();
    const QImage picture = path.isEmpty() ? QImage() : ThumbnailLoader::decodePicture(path.toStdString());
    if (!picture.isNull()) {
      auto* icon = new QIcon(QPixmap::fromImage(picture));
      const QIcon result = *icon;
      m_pictures.insert(thumb, icon, std::max<qsizetype>(1, picture.sizeInBytes() / 1024));
      return result;
    }
  }
  return kit::iconForName(row.text);
}

bool RemoteFilesViewController::rowsGrey() const {
  return m_listingFailed || !(m_device && m_device->isConnected());
}

int RemoteFilesViewController::thumbnailsFetched() const { return m_thumbnails->fetched(); }

int RemoteFilesViewController::rowCount() const { return tableModel()->rowCount(); }

RemoteFilesViewController::RowView RemoteFilesViewController::rowView(int row) const {
  RowView view;
  const kit::TableRow* r = tableModel()->row(row);
  if (!r) return view;
  const QVariantMap tag = r->tag.toMap();
  view.emptyFolderRow = tag.value(row_tag::kEmpty).toBool();
  view.folder = tag.value(row_tag::kFolder).toBool();
  view.name = r->text;
  view.size = tag.value(row_tag::kSize).toString();
  view.date = tag.value(row_tag::kDate).toString();
  view.cached = tag.value(row_tag::kCached).toBool();
  view.grey = tag.value(row_tag::kGrey).toBool();
  view.thumbnailUrl = tag.value(row_tag::kThumbnailUrl).toString();
  view.showsThumbnail = tag.value(row_tag::kThumbnail).toBool();
  return view;
}

QString RemoteFilesViewController::statusText() { return statusView()->statusText(); }

void RemoteFilesViewController::showError(const QString& text, bool smbError) {
  // The SMB client's own words; for any other failure, the device's name and
  // cause when the core recorded one, else the listing's own cause naming
  // the device ("Away NAS: the folder could not be listed: connect:
  // Connection refused"), the general text only when there is none.
  QString message = kit::shownName(text);
  if (!smbError) {
    message = m_device ? deviceProblemText(*m_device) : QString();
    if (message.isEmpty() && !text.trimmed().isEmpty())
      message = namingDevice(m_device ? QString::fromStdString(m_device->name()) : QString(),
                             QStringLiteral("the folder could not be listed: ") + text.trimmed());
    if (message.isEmpty()) message = kit::localized("SOME_ERROR_TRY_AGAIN");
  }
  // The listing shown stays, grey, with the cause above it until a live
  // listing comes.
  m_listingFailed = true;
  m_errorStatus = message;
  m_shownFailure = message;
  setStatusText(message, false, true);
  reloadRows();
  if (!m_visible) return;
  if (m_alert) {
    kit::setAlertMessage(m_alert, message);
    return;
  }
  QPointer<RemoteFilesViewController> guard(this);
  m_alert = kit::showAlert(this, kit::localized("ERROR"), message, {{kit::localized("OK"), 0}}, 0, [guard](int) {
    if (guard) guard->m_alert = nullptr;
  });
}

}  // namespace halvio::app
