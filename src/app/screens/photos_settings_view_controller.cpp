/*
 * Edits two settings kept by the application delegate: the url the photo backup goes to and
 * whether it may use cellular data. The widgets are made once in viewDidLoad, viewWillAppear fills
 * them from the stored state at each appearance, and reloadData derives what is shown from the
 * flag and the switches. Ticking the backup switch stores nothing: it opens a chooser with this
 * screen as its delegate, and the url comes back through setUrlForBackup. Until then
 * m_isBackupPhotos can be true with no url stored, and the next viewWillAppear reads the real
 * state again.
 */
#include "app/screens/photos_settings_view_controller.h"

#include <QAction>
#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>
#include <optional>
#include <utility>

#include "app/kit/main_queue.h"
#include "app/kit/navigation_controller.h"
#include "app/kit/shown_name.h"
#include "app/kit/text_fit.h"
#include "app/kit/strings.h"
#include "app/screens/root_screens.h"
#include "app/services/metered_network.h"
#include "app/shell/app_delegate.h"
#include "backup/backup_manager.h"
#include "model/device.h"
#include "model/model.h"

namespace halvio::app {

PhotosSettingsViewController::PhotosSettingsViewController(DevicesChooser devices, SharesChooser shares,
                                                           QWidget* parent)
    : kit::Screen(parent), m_devicesChooser(std::move(devices)), m_sharesChooser(std::move(shares)) {
  // switchAction calls the devices chooser without testing it, and calling an empty std::function
  // throws, so a default is put in here. The shares chooser may stay empty, since switchAction
  // tests it first.
  if (!m_devicesChooser) m_devicesChooser = [](ChooseFolderDelegate* chooser) {
    return makeAppScreens().chooseFolder(chooser);
  };
  setObjectName("photosSettings");
}

void PhotosSettingsViewController::viewDidLoad() {
  setTitle(kit::localized("CAMERA_UPLOAD"));
  auto* layout = new QVBoxLayout(this);

  // Section 0: the switch, then (while on) the device and folder.
  auto* backup = new QGroupBox(this);
  auto* backupRows = new QVBoxLayout(backup);
  m_switchOn = new QCheckBox(kit::localized("CAMERA_UPLOAD"), backup);
  m_switchOn->setObjectName("cameraUploadSwitch");
  // Connected to clicked, not toggled: setChecked from code emits no clicked, so filling in the
  // stored state in viewWillAppear neither opens a chooser nor clears the url.
  connect(m_switchOn, &QCheckBox::clicked, this, &PhotosSettingsViewController::switchAction);
  backupRows->addWidget(m_switchOn);
  // The switch is what the user comes for: it takes the focus with the
  // screen, so Space turns it over at once.
  setFocusProxy(m_switchOn);
  m_deviceRow = new QWidget(backup);
  auto* deviceForm = new QFormLayout(m_deviceRow);
  deviceForm->setContentsMargins(0, 0, 0, 0);
  m_deviceLabel = new kit::ElidedLabel(m_deviceRow);
  m_folderLabel = new kit::ElidedLabel(m_deviceRow);
  deviceForm->addRow(kit::localized("BACKUP_DEVICE"), m_deviceLabel);
  deviceForm->addRow(kit::localized("BACKUP_FOLDER"), m_folderLabel);
  backupRows->addWidget(m_deviceRow);
  layout->addWidget(backup);

  // Section 1: the cellular switch, with its footer; shown only where a
  // metered network can exist (the setting is kept either way).
  auto* cellular = new QGroupBox(this);
  m_cellularSection = cellular;
  auto* cellularRows = new QVBoxLayout(cellular);
  m_cellular = new QCheckBox(kit::localized("USE_CELLULAR_DATA"), cellular);
  m_cellular->setObjectName("cellularSwitch");
  connect(m_cellular, &QCheckBox::clicked, this, &PhotosSettingsViewController::switchUseCellular);
  cellularRows->addWidget(m_cellular);
  layout->addWidget(cellular);
  m_footer = new QLabel(this);
  m_footer->setWordWrap(true);
  layout->addWidget(m_footer);
  layout->addStretch();

  for (QCheckBox* box : {m_switchOn, m_cellular}) box->installEventFilter(this);

  m_close = new QAction(kit::localized("DONE"), this);
  connect(m_close, &QAction::triggered, this, &PhotosSettingsViewController::closeButtonClicked);
}

bool PhotosSettingsViewController::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress || (watched != m_switchOn && watched != m_cellular))
    return kit::Screen::eventFilter(watched, event);
  const auto* key = static_cast<QKeyEvent*>(event);
  // Arrow keys on the numeric keypad carry KeypadModifier, so it is let through; any other
  // modifier leaves the key to the base class.
  if (key->modifiers() != Qt::NoModifier && key->modifiers() != Qt::KeypadModifier)
    return kit::Screen::eventFilter(watched, event);
  const bool forward = key->key() == Qt::Key_Down || key->key() == Qt::Key_Right;
  const bool backward = key->key() == Qt::Key_Up || key->key() == Qt::Key_Left;
  if (!forward && !backward) return kit::Screen::eventFilter(watched, event);
  QCheckBox* other = watched == m_switchOn ? m_cellular : m_switchOn;
  const bool otherIsAhead = watched == m_switchOn;
  // The backup switch comes first and the cellular one second. Down on the first gives forward and
  // otherIsAhead both true, so the focus moves; Up there gives false and true, so it stays.
  // isVisibleTo also takes the hidden cellular section into account, which the box's own hidden
  // flag would not show.
  if (forward == otherIsAhead && other->isVisibleTo(this) && other->isEnabled())
    other->setFocus(Qt::OtherFocusReason);
  return true;  // at either end the focus stays where it is
}

void PhotosSettingsViewController::viewWillAppear() {
  boost::shared_ptr<Model> model = Model::existing();
  if (!model) return;  // the application is ending
  AppDelegate* app = AppDelegate::sharedInstance();
  m_isBackupPhotos = !BackupManager::of(*model)->backupUrl().empty();
  m_switchOn->setChecked(m_isBackupPhotos);
  const std::string host = app ? app->backupPhotosDevice() : std::string();
  // A device can be found only when host is not empty, and that needs a delegate, so app is not
  // null in the branch below.
  boost::shared_ptr<Device> device = host.empty() ? nullptr : model->findDevice(host.c_str());
  if (device) {
    m_deviceLabel->setFullText(kit::shownName(device->name()));
    const QString path = QString::fromStdString(app->backupPhotosPath());
    // Takes the last part that is not empty: "/Photos/Camera/" gives "Camera".
    m_folderLabel->setFullText(path.section('/', -1, -1, QString::SectionSkipEmpty));
  } else {
    // A folder on a device the account no longer has is dropped. While the
    // device list is still empty (not signed in yet) nothing is known about
    // the device, and the setting is kept.
    if (app && !host.empty() && !model->devices().empty()) {
      // The flag and the tick were set above from the url as it was before this call, so both are
      // cleared by hand.
      app->setBackupUrl(std::nullopt);
      m_isBackupPhotos = false;
      m_switchOn->setChecked(false);
    }
    m_deviceLabel->setFullText(QStringLiteral("-"));
    m_folderLabel->setFullText(QString());
  }
  m_cellular->setChecked(app && app->useCellularDataForBackup());
  const bool metered = meteredNetworkPossibleHere() || (app && app->connectionType() == Model::ConnectionCellular);
  // Must come before reloadData, which reads the section's hidden flag to choose the footer.
  m_cellularSection->setVisible(metered);
  // As the root of its own navigation stack it offers a close button.
  kit::NavigationController* navigation = navigationController();
  setRightItem(navigation && navigation->rootScreen() == this && navigation->presentingScreen() ? m_close : nullptr);
  reloadData();
}

void PhotosSettingsViewController::viewDidAppear() {
  // The exchange stands first so that the request is used up even when the backup is already on;
  // coming back from the chooser then doesn't open it again.
  if (!std::exchange(m_turnOn, false) || m_isBackupPhotos) return;
  // After the appearance: the chooser goes on the stack this screen is on.
  kit::postToMain(QPointer<PhotosSettingsViewController>(this), [this] {
    // Checked again because this runs later: the screen may have gone or the backup been turned on
    // meanwhile. Since setChecked emits no clicked, switchAction is called directly.
    if (m_isBackupPhotos || !isAppeared()) return;
    m_switchOn->setChecked(true);
    switchAction();
  });
}

void PhotosSettingsViewController::reloadData() {
  m_deviceRow->setVisible(m_isBackupPhotos);
  m_footer->setText(m_cellular->isChecked() && !m_cellularSection->isHidden() ? kit::localized("CELL_DATA_WARNING")
                                                                             : QString());
}

// Takes the new state from the check box, so a caller must set the tick first. Turning off clears
// the stored url at once.
void PhotosSettingsViewController::switchAction() {
  m_isBackupPhotos = m_switchOn->isChecked();
  if (m_isBackupPhotos) {
    boost::shared_ptr<Model> model = Model::existing();
    const std::vector<boost::shared_ptr<Device>> devices =
        model ? model->devices() : std::vector<boost::shared_ptr<Device>>();
    // One device with a shares chooser goes straight to its shares; none, several, or no Model
    // lead to the devices screen.
    if (devices.size() == 1 && m_sharesChooser)
      open(m_sharesChooser(devices.front(), this));  // "choose_share"
    else
      open(m_devicesChooser(this));  // "choose_device"
  } else if (AppDelegate* app = AppDelegate::sharedInstance()) {
    app->setBackupUrl(std::nullopt);
  }
  reloadData();
}

// Pushes on the stack this screen is on, or presents a new stack when there is none;
// setUrlForBackup undoes either form.
void PhotosSettingsViewController::open(kit::Screen* chooser) {
  if (!chooser) return;
  if (kit::NavigationController* navigation = navigationController())
    navigation->push(chooser);
  else
    present(new kit::NavigationController(chooser));
}

void PhotosSettingsViewController::switchUseCellular() {
  if (AppDelegate* app = AppDelegate::sharedInstance()) app->setUseCellularDataForBackup(m_cellular->isChecked());
  reloadData();
}

void PhotosSettingsViewController::closeButtonClicked() {
  if (navigationController()) navigationController()->dismiss();
}

void PhotosSettingsViewController::setUrlForBackup(const std::string& url, kit::Screen* sender) {
  (void)sender;
  // Stored before the chooser is left, so that these settings find the new url when they appear
  // again.
  if (AppDelegate* app = AppDelegate::sharedInstance()) app->setBackupUrl(url);
  // The flow may be several screens deep: with devices and shares above this screen, two pops
  // bring it back to the top. The depth test ends the loop at the root.
  if (kit::NavigationController* navigation = navigationController()) {
    while (navigation->depth() > 1 && navigation->topScreen() != this) navigation->pop();
  } else if (presentedScreen()) {
    presentedScreen()->dismiss();
  }
}

// The labels are null until viewDidLoad has run, and the text is then empty; the same holds for
// the accessors below.
QString PhotosSettingsViewController::backupDeviceText() const { return m_deviceLabel ? m_deviceLabel->fullText() : QString(); }

QString PhotosSettingsViewController::backupFolderText() const { return m_folderLabel ? m_folderLabel->fullText() : QString(); }

// isHidden tells the row's own flag, so the answer doesn't depend on the window being on screen,
// as isVisible would.
bool PhotosSettingsViewController::deviceRowShown() const { return m_deviceRow && !m_deviceRow->isHidden(); }

bool PhotosSettingsViewController::cellularShown() const { return m_cellularSection && !m_cellularSection->isHidden(); }

QString PhotosSettingsViewController::footerText() const { return m_footer ? m_footer->text() : QString(); }

}  // namespace halvio::app
