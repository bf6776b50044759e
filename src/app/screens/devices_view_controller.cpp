// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "app/screens/devices_view_controller.h"

#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <algorithm>

#include "app/kit/alerts.h"
#include "app/kit/text_fit.h"
#include "app/kit/background_pool.h"
#include "app/kit/main_queue.h"
#include "app/kit/navigation_controller.h"
#include "app/kit/shown_name.h"
#include "app/kit/strings.h"
#include "app/screens/device_images.h"
#include "app/screens/choose_folder_cancel.h"
#include "app/screens/device_problem.h"
#include "app/screens/list_cells.h"
#include "app/screens/shares_view_controller.h"
#include "app/shell/app_delegate.h"
#include "model/device.h"
#include "model/model.h"

namespace halvio::app {
namespace {

enum LeaveAnswer { kNo = 0, kYes = 1 };

boost::shared_ptr<Model> model() { return Model::existing(); }

std::vector<boost::shared_ptr<Device>> modelDevices() {
  boost::shared_ptr<Model> m = model();
  return m ? m->devices() : std::vector<boost::shared_ptr<Device>>();
}

bool inModelList(const boost::shared_ptr<Device>& device) {
  const auto list = modelDevices();
  return device && std::find(list.begin(), list.end(), device) != list.end();
}

}  // namespace

DevicesViewController::DevicesViewController(ChooseFolderDelegate* chooser, QWidget* parent)
    : TableWithStatusViewController(parent), m_chooser(chooser) {
  setObjectName("devicesScreen");
  setTitle(QStringLiteral("Devices"));
  tableView()->setItemDelegate(new TintedCellDelegate(tableView()));
  tableView()->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(tableView(), &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    const int row = tableView()->indexAt(at).row();
    if (!canEditRow(row)) return;
    QMenu menu(this);
    QAction* leave = menu.addAction(kit::localized("LEAVE_DEVICE"));
    if (menu.exec(tableView()->viewport()->mapToGlobal(at)) == leave) askToLeave(row);
  });
  connect(this, &TableWithStatusViewController::rowSelected, this, &DevicesViewController::openRow);
}

DevicesViewController::~DevicesViewController() { m_chooser = nullptr; }

void DevicesViewController::viewDidLoad() {
  TableWithStatusViewController::viewDidLoad();
  statusView()->setTarget([this] { refresh(); });
  QPointer<DevicesViewController> guard(this);
  if (boost::shared_ptr<Model> m = model()) {
    m_cnModelStateChanged = m->stateChanged.connect([guard](Model::State::Value v) {
      kit::postToMain(guard, [guard, v] { guard->modelStateChanged(v); });
    });
    m_cnHalvioRequest = m->deviceListRequest.connect([guard](bool finished) {
      kit::postToMain(guard, [guard, finished] { guard->deviceListStep(finished); });
    });
    // The list also changes without a request (a device left, the stored
    // list of the offline view): the rows and the watched devices follow it.
    m_cnDevicesChanged = m->devicesChanged.connect([guard](const std::vector<boost::shared_ptr<Device>>&) {
      kit::postToMain(guard, [guard] {
        guard->watchDevices();
        guard->reloadData();
        guard->closeScreensOfLeftDevice();
      });
    });
  }
  if (m_chooser) {
    const QString file = QString::fromStdString(m_chooser->fileName());  // the title and toolbar escape it
    const QString text = !m_chooser->forFileSharing() ? kit::localized("CHOOSE_DEVICE")
                         : file.isEmpty()             ? kit::localized("CHOOSE_DEVICE_FOR_TRANSFER")
                                                      : kit::localized("CHOOSE_DEVICE_FOR_NAMED_FILE").arg(file);
    setTitle(text);
    m_toolbar = addChooseFolderToolbar(this, text);
    if (m_chooser->showCancelButton()) {
      auto* cancel = new QAction(kit::localized("CANCEL"), this);
      connect(cancel, &QAction::triggered, this, &DevicesViewController::cancelChooseFolder);
      setLeftItem(cancel);
    }
  } else {
    // The home symbol: a mark of the tab's first screen, without an action.
    auto* home = new QAction(QString::fromUtf8("\u2302"), this);
    home->setEnabled(false);
    setLeftItem(home);
  }
  watchDevices();
}

void DevicesViewController::viewWillAppear() { TableWithStatusViewController::viewWillAppear(); }

void DevicesViewController::viewDidAppear() { reloadData(); }

QString DevicesViewController::toolbarTitle() const {
  return m_toolbar ? kit::withoutBreaks(m_toolbar->text()) : QString();
}

void DevicesViewController::modelStateChanged(int state) {
  switch (state) {
    case Model::State::Initial:
      setStatusText(kit::localized("LOGGED_OUT"), false);
      break;
    case Model::State::Login: {
      setStatusText(kit::localized("LOGGING_IN"), true);
      reloadData();
      if (modelDevices().empty())
        if (kit::NavigationController* nav = navigationController()) nav->popTo(this);
      break;
    }
    case Model::State::Online:
      // Signed in, with a list that did not come: why, as after F5.
      if (const QString failed = refreshProblem(); !failed.isEmpty())
        setStatusText(QStringLiteral("List not updated: ") + kit::shownName(failed), false, true);
      else
        setStatusText(kit::localized("LOGGED_IN"), false);
      reloadData();
      break;
    case Model::State::Cached:
      // The offline view because the service was not reached: why, and
      // that the sign-in comes by itself (F5 asks it at once).
      if (boost::shared_ptr<Model> m = model(); m && m->serviceUnreached())
        setStatusText(kit::shownName(std::string(m->lastError().what())), false, true);
      reloadData();
      break;
    case Model::State::Logout:
      setRightItem(nullptr);
      setStatusText(kit::localized("LOGGING_OUT"), true);
      break;
    default:
      break;
  }
}

void DevicesViewController::refresh() {
  if (statusView()->refreshing()) return;
  if (boost::shared_ptr<Model> m = model(); m && m->state() == Model::State::Cached && m->serviceUnreached()) {
    // No session to ask the list with: the sign-in is asked again instead.
    if (AppDelegate* app = AppDelegate::sharedInstance()) app->autoLogin();
    return;
  }
  kit::runInBackground([] {
    if (boost::shared_ptr<Model> m = Model::existing()) m->refreshDevices();
  });
}

void DevicesViewController::deviceListStep(bool finished) {
  if (!finished) {
    m_requesting = true;
    setStatusText(kit::localized("UPDATING_DEVICES_LIST_"), true);
  } else {
    m_requesting = false;
    // A list that did not come says why, and stays while the rows show the
    // last list known.
    const QString failed = refreshProblem();
    if (failed.isEmpty())
      setStatusText(kit::localized("DEVICES_LIST_UPDATED"));
    else
      setStatusText(QStringLiteral("List not updated: ") + kit::shownName(failed), false, true);
    watchDevices();
  }
  reloadData();
}

QString DevicesViewController::refreshProblem() const {
  const boost::shared_ptr<Model> m = Model::existing();
  return m ? QString::fromStdString(m->lastRefreshError()).trimmed() : QString();
}

void DevicesViewController::watchDevices() {
  m_deviceConnections.clear();
  QPointer<DevicesViewController> guard(this);
  auto reload = [guard](Device&) { kit::postToMain(guard, [guard] { guard->reloadData(); }); };
  for (const auto& device : modelDevices()) {
    m_deviceConnections.push_back(
        std::make_unique<boost::signals2::scoped_connection>(device->stateChanged.connect(reload)));
    m_deviceConnections.push_back(
        std::make_unique<boost::signals2::scoped_connection>(device->infoChanged.connect(reload)));
    // A session set up says whether the server took the account's credentials.
    m_deviceConnections.push_back(
        std::make_unique<boost::signals2::scoped_connection>(device->smbAnswered.connect(reload)));
  }
}

void DevicesViewController::reloadData() {
  m_rowDevices = modelDevices();
  // After a failed update the service's word on each device is old news:
  // a device that is not connected is shown as not known, never "Online".
  const bool listStale = !refreshProblem().isEmpty();
  // The offline view that reaches the devices at home: each row says so.
  const boost::shared_ptr<Model> core = model();
  const bool atHome = core && core->reachesDevicesOffline();
  QVector<kit::TableRow> rows;
  for (const auto& device : m_rowDevices) {
    kit::TableRow row;
    row.kind = kit::CellKind::Subtitle;
    row.text = QString::fromStdString(device->name());
    const DeviceInfo info = device->info();
    const bool connected = device->isConnected();
    const QString problem = deviceRowProblem(*device);
    if (connected && atHome && device->connectionType() == Device::Lan && !device->guestSession())
      row.detail = kit::localized("CONNECTED_LAN_WITHOUT_CLOUD");
    else if (connected)
      row.detail = kit::localized(device->guestSession() ? "CONNECTED_AS_GUEST" : "CONNECTED");
    else if (device->state() == Device::Connecting)
      // A try runs: the last one's cause stays beside it until this one
      // has its own result.
      row.detail = problem.isEmpty() ? kit::localized("CONNECTING_")
                                     : kit::localized("CONNECTING_") + QStringLiteral(" Last try: ") + problem;
    else if (!problem.isEmpty())
      row.detail = problem;  // why it is not connected
    else if (atHome)
      row.detail = QStringLiteral("Not connected: the cloud service is not reached");
    else if (listStale && info.online != 0)
      row.detail = QStringLiteral("Not known: the device list was not updated");
    else if (info.online == 1)
      row.detail = kit::localized("ONLINE");
    else if (info.online == 2)
      row.detail = kit::localized("OFFLINE");
    row.icon = deviceImage(imageNameForDevice(info.model, connected));
    row.disclosure = true;
    row.tag = rowTag(QString::fromStdString(device->id()),
                     device->state() == Device::SignedOut ? QColor(Qt::gray) : QColor(Qt::black));
    rows.append(row);
  }
  if (rows.isEmpty() && Model::currentState() == Model::State::Online && !m_requesting) {
    kit::TableRow placeholder;
    placeholder.text = kit::localized("NO_DEVICES");
    placeholder.enabled = false;
    rows.append(placeholder);
  }
  tableModel()->setRows(rows);
}

boost::shared_ptr<Device> DevicesViewController::deviceAt(int row) const {
  return row >= 0 && row < static_cast<int>(m_rowDevices.size()) ? m_rowDevices[row] : nullptr;
}

bool DevicesViewController::canEditRow(int row) const { return deviceAt(row) != nullptr; }

void DevicesViewController::openRow(int row) {
  boost::shared_ptr<Device> device = deviceAt(row);
  if (!inModelList(device)) return;
  kit::NavigationController* nav = navigationController();
  if (!nav) return;
  m_sharesCtrl = new SharesViewController(device, m_chooser);
  nav->push(m_sharesCtrl);
}

void DevicesViewController::closeScreensOfLeftDevice() {
  // The device of the screens above has left the list (another account
  // signed in, or the account no longer has it): nothing there can be
  // used any more, so the tab comes back to the list.
  if (!m_sharesCtrl || inModelList(m_sharesCtrl->device())) return;
  if (kit::NavigationController* nav = navigationController()) nav->popTo(this);
}

void DevicesViewController::askToLeave(int row) {
  boost::shared_ptr<Device> device = deviceAt(row);
  if (!device) return;
  if (m_leaveQuestion) m_leaveQuestion->close();
  m_deviceToLeave = device;
  QPointer<DevicesViewController> guard(this);
  m_leaveQuestion = kit::showAlert(this, kit::localized("WARNING"), kit::localized("LEAVE_DEVICE_QUESTION"),
                                   {{kit::localized("NO"), kNo}, {kit::localized("YES"), kYes}}, 0,
                                   [guard, device](int answer) {
                                     if (!guard) return;
                                     // Only the answer to the question still open counts.
                                     if (guard->m_deviceToLeave != device) return;
                                     guard->m_deviceToLeave.reset();
                                     if (answer == kYes)
                                       if (boost::shared_ptr<Model> m = Model::existing()) m->leaveDevice(device);
                                     guard->reloadData();
                                   });
}

void DevicesViewController::cancelChooseFolder() { app::cancelChooseFolder(this); }

}  // namespace halvio::app
