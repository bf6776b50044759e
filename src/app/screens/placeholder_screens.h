#pragma once

// Placeholder screens: the folder, gallery, player and photo backup screens
// come with later issues. Until then these minimal stand-ins let the
// application be used end to end (walk to a folder, choose it for an
// upload); each says on screen that it is a placeholder.

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <memory>

#include "app/kit/screen.h"
#include "app/shell/choose_folder_delegate.h"
#include "app/shell/table_with_status_view_controller.h"

class File;
class QLabel;

namespace halvio::app {

// A screen that only says what comes there.
class PlaceholderScreen : public kit::Screen {
  Q_OBJECT
 public:
  PlaceholderScreen(const QString& title, const QString& whatComes, QWidget* parent = nullptr);
};

// Stand-in of a list screen: the entries of a folder. With a chooser it runs
// in choose-folder mode: "Choose" on each folder.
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
