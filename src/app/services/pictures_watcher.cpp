#include "app/services/pictures_watcher.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <utility>
#include <vector>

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

QStringList PicturesWatcher::foldersToWatch() const {
  // The folder and its sub-folders as the photo library lists them: hidden
  // ones and symbolic links left out, depth and number bounded.
  QStringList folders{m_folder};
  std::vector<std::pair<QString, int>> pending{{m_folder, 0}};
  while (!pending.empty() && folders.size() < kMaxFolders) {
    const auto [folder, depth] = pending.back();
    pending.pop_back();
    if (depth >= kMaxDepth) continue;
    const QFileInfoList subs = QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo& sub : subs) {
      if (sub.fileName().startsWith('.') || folders.size() >= kMaxFolders) continue;
      folders << sub.absoluteFilePath();
      pending.emplace_back(sub.absoluteFilePath(), depth + 1);
    }
  }
  return folders;
}

void PicturesWatcher::rewatch() {
  const bool exists = QFileInfo(m_folder).isDir();
  if (exists) {
    // The folder and each of its sub-folders: one made, renamed or removed
    // anywhere below is followed.
    const QStringList wanted = foldersToWatch();
    const QStringList watched = m_watcher.directories();
    QStringList gone;
    for (const QString& path : watched)
      if (!wanted.contains(path)) gone << path;
    QStringList added;
    for (const QString& path : wanted)
      if (!watched.contains(path)) added << path;
    if (!gone.isEmpty()) m_watcher.removePaths(gone);
    if (!added.isEmpty()) m_watcher.addPaths(added);
    return;
  }
  if (!m_watcher.directories().isEmpty()) m_watcher.removePaths(m_watcher.directories());
  // Until the folder is made: its nearest existing parent.
  QString parent = QFileInfo(m_folder).absolutePath();
  while (!QFileInfo(parent).isDir() && parent != QDir::rootPath()) parent = QFileInfo(parent).absolutePath();
  m_watcher.addPath(parent);
}

void PicturesWatcher::onEvent() {
  // While the folder is watched, the walk of its sub-folders waits for the
  // burst to end (check()); one that is missing is looked for at once.
  if (!watchingFolder()) {
    rewatch();
    // The parent changed without the folder appearing: nothing to tell.
    if (!watchingFolder()) return;
  }
  m_timer.start(kQuietMs);
}

qint64 PicturesWatcher::untilSettled() const {
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  const qint64 settle = m_settle.count();
  qint64 newest = -1;
  QFileInfoList entries;
  for (const QString& folder : m_watcher.directories())
    entries += QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot);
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
  rewatch();  // sub-folders made or removed meanwhile
  if (!watchingFolder()) return;  // the folder went: waited for again
  if (const qint64 wait = untilSettled(); wait > 0) {
    m_timer.start(static_cast<int>(std::min<qint64>(wait, 60000)));
    return;
  }
  emit changed();
}

}  // namespace halvio::app
