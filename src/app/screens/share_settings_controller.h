#pragma once

#include <QString>
#include <boost/shared_ptr.hpp>

#include "app/kit/screen.h"

class Device;
class QLabel;
namespace halvio::kit {
class WrappingLabel;
}
class QLineEdit;
class QPushButton;

namespace halvio::app {

class ShareSettingsDelegate;

// The credentials of one share of a device: user name and password (typed
// unseen), stored on the share and in the local catalogue when confirmed;
// then the delegate opens the share again.
class ShareSettingsController : public kit::Screen {
  Q_OBJECT
 public:
  explicit ShareSettingsController(QWidget* parent = nullptr);

  void setDevice(boost::shared_ptr<Device> device, const QString& shareName);
  void setDelegate(ShareSettingsDelegate* delegate) { m_delegate = delegate; }
  ShareSettingsDelegate* delegate() const { return m_delegate; }
  QString shareName() const { return m_shareName; }

  QLineEdit* userTextField() const { return m_user; }
  QLineEdit* passwordTextField() const { return m_password; }
  QPushButton* saveButton() const { return m_save; }
  QString errorText() const;

  // The confirming row: stores the pair, then tells the delegate.
  void save();

 protected:
  void viewDidLoad() override;

 private:
  boost::shared_ptr<Device> m_device;
  QString m_shareName;
  ShareSettingsDelegate* m_delegate = nullptr;  // not owned
  QLineEdit* m_user;
  QLineEdit* m_password;
  QPushButton* m_save;
  kit::WrappingLabel* m_error;
};

}  // namespace halvio::app
