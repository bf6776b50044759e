#pragma once

#include <QDialog>
#include <QPointer>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <memory>
#include <vector>

#include "app/shell/choose_folder_delegate.h"
#include "app/shell/table_with_status_view_controller.h"

class Device;
class QLabel;

namespace halvio::app {

class SharesViewController;

// The devices of the signed-in account, one row per device of the Model's
// list with its picture, name and state; a row opens the device's shares.
// The status header follows the sign-in and the device-list requests, a pull
// refreshes the list from the cloud service, and a row's context menu offers
// to leave the device. With a chooser it is the first step of choosing a
// folder (toolbar text, optional Cancel). GUI thread; the core's signals are
// posted to it.
class DevicesViewController : public TableWithStatusViewController {
  Q_OBJECT
 public:
  explicit DevicesViewController(ChooseFolderDelegate* chooser = nullptr, QWidget* parent = nullptr);
  ~DevicesViewController() override;

  ChooseFolderDelegate* chooseFolderDelegate() const { return m_chooser; }
  void setChooseFolderDelegate(ChooseFolderDelegate* chooser) { m_chooser = chooser; }

  void modelStateChanged(int state);
  // A device-list request started (false) or ended (true).
  void deviceListStep(bool finished);
  // The header's pull action: a device-list refresh unless one runs.
  void refresh();
  // Rebuilds the rows from a fresh copy of the Model's list.
  void reloadData();
  // Opens the shares of the device row shows (the "shares" segue); nothing
  // when that device has left the Model's list meanwhile.
  void openRow(int row);
  // Asks whether to leave the device row shows; "YES" leaves that device
  // wherever the list has put it by then.
  void askToLeave(int row);
  bool canEditRow(int row) const;
  void cancelChooseFolder();

  // For tests and the tour.
  bool requesting() const { return m_requesting; }
  QDialog* leaveQuestion() const { return m_leaveQuestion; }
  boost::shared_ptr<Device> deviceAt(int row) const;
  QString toolbarTitle() const;

 protected:
  void viewDidLoad() override;
  void viewWillAppear() override;
  void viewDidAppear() override;

 private:
  void watchDevices();
  // Why the last update of the device list failed; empty when it worked.
  QString refreshProblem() const;
  // Back to this screen when the device of the shares screen opened from
  // here is no longer in the Model's list.
  void closeScreensOfLeftDevice();

  ChooseFolderDelegate* m_chooser;  // not owned
  boost::signals2::scoped_connection m_cnHalvioRequest;
  boost::signals2::scoped_connection m_cnModelStateChanged;
  boost::signals2::scoped_connection m_cnDevicesChanged;
  // Per device of the last list: its stateChanged and infoChanged.
  std::vector<std::unique_ptr<boost::signals2::scoped_connection>> m_deviceConnections;
  std::vector<boost::shared_ptr<Device>> m_rowDevices;  // the device each row shows
  boost::shared_ptr<Device> m_deviceToLeave;
  QPointer<SharesViewController> m_sharesCtrl;  // the shares screen opened last, while it lives
  QPointer<QDialog> m_leaveQuestion;
  QLabel* m_toolbar = nullptr;
  bool m_requesting = false;
};

}  // namespace halvio::app
