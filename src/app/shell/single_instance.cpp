#include "app/shell/single_instance.h"

#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <memory>

namespace halvio::app {
namespace {

constexpr qint64 kMaxMessage = 64 * 1024;

}  // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent) : QObject(parent), m_path(std::move(socketPath)) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultSocketPath() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QFileInfo(runtime).isDir()) return runtime + "/halvio.sock";
  return QDir::tempPath() + QStringLiteral("/halvio-%1.sock").arg(::getuid());
}

bool SingleInstance::handOver(const QStringList& files) const {
  QLocalSocket socket;
  socket.connectToServer(m_path);
  if (!socket.waitForConnected(2000)) return false;
  QByteArray message;
  for (const QString& file : files) message += QFileInfo(file).absoluteFilePath().toUtf8() + '\n';
  socket.write(message);
  socket.flush();
  while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(2000)) {
  }
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(2000);
  return true;
}

bool SingleInstance::listen() {
  m_server = new QLocalServer(this);
  m_server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!m_server->listen(m_path)) {
    // A socket left by an instance that died: nobody answers on it.
    QLocalSocket probe;
    probe.connectToServer(m_path);
    if (probe.waitForConnected(500)) return false;
    QLocalServer::removeServer(m_path);
    if (!m_server->listen(m_path)) return false;
  }
  connect(m_server, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
      auto buffer = std::make_shared<QByteArray>();
      connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer] {
        buffer->append(socket->readAll());
        if (buffer->size() > kMaxMessage) {
          buffer->clear();
          socket->abort();
        }
      });
      connect(socket, &QLocalSocket::disconnected, this, [this, socket, buffer] {
        buffer->append(socket->readAll());
        QStringList paths;
        for (const QByteArray& line : buffer->split('\n'))
          if (!line.isEmpty() && line.startsWith('/')) paths << QString::fromUtf8(line);
        socket->deleteLater();
        if (!paths.isEmpty()) emit filesReceived(paths);
      });
    }
  });
  return true;
}

}  // namespace halvio::app
