#pragma once

// The photo backup settings: the backup switch, the device and folder that
// receive the photos (shown while the backup is on), and whether the
// cellular network may be used. Turning the backup on starts the
// choose-folder flow (the device's shares directly when the account has
// exactly one device, else the devices); the backup folder is set only when
// that flow ends with a folder. The cellular switch shows only on a computer
// that can be on a metered network (a mobile broadband modem). The settings live in the application
// delegate, which hands them to the backup manager and the database.

#include <boost/shared_ptr.hpp>
#include <functional>

#include "app/kit/screen.h"
#include "app/shell/choose_folder_delegate.h"

class Device;
class QAction;
class QCheckBox;
class QLabel;
class QWidget;

namespace halvio::kit {
class ElidedLabel;
}

namespace halvio::app {

class PhotosSettingsViewController : public kit::Screen, public ChooseFolderDelegate {
  Q_OBJECT
 public:
  // The screens of the choose-folder flow: the devices screen, and the
  // shares screen of one device, each in choose-folder mode.
  using DevicesChooser = std::function<kit::Screen*(ChooseFolderDelegate*)>;
  using SharesChooser = std::function<kit::Screen*(boost::shared_ptr<Device>, ChooseFolderDelegate*)>;

  // Without a shares chooser, the devices screen is shown in every case;
  // without a devices chooser, the application's own.
  explicit PhotosSettingsViewController(DevicesChooser devices = {}, SharesChooser shares = {},
                                        QWidget* parent = nullptr);

  bool isBackupPhotos() const { return m_isBackupPhotos; }
  // The backup switch changed (by the user, or by a test).
  void switchAction();
  void switchUseCellular();
  void closeButtonClicked();
  // Opened to turn the backup on (the photos tab's "Turn on photo backup"):
  // when it first appears with the backup off, the switch is ticked and the
  // folder's chooser opens, as a click on the switch does, so one click is
  // all it takes. Returning from the chooser without a folder leaves it off.
  void turnOnWhenShown() { m_turnOn = true; }

  // ChooseFolderDelegate
  // Cancel beside Back: the chooser pops back to these settings.
  bool showCancelButton() const override { return true; }
  bool forFileSharing() const override { return false; }
  void setUrlForBackup(const std::string& url, kit::Screen* sender) override;

  // The parts, for tests and the tour.
  QCheckBox* switchOn() const { return m_switchOn; }
  QCheckBox* cellularDataSwitch() const { return m_cellular; }
  QString backupDeviceText() const;
  QString backupFolderText() const;
  bool deviceRowShown() const;
  // The cellular section is shown only where a metered network can exist.
  bool cellularShown() const;
  // The cellular section's footer; empty when none.
  QString footerText() const;
  QAction* closeButton() const { return m_close; }

 protected:
  void viewDidLoad() override;
  void viewWillAppear() override;
  void viewDidAppear() override;
  // The arrow keys on a switch move between the screen's own switches and
  // never leave the screen (where the back keys would no longer reach it).
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void reloadData();
  void open(kit::Screen* chooser);

  DevicesChooser m_devicesChooser;
  SharesChooser m_sharesChooser;
  bool m_isBackupPhotos = false;
  bool m_turnOn = false;
  QCheckBox* m_switchOn = nullptr;
  QCheckBox* m_cellular = nullptr;
  QWidget* m_cellularSection = nullptr;
  QWidget* m_deviceRow = nullptr;
  kit::ElidedLabel* m_deviceLabel = nullptr;
  kit::ElidedLabel* m_folderLabel = nullptr;
  QLabel* m_footer = nullptr;
  QAction* m_close = nullptr;
};

}  // namespace halvio::app
