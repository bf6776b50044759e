// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "app/screens/shares_view_controller.h"

#include <QAction>
#include <QLabel>
#include <atomic>
#include <utility>

#include "app/kit/alerts.h"
#include "app/kit/text_fit.h"
#include "app/kit/file_types.h"
#include "app/kit/main_queue.h"
#include "app/kit/navigation_controller.h"
#include "app/kit/shown_name.h"
#include "app/kit/strings.h"
#include "app/screens/choose_folder_cancel.h"
#include "app/screens/device_problem.h"
#include "app/screens/list_cells.h"
#include "app/screens/screen_factories.h"
#include "app/screens/share_settings_controller.h"
#include "model/device.h"
#include "model/file.h"
#include "model/model.h"
#include "model/share.h"

namespace halvio::app {

namespace {
std::atomic<int> g_shareListLimitMs{35000};
}  // namespace

void SharesViewController::setShareListLimit(int ms) { g_shareListLimitMs = ms; }

int SharesViewController::shareListLimit() { return g_shareListLimitMs.load(); }

SharesViewController::SharesViewController(boost::shared_ptr<Device> device, ChooseFolderDelegate* chooser,
                                           QWidget* parent)
    : TableWithStatusViewController(parent),
      m_device(std::move(device)),
      m_chooser(chooser),
      m_shareListLimitMs(g_shareListLimitMs.load()) {
  setObjectName("sharesScreen");
  m_shareListTimer.setSingleShot(true);
  m_shareListTimer.setTimerType(Qt::PreciseTimer);  // never before the limit
  QObject::connect(&m_shareListTimer, &QTimer::timeout, this, [this] {
    QString cause = QStringLiteral("no share list within %1 s").arg((m_shareListLimitMs + 999) / 1000);
    if (const QString known = knownCause(); !known.isEmpty()) cause += " (" + known + ")";
    shareListFailed(cause);
  });
  tableView()->setItemDelegate(new TintedCellDelegate(tableView()));
  QObject::connect(this, &TableWithStatusViewController::rowSelected, this, &SharesViewController::openRow);
}

SharesViewController::~SharesViewController() {
  if (m_shareSettingsCtrl) m_shareSettingsCtrl->setDelegate(nullptr);
}

void SharesViewController::viewDidLoad() {
  TableWithStatusViewController::viewDidLoad();
  // A pull (F5, Ctrl+R) lists the shares again, connecting a device that is
  // not connected first, as opening the screen does.
  statusView()->setTarget([this] { openDevice(); });
  setTitle(QString::fromStdString(m_device->name()));
  // Each slot only hops to the GUI thread; a closed screen drops the work.
  QPointer<SharesViewController> guard(this);
  m_deviceState = m_device->state();
  m_cnDeviceState = m_device->stateChanged.connect([guard](Device& device) {
    // The state the device entered, in the order the device went through
    // them (the device may have moved on by the time this runs).
    const int entered = device.state();
    kit::postToMain(guard, [guard, entered] { guard->deviceStateChanged(entered); });
  });
  m_cnSharesRequestStart = m_device->sharesRequested.connect(
      [guard](Device&) { kit::postToMain(guard, [guard] { guard->shareListStarted(); }); });
  m_cnSharesRequestFinish = m_device->sharesReceived.connect([guard](Device&, const boost::ptr_vector<Share>&) {
    kit::postToMain(guard, [guard] { guard->shareListEnded(); });
  });
  m_cnSharesRequestFailed = m_device->sharesFailed.connect([guard](Device& device) {
    const QString cause = QString::fromStdString(device.sharesError());
    kit::postToMain(guard, [guard, cause] { guard->shareListFailed(cause); });
  });
  if (m_chooser) {
    const QString file = QString::fromStdString(m_chooser->fileName());  // the title and toolbar escape it
    m_toolbar = addChooseFolderToolbar(
        this, !m_chooser->forFileSharing() ? kit::localized("CHOOSE_SHARE")
              : file.isEmpty()             ? kit::localized("CHOOSE_SHARE_FOR_TRANSFER")
                                           : kit::localized("CHOOSE_SHARE_FOR_NAMED_FILE").arg(file));
    if (m_chooser->showCancelButton()) {
      auto* cancel = new QAction(kit::localized("CANCEL"), this);
      QObject::connect(cancel, &QAction::triggered, this, &SharesViewController::cancelChooseFolder);
      setLeftItem(cancel);
    }
  }
  m_firstAppear = true;
  updateContent();
}

void SharesViewController::viewWillAppear() {
  // The folder screen opened from here is gone (popped): it no longer ends
  // a choose-folder flow or gets fresh folders from here.
  m_folderCtrl = nullptr;
  updateStatus();
  TableWithStatusViewController::viewWillAppear();
}

void SharesViewController::viewDidAppear() {
  if (m_shareSettingsCtrl) {
    m_shareSettingsCtrl->setDelegate(nullptr);
    m_shareSettingsCtrl = nullptr;
  }
  std::int64_t code;
  QString failed;
  {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    code = m_smbErrorCode;
    failed = m_failedShareName;
    if (code != 0 && code != kAccessDenied && code != kLogonFailure) m_failedShareName.clear();
  }
  if (code == kAccessDenied || code == kLogonFailure) openShareSettings(failed);
  if (m_firstAppear) {
    m_firstAppear = false;
    openDevice();
  }
}

void SharesViewController::openDevice() {
  m_alertOnFailure = true;
  requestShares();
  // A known device that is not connected is connected now; once it is,
  // its state change asks for the share list again.
  if (m_device->state() == Device::Disconnected) m_device->connect(false);
}

void SharesViewController::deviceStateChanged(int entered) {
  const int before = std::exchange(m_deviceState, entered);
  updateStatus();
  if (m_device->isConnected()) {
    requestShares();
    return;
  }
  reloadRows();
  // Usable again after a sign-in (the sign-out left the screen open): the
  // device is opened as it was when this screen came, so the screen and the
  // folders above it come back to life instead of staying grey.
  if (before == Device::SignedOut && entered == Device::Disconnected) openDevice();
}

QString SharesViewController::toolbarTitle() const { return m_toolbar ? kit::withoutBreaks(m_toolbar->text()) : QString(); }

void SharesViewController::shareListStarted() {
  // The cause of the last failure stays shown until a list comes.
  m_shareListTimer.start(m_shareListLimitMs);
  updateContent();
}

void SharesViewController::shareListEnded() {
  m_shareListTimer.stop();
  m_shareListProblem.clear();
  if (m_alert) m_alert->close();
  updateContent();
  emit shareListDone(QString());
}

void SharesViewController::shareListFailed(const QString& cause) {
  m_shareListTimer.stop();
  if (!m_device->isConnected()) {
    // A device that went away says why itself (its state and cause); the
    // cause stays shown while the device connects and is asked again.
    QString problem = deviceProblemText(*m_device);
    if (problem.isEmpty())
      problem = namingDevice(QString::fromStdString(m_device->name()),
                             kit::localized("SHARE_LIST_FAILED").arg(cause.isEmpty() ? kit::localized("DISCONNECTED") : cause));
    m_shareListProblem = problem;
    updateStatus();
    reloadRows();
    if (std::exchange(m_alertOnFailure, false)) showProblem(problem);
    emit shareListDone(problem);
    return;
  }
  m_shareListProblem = namingDevice(QString::fromStdString(m_device->name()),
                                    kit::localized("SHARE_LIST_FAILED").arg(cause.isEmpty() ? kit::localized("SOME_ERROR_TRY_AGAIN") : cause));
  updateStatus();
  reloadRows();
  // An alert for the list the user asked for; a request the device's own
  // reconnection made only keeps the status.
  if (std::exchange(m_alertOnFailure, false)) showProblem(m_shareListProblem);
  emit shareListDone(m_shareListProblem);
}

QString SharesViewController::knownCause() const {
  // What the core learnt meanwhile of why nothing comes: the device's own
  // failed connection, the peer network's for a device reached through it,
  // else the device list's failed update (a network that went away).
  if (const QString device = QString::fromStdString(m_device->connectError()).trimmed(); !device.isEmpty())
    return device;
  const boost::shared_ptr<Model> model = Model::existing();
  if (!model) return QString();
  const std::int32_t type = m_device->connectionType();
  if (type == Device::Relay || type == Device::Vpn)
    if (const std::string peer = model->peerNetworkError(); !peer.empty())
      return QStringLiteral("the peer network: ") + QString::fromStdString(peer);
  if (const std::string refresh = model->lastRefreshError(); !refresh.empty())
    return QStringLiteral("the device list could not be updated either: ") + QString::fromStdString(refresh);
  return QString();
}

void SharesViewController::showProblem(const QString& text) {
  kit::NavigationController* nav = navigationController();
  if (!isVisible() || !nav || nav->topScreen() != this) return;
  if (m_alert) {
    kit::setAlertMessage(m_alert, text);
    return;
  }
  m_alert = kit::showAlert(this, kit::localized("ERROR"), text, {{kit::localized("OK"), 0}}, 0, [](int) {});
}

void SharesViewController::updateStatus() {
  const Device::State state = m_device->state();
  if (state == Device::Connected && !m_shareListProblem.isEmpty()) {
    // The list asked for did not come: why, for as long as no list comes,
    // without the indicator (a request the failure left hanging on the
    // device's queue turns nothing the user waits for).
    setStatusText(m_shareListProblem, false, true);
  } else if (state == Device::Connecting) {
    // The indicator turns while the connect runs, and the cause of the last
    // failure (the share list's, else the device's) stays readable under it.
    setWaitStatus(kit::localized("CONNECTING_"),
                  m_shareListProblem.isEmpty() ? deviceProblemText(*m_device) : m_shareListProblem);
  } else if (state == Device::Connected) {
    if (m_device->isRefreshing()) {
      setStatusText(kit::localized("REFRESHING_"), true);
    } else {
      switch (m_device->connectionType()) {
        case Device::Relay:
          setStatusText(kit::localized("CONNECTED_RELAY"), false);
          break;
        case Device::Vpn:
          setStatusText(kit::localized("CONNECTED_VPN"), false);
          break;
        case Device::Lan:
          setStatusText(kit::localized("CONNECTED_LAN"), false);
          break;
        default:
          setStatusText(QString(), false);
          break;
      }
    }
  } else if (state == Device::Disconnected || (state == Device::SignedOut && !deviceProblemText(*m_device).isEmpty())) {
    // Why, naming the device, when the core knows (a device reached through
    // the peer network that lost it as well); it stays while the device is
    // not connected.
    QString problem = deviceProblemText(*m_device);
    if (problem.isEmpty()) problem = kit::localized("DISCONNECTED");
    setStatusText(problem, false, true);
  } else {
    setStatusText(QString(), false);
  }
}

void SharesViewController::updateContent() {
  updateStatus();
  QStringList names;
  {
    LockedShares shares = m_device->shares(false);
    for (const Share& share : *shares) names << kit::nameText(share.name());
  }
  m_shares = names;
  reloadRows();
  if (m_folderCtrl && !m_shares.contains(m_folderCtrl->title())) {
    // The share open in the folder screen is gone from the device.
    if (kit::NavigationController* nav = navigationController()) nav->popTo(this);
  }
}

void SharesViewController::reloadRows() {
  QVector<kit::TableRow> rows;
  // Rows of a device that gave no list when asked are grey as well.
  const bool connected = m_device->isConnected() && m_shareListProblem.isEmpty();
  for (const QString& name : m_shares) {
    kit::TableRow row;
    row.kind = kit::CellKind::Subtitle;
    LockedShare share = m_device->lockShare(kit::nameBytes(name));
    if (share.second) {
      row.text = name;
      row.detail = kit::shownName(share->comment());
      row.disclosure = true;
      row.icon = kit::iconForName(name, true);
      row.tag = rowTag(name, connected ? QColor(Qt::black) : QColor(Qt::gray));
    } else {
      row.text = kit::localized("ERROR");
      row.tag = rowTag(name, QColor(Qt::red));
    }
    rows.append(row);
  }
  if (rows.isEmpty() && connected) {
    const boost::posix_time::ptime access = m_device->accessTime();
    if (!access.is_special()) {
      kit::TableRow placeholder;
      placeholder.text = kit::localized("NO_SHARES");
      placeholder.enabled = false;
      rows.append(placeholder);
    }
  }
  tableModel()->setRows(rows);
}

void SharesViewController::requestShares() {
  // The wait is bounded from the ask on: a request queued behind one that
  // hangs starts late, or not at all.
  if (!m_shareListTimer.isActive()) m_shareListTimer.start(m_shareListLimitMs);
  LockedShares ignored = m_device->shares(true);
}

void SharesViewController::openRow(int row) {
  const kit::TableRow* shown = tableModel()->row(row);
  if (!shown || !shown->enabled) return;
  browse(rowKey(*shown).toString());
}

void SharesViewController::browse(const QString& shareName) {
  kit::NavigationController* nav = navigationController();
  if (!nav || shareName.isEmpty()) return;
  boost::shared_ptr<File> root;
  {
    LockedShare share = m_device->lockShare(kit::nameBytes(shareName));
    if (!share.second) return;  // gone between the tap and now
    root = share->root();
  }
  kit::Screen* folder = makeFolderScreen(root, m_chooser);
  setRemoteFilesDelegate(folder, this);
  m_folderCtrl = folder;
  {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    m_failedShareName.clear();
    m_smbErrorCode = 0;
  }
  nav->push(folder);
}

void SharesViewController::smbErrorCode(std::int64_t code, const Share* share) {
  std::lock_guard<std::mutex> lock(m_errorMutex);
  m_smbErrorCode = code;
  if (share) m_failedShareName = kit::nameText(share->name());
}

void SharesViewController::openShareSettings(const QString& shareName) {
  kit::NavigationController* nav = navigationController();
  if (!nav) return;
  auto* settings = new ShareSettingsController;
  settings->setDevice(m_device, shareName);
  settings->setDelegate(this);
  m_shareSettingsCtrl = settings;
  {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    m_smbErrorCode = 0;
  }
  nav->push(settings);
}

void SharesViewController::connect() {
  kit::NavigationController* nav = navigationController();
  if (!nav) return;
  nav->popTo(this);
  QString failed;
  {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    failed = m_failedShareName;
  }
  // Once the credentials screen has gone: open the share again.
  QPointer<SharesViewController> guard(this);
  kit::postToMain(guard, [guard, failed] { guard->browse(failed); });
}

void SharesViewController::cancelChooseFolder() { app::cancelChooseFolder(this); }

}  // namespace halvio::app
