#pragma once

#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <QStringList>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <cstdint>
#include <mutex>

#include "app/screens/share_settings_controller.h"
#include "app/shell/choose_folder_delegate.h"
#include "app/shell/remote_files_delegate.h"
#include "app/shell/table_with_status_view_controller.h"

class Device;
class QLabel;

namespace halvio::app {


// What the share settings screen tells the screen that opened it.
class ShareSettingsDelegate {
 public:
  virtual ~ShareSettingsDelegate() = default;
  // The credentials were stored: open the share again with them.
  virtual void connect() = 0;
};

// The shares of one device, opened from the devices screen: the device's
// connection state in the status header, a fresh share list on the first
// appearance, on a pull and whenever the device becomes connected; a row
// opens the share's top folder. When the folder screen reports that the
// device refused the share (access denied, logon failure), the share
// settings ask for credentials and the share is opened again with them.
// GUI thread; the device's signals are posted to it.
class SharesViewController : public TableWithStatusViewController,
                             public RemoteFilesViewControllerDelegate,
                             public ShareSettingsDelegate {
  Q_OBJECT
 public:
  // The statuses that ask for the share's credentials.
  static constexpr std::int64_t kAccessDenied = 0xC0000022;
  static constexpr std::int64_t kLogonFailure = 0xC000006D;

  SharesViewController(boost::shared_ptr<Device> device, ChooseFolderDelegate* chooser, QWidget* parent = nullptr);
  ~SharesViewController() override;

  boost::shared_ptr<Device> device() const { return m_device; }
  ChooseFolderDelegate* chooseFolderDelegate() const { return m_chooser; }

  void updateStatus();
  void updateContent();
  // The header's pull action: the device queues a share-list request.
  void requestShares();
  // Opens the share the row shows (by its name); nothing when the device no
  // longer has it.
  void openRow(int row);
  // The "browse" segue: the folder screen of the named share's top folder.
  void browse(const QString& shareName);
  void cancelChooseFolder();

  // RemoteFilesViewControllerDelegate: any thread.
  void smbErrorCode(std::int64_t code, const Share* share) override;
  // ShareSettingsDelegate
  void connect() override;

  // How long a shares screen waits for a share list it asked for before it
  // says the device did not answer (35 s: the device's own request, RPC then
  // RAP, ends within 30 s; it may end later still, and its result is shown
  // then). For the screens made from now on; tests shorten it.
  static void setShareListLimit(int ms);
  static int shareListLimit();
  // Why the last share list did not come (empty: it came, or none failed).
  QString shareListProblem() const { return m_shareListProblem; }
  QDialog* alert() const { return m_alert; }

  // For tests and the tour.
  QStringList shareNames() const { return m_shares; }
  kit::Screen* folderScreen() const { return m_folderCtrl; }
  ShareSettingsController* shareSettings() const { return m_shareSettingsCtrl; }
  QString toolbarTitle() const;

 signals:
  // A share list asked for came (problem empty) or did not, and why.
  void shareListDone(const QString& problem);

 protected:
  void viewDidLoad() override;
  void viewWillAppear() override;
  void viewDidAppear() override;

 private:
  void reloadRows();
  void openShareSettings(const QString& shareName);
  // What the first appearance does: a fresh share list, and a connect of a
  // device that is not connected.
  void openDevice();
  // entered: the Device::State value the device announced.
  void deviceStateChanged(int entered);
  // A share-list request started, ended with a list, or failed; or the
  // screen's own limit passed first.
  void shareListStarted();
  void shareListEnded();
  void shareListFailed(const QString& cause);
  void showProblem(const QString& text);
  // Why a device gives no share list, as far as the core knows; empty when
  // it knows nothing.
  QString knownCause() const;

  boost::shared_ptr<Device> m_device;
  ChooseFolderDelegate* m_chooser;  // not owned
  boost::signals2::scoped_connection m_cnDeviceState;
  boost::signals2::scoped_connection m_cnSharesRequestStart;
  boost::signals2::scoped_connection m_cnSharesRequestFinish;
  boost::signals2::scoped_connection m_cnSharesRequestFailed;
  QTimer m_shareListTimer;
  int m_shareListLimitMs;
  QString m_shareListProblem;
  bool m_alertOnFailure = false;  // the user asked: a failure is told in an alert
  QPointer<QDialog> m_alert;
  std::mutex m_errorMutex;  // guards m_smbErrorCode and m_failedShareName
  std::int64_t m_smbErrorCode = 0;
  QString m_failedShareName;
  bool m_firstAppear = false;
  int m_deviceState = 0;  // the last Device::State the device announced
  QStringList m_shares;
  QPointer<ShareSettingsController> m_shareSettingsCtrl;
  QPointer<kit::Screen> m_folderCtrl;
  QLabel* m_toolbar = nullptr;
};

}  // namespace halvio::app
