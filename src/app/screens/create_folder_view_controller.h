#pragma once

#include <QPointer>
#include <boost/shared_ptr.hpp>

#include "app/kit/screen.h"

class File;
class QAction;
#include <QDialog>
class QLineEdit;

namespace halvio::kit {
class ProgressOverlay;
}

namespace halvio::app {

// The form that creates a folder in the folder shown, over SMB on a thread of
// its own under a progress overlay; presented in a navigation stack of its
// own (cancel on the left, create on the right). Create is enabled while the
// name is not empty; Return creates with whatever the field holds. A refusal
// (a name the device cannot take, an existing folder, no device) shows the
// error's text and the form stays; success dismisses it.
class CreateFolderViewController : public kit::Screen {
  Q_OBJECT
 public:
  explicit CreateFolderViewController(boost::shared_ptr<File> folder, QWidget* parent = nullptr);

  QLineEdit* nameTextField() const { return m_nameTextField; }
  QAction* createButton() const { return m_createButton; }
  QDialog* errorAlert() const { return m_alert; }
  bool creating() const { return m_creating; }

  // Whether a name may become a folder's name on a device: not empty, not
  // "." or "..", no '/', '\\', NUL, control character or : * ? " < > |.
  static bool isValidFolderName(const std::string& name);

  void createFolder();

 protected:
  void viewDidLoad() override;
  void viewWillAppear() override;

 private:
  void showError(const QString& text);
  void hideController();

  boost::shared_ptr<File> m_folder;
  QLineEdit* m_nameTextField;
  QAction* m_createButton;
  QAction* m_cancelButton;
  kit::ProgressOverlay* m_progress = nullptr;
  QPointer<QDialog> m_alert;
  bool m_creating = false;
};

}  // namespace halvio::app
