#include "app/shell/file_hand_off.h"

#include <QFileInfo>

namespace halvio::app {

FileHandOff::FileHandOff(QString localPath, Done done, QObject* parent)
    : QObject(parent), m_localPath(std::move(localPath)), m_done(std::move(done)) {}

std::string FileHandOff::fileName() const { return QFileInfo(m_localPath).fileName().toStdString(); }

void FileHandOff::setUrlForBackup(const std::string& url, kit::Screen* sender) {
  // Copies: the chooser, and this with it, may go while done runs.
  const QString path = m_localPath;
  const Done done = m_done;
  if (done) done(path, QString::fromStdString(url), sender);
}

}  // namespace halvio::app
