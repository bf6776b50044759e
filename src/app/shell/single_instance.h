#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

namespace halvio::app {

// One application per user: a second start hands the files on its command
// line to the running one through a local socket in a folder only its user
// can enter, and ends. The folder is $XDG_RUNTIME_DIR when it is the user's
// own and closed to others, else halvio-UID in the data folder (or, without
// one, in the temporary folder, which every user may write to and where
// another user can take the name first), made with mode 0700 (an existing
// one is used only when it is a real folder of the user's with that mode). Both ends check the other's user
// id (SO_PEERCRED): a file is never handed to a listener of another user, and the running one drops a client
// of another user. Each absolute path crosses byte for byte, ended by a NUL byte (platform/handed_paths.h),
// at most 64 KiB per connection (more paths take more connections); the running one reports the paths of
// each connection as they were handed in, and what they name is checked by whoever takes them.
class SingleInstance : public QObject {
  Q_OBJECT
 public:
  explicit SingleInstance(QString socketPath = defaultSocketPath(QString(), nullptr),
                          QObject* parent = nullptr);
  ~SingleInstance() override;

  // The socket's path in the user's private folder (made when needed);
  // empty when no such folder can be had (the reason goes to the log, and to
  // why). dataFolder: the real path of the data folder, which the caller
  // checked (halvio::openDataFolder) and which must exist.
  static QString defaultSocketPath(const QString& dataFolder = QString(), QString* why = nullptr);
  // The folder the socket lives in without a usable runtime folder: made
  // 0700 when missing; empty (with why) when it is not a folder the user
  // alone can enter.
  static QString privateFolder(const QString& parent, QString* why = nullptr);

  // Hands files to a running instance of this user, each path as given (a
  // relative one made absolute, never cleaned); false when none answers
  // (within 2 seconds), the one listening belongs to another user, or a
  // path cannot be handed over (problem says which).
  bool handOver(const QStringList& files) const;
  // Why the socket cannot be had or the last hand-over found no one; empty
  // when neither.
  QString problem() const { return m_problem; }
  // Becomes the running instance (a stale socket of a dead one is removed);
  // false when the socket cannot be made.
  bool listen();

 signals:
  void filesReceived(const QStringList& paths);

 private:
  // One connection carrying one message of paths.
  bool handOverMessage(const QByteArray& message) const;

  QString m_path;
  mutable QString m_problem;
  QLocalServer* m_server = nullptr;
};

}  // namespace halvio::app
