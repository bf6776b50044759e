#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <string>

#include "app/shell/choose_folder_delegate.h"

namespace halvio::app {

// The receiver of one folder chooser opened for one file handed over by
// another program: it holds that file's path, names it in the chooser's
// titles, and gives the path and the chosen folder's smb URL to done. It
// lives as long as its chooser (made its child), so each chooser uploads
// its own file, however many are open.
class FileHandOff : public QObject, public ChooseFolderDelegate {
  Q_OBJECT
 public:
  using Done = std::function<void(const QString& localPath, const QString& folderUrl, kit::Screen* sender)>;
  FileHandOff(QString localPath, Done done, QObject* parent = nullptr);

  const QString& localPath() const { return m_localPath; }

  // ChooseFolderDelegate
  bool showCancelButton() const override { return true; }
  bool forFileSharing() const override { return true; }
  std::string fileName() const override;
  void setUrlForBackup(const std::string& url, kit::Screen* sender) override;

 private:
  QString m_localPath;
  Done m_done;
};

}  // namespace halvio::app
