#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>

namespace halvio::app {

// Watches the photo library's folder and its sub-folders (as the library
// lists them: not hidden ones, no symbolic links; up to kMaxDepth levels and
// kMaxFolders folders, beyond which the library's periodic listing finds the
// photos) while the application runs, in place of the phone's background
// fetch: a photo added, replaced, renamed or removed there, or a folder made
// there, is reported by changed() once every photo of the folder has
// settled. The photo library leaves out files modified in the last settle
// time (a file still being copied in), so the report waits until the newest
// one is older than that; a burst of changes gives one report.
//
// A folder that does not exist (yet) is waited for through its parent; a
// folder removed while watched is waited for again.
//
// Threads: GUI thread only (a QFileSystemWatcher and timers of that thread).
class PicturesWatcher : public QObject {
  Q_OBJECT
 public:
  // How long after the last event the folder is looked at: events of one
  // copy come in bursts.
  static constexpr int kQuietMs = 300;
  static constexpr int kMaxDepth = 32;
  static constexpr int kMaxFolders = 2000;

  explicit PicturesWatcher(const QString& folder, std::chrono::seconds settleTime = std::chrono::seconds(5),
                           QObject* parent = nullptr);

  const QString& folder() const { return m_folder; }
  // True while the folder itself is watched (false while waiting for it).
  bool watchingFolder() const;

 signals:
  void changed();

 private:
  void onEvent();
  void check();
  void rewatch();
  QStringList foldersToWatch() const;
  // Milliseconds until the newest photo of the folder has settled; 0 when
  // every photo has.
  qint64 untilSettled() const;

  const QString m_folder;
  const std::chrono::seconds m_settle;
  QFileSystemWatcher m_watcher;
  QTimer m_timer;
};

}  // namespace halvio::app
