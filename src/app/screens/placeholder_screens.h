#pragma once

// Placeholder screens: the sign-in, devices, shares, folder, photos and
// settings screens come with later issues. Until then these minimal stand-ins
// let the application frame be used end to end (sign in, walk to a folder,
// choose it for an upload); each says on screen that it is a placeholder.

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <memory>

#include "app/kit/screen.h"
#include "app/shell/choose_folder_delegate.h"
#include "app/shell/table_with_status_view_controller.h"

class Device;
class File;
class QLabel;
class QLineEdit;
class QPushButton;

namespace halvio::app {

// A screen that only says what comes there.
class PlaceholderScreen : public kit::Screen {
  Q_OBJECT
 public:
  PlaceholderScreen(const QString& title, const QString& whatComes, QWidget* parent = nullptr);
};

// Stand-in of the sign-in screen: user name, password, a button.
class SignInPlaceholderScreen : public kit::Screen {
  Q_OBJECT
 public:
  explicit SignInPlaceholderScreen(QWidget* parent = nullptr);
  QLineEdit* userField() const { return m_user; }
  QLineEdit* passwordField() const { return m_password; }
  QPushButton* signInButton() const { return m_button; }
  QString statusText() const;

 private:
  void signIn();
  void onState(int state);

  QLineEdit* m_user;
  QLineEdit* m_password;
  QPushButton* m_button;
  QLabel* m_status;
};

// Stand-ins of the list screens: the devices of the account, the shares of a
// device, the entries of a folder. With a chooser they run in choose-folder
// mode: cancel on the first, "Choose" on each folder.
class PlaceholderListScreen : public TableWithStatusViewController {
  Q_OBJECT
 public:
  PlaceholderListScreen(const QString& title, ChooseFolderDelegate* chooser, QWidget* parent = nullptr);
  // Rows are loaded (not running, no error).
  bool loaded() const { return m_loaded; }
  QStringList rowTexts() const;
  void openRow(int row);

 protected:
  virtual void load() = 0;
  virtual void open(int row) = 0;
  void viewDidAppear() override;
  void showRows(const QStringList& texts, const QStringList& details, const QList<bool>& folders);
  void showError(const QString& text);

  ChooseFolderDelegate* m_chooser;
  bool m_loaded = false;
  bool m_loading = false;
};

class DevicesPlaceholderScreen : public PlaceholderListScreen {
  Q_OBJECT
 public:
  explicit DevicesPlaceholderScreen(ChooseFolderDelegate* chooser = nullptr, QWidget* parent = nullptr);

 protected:
  void load() override;
  void open(int row) override;

 private:
  std::vector<boost::shared_ptr<Device>> m_devices;
  boost::signals2::scoped_connection m_devicesChanged;
};

class SharesPlaceholderScreen : public PlaceholderListScreen {
  Q_OBJECT
 public:
  SharesPlaceholderScreen(boost::shared_ptr<Device> device, ChooseFolderDelegate* chooser);

 protected:
  void load() override;
  void open(int row) override;

 private:
  boost::shared_ptr<Device> m_device;
  std::vector<boost::shared_ptr<File>> m_roots;
};

class FolderPlaceholderScreen : public PlaceholderListScreen {
  Q_OBJECT
 public:
  FolderPlaceholderScreen(boost::shared_ptr<File> folder, ChooseFolderDelegate* chooser);

 protected:
  void load() override;
  void open(int row) override;

 private:
  boost::shared_ptr<File> m_folder;
  std::vector<boost::shared_ptr<File>> m_children;
};

}  // namespace halvio::app
