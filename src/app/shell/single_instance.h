#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

namespace halvio::app {

// One application per user: a second start hands the files on its command
// line to the running one through a local socket only its user can reach
// ($XDG_RUNTIME_DIR/halvio.sock, else halvio-UID.sock in the temporary
// folder, mode 0600), and ends. The running one reads one absolute path per
// line (UTF-8), at most 64 KiB per connection, and reports them; what they
// name is checked by whoever takes them.
class SingleInstance : public QObject {
  Q_OBJECT
 public:
  explicit SingleInstance(QString socketPath = defaultSocketPath(), QObject* parent = nullptr);
  ~SingleInstance() override;

  static QString defaultSocketPath();

  // Hands files to a running instance; false when none answers (within
  // 2 seconds).
  bool handOver(const QStringList& files) const;
  // Becomes the running instance (a stale socket of a dead one is removed);
  // false when the socket cannot be made.
  bool listen();

 signals:
  void filesReceived(const QStringList& paths);

 private:
  QString m_path;
  QLocalServer* m_server = nullptr;
};

}  // namespace halvio::app
