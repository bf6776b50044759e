#include "app/services/pictures_watcher.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <algorithm>

#include "platform/photo_file_rules.h"

namespace halvio::app {

PicturesWatcher::PicturesWatcher(const QString& folder, std::chrono::seconds settleTime, QObject* parent)
    : QObject(parent), m_folder(QDir::cleanPath(folder)), m_settle(settleTime) {
  m_timer.setSingleShot(true);
  connect(&m_timer, &QTimer::timeout, this, &PicturesWatcher::check);
  connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &PicturesWatcher::onEvent);
  rewatch();
}

bool PicturesWatcher::watchingFolder() const { return m_watcher.directories().contains(m_folder); }

void PicturesWatcher::rewatch() {
  const bool exists = QFileInfo(m_folder).isDir();
  if (exists && watchingFolder()) return;
  if (!m_watcher.directories().isEmpty()) m_watcher.removePaths(m_watcher.directories());
  if (exists) {
    m_watcher.addPath(m_folder);
    return;
  }
  // Until the folder is made: its nearest existing parent.
  QString parent = QFileInfo(m_folder).absolutePath();
  while (!QFileInfo(parent).isDir() && parent != QDir::rootPath()) parent = QFileInfo(parent).absolutePath();
  m_watcher.addPath(parent);
}

void PicturesWatcher::onEvent() {
  const bool wasWatching = watchingFolder();
  rewatch();
  // The parent changed without the folder appearing: nothing to tell.
  if (!wasWatching && !watchingFolder()) return;
  m_timer.start(kQuietMs);
}

qint64 PicturesWatcher::untilSettled() const {
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  const qint64 settle = m_settle.count();
  qint64 newest = -1;
  const QFileInfoList entries = QDir(m_folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot);
  for (const QFileInfo& entry : entries) {
    const std::string name = entry.fileName().toStdString();
    if (entry.isSymLink() || !halvio::hasPhotoOrVideoExtension(name)) continue;
    const qint64 mtime = entry.lastModified().toSecsSinceEpoch();
    if (halvio::isStillBeingWritten(mtime, now, settle)) newest = std::max(newest, mtime);
  }
  if (newest < 0) return 0;
  // Listed once it is settle seconds old, counted in whole seconds.
  return std::max<qint64>((newest + settle + 1 - now) * 1000, kQuietMs);
}

void PicturesWatcher::check() {
  if (const qint64 wait = untilSettled(); wait > 0) {
    m_timer.start(static_cast<int>(std::min<qint64>(wait, 60000)));
    return;
  }
  emit changed();
}

}  // namespace halvio::app
