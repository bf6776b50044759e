/*
 * Carries file paths from a second start of the program to the first over a local socket.
 * defaultSocketPath() picks the socket's place, and both sides work on that same path: handOver()
 * is the client, splitting the paths into messages and sending each over its own connection, while
 * listen() is the server, collecting a connection's bytes until it closes and then emitting
 * filesReceived. Each side compares the other's user id with its own before any path is sent or
 * read. Reasons for a failed hand-over are left in m_problem.
 */
#include "app/shell/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/handed_paths.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/printable_text.h"

namespace halvio::app {
namespace {

// A real folder (not a link) of this user that no one else may enter.
bool isPrivateFolder(const QString& path, QString* why) {
  // An empty problem text means the folder passed; why is written only on failure.
  const std::string problem = halvio::privateFolderProblem(QFile::encodeName(path).toStdString(), false);
  if (!problem.empty() && why) *why = path + ": " + QString::fromStdString(problem);
  return problem.empty();
}

// The user id of the process at the other end of a connected local socket;
// -1 when it cannot be told.
long long peerUid(qintptr descriptor) {
  // Returned as long long so that -1 stays apart from every real id: a 32-bit unsigned id of
  // 4294967295 remains that number and does not turn into -1.
  struct ucred credentials {};
  socklen_t size = sizeof credentials;
  if (descriptor < 0 ||
      ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials)
    return -1;
  return credentials.uid;
}

bool peerIsThisUser(const QLocalSocket& socket) {
  // An unknown peer gives -1, which no cast user id equals, so it counts as a stranger.
  return peerUid(socket.socketDescriptor()) == static_cast<long long>(::getuid());
}

}  // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent) : QObject(parent), m_path(std::move(socketPath)) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::privateFolder(const QString& parent, QString* why) {
  const QString folder = parent + QStringLiteral("/halvio-%1").arg(::getuid());
  const QByteArray name = QFile::encodeName(folder);
  // An existing name is not an error here, but it may be a link or belong to someone else, so the
  // check below runs whether or not the folder was just made.
  if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
    if (why) *why = folder + ": " + QString::fromLocal8Bit(std::strerror(errno));
    return {};
  }
  return isPrivateFolder(folder, why) ? folder : QString();
}

QString SingleInstance::defaultSocketPath(const QString& dataFolder, QString* whyNone) {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  QString why;
  // A runtime folder that fails the check is logged and passed over, not treated as the end: the
  // data folder is tried next.
  if (!runtime.isEmpty() && isPrivateFolder(runtime, &why)) return runtime + "/halvio.sock";
  if (!runtime.isEmpty())
    HALVIO_LOG("single instance: runtime folder not used: " << halvio::quotedForLog(why.toStdString()));
  // The data folder, checked by the caller (halvio::openDataFolder): no
  // other user can take a name in it.
  const QString folder = privateFolder(dataFolder.isEmpty() ? QDir::tempPath() : dataFolder, &why);
  QString path = folder.isEmpty() ? QString() : folder + "/halvio.sock";
  // The path needs room for its closing NUL, hence >=. With a 108-byte sun_path, as on Linux, 107
  // bytes is the longest accepted. The encoded bytes are counted, not the characters, since one
  // letter may take several bytes.
  if (QFile::encodeName(path).size() >= static_cast<int>(sizeof(sockaddr_un::sun_path))) {
    why = path + ": longer than a local socket's path may be (" +
          QString::number(sizeof(sockaddr_un::sun_path) - 1) + " bytes)";
    path.clear();
  }
  if (path.isEmpty()) {
    HALVIO_LOG(
        "single instance: no private folder for the socket: " << halvio::quotedForLog(why.toStdString()));
    if (whyNone) *whyNone = "no private folder for its socket: " + why;
  }
  return path;
}

bool SingleInstance::handOver(const QStringList& files) const {
  if (m_path.isEmpty()) {
    if (m_problem.isEmpty()) m_problem = "no private folder for its socket (see the log)";
    return false;
  }
  // Each path as the file system takes it, made absolute here (relative to
  // this start's folder) and never cleaned up: ".." after a link is the
  // link's, as it was for the one who typed it.
  std::vector<std::string> paths;
  const QByteArray here = QFile::encodeName(QDir::currentPath());
  for (const QString& file : files) {
    const QByteArray path = QFile::encodeName(file);
    // Started in /home/u, "a/../b.txt" becomes "/home/u/a/../b.txt". The running instance has its
    // own current folder, so a relative path would mean something else there.
    paths.push_back((path.startsWith('/') ? path : here + '/' + path).toStdString());
  }
  std::vector<std::string> leftOut;
  const std::vector<std::string> messages = halvio::handedPathBatches(paths, &leftOut);
  // Checked before the first connection, so one path that does not fit stops the whole hand-over
  // with nothing sent.
  if (!leftOut.empty()) {
    m_problem = "a path cannot be handed over: " +
                QString::fromStdString(halvio::printableName(halvio::quotedForLog(leftOut.front())));
    return false;
  }
  // One connection per message (at least one: a start without files still
  // finds the running instance and ends).
  if (messages.empty()) return handOverMessage(QByteArray());
  // Stops at the first message that fails, whose reason handOverMessage has put in m_problem.
  for (const std::string& message : messages)
    if (!handOverMessage(QByteArray::fromStdString(message))) return false;
  return true;
}

bool SingleInstance::handOverMessage(const QByteArray& message) const {
  QLocalSocket socket;
  socket.connectToServer(m_path);
  if (!socket.waitForConnected(2000)) {
    const QLocalSocket::LocalSocketError error = socket.error();
    m_problem =
        "no running instance answers on " + m_path + ": " +
        (error == QLocalSocket::ServerNotFoundError      ? QStringLiteral("nothing listens there")
         : error == QLocalSocket::ConnectionRefusedError ? QStringLiteral("the connection was refused")
         : error == QLocalSocket::SocketTimeoutError     ? QStringLiteral("no answer within 2 s")
                                                         : socket.errorString());
    return false;
  }
  // Must come before the write: once connected, the listener could read whatever is sent.
  if (!peerIsThisUser(socket)) {
    HALVIO_LOG("single instance: the listener on " << halvio::quotedForLog(m_path.toStdString())
                                                   << " is another user's; nothing handed over");
    m_problem = "the listener on " + m_path + " is another user's";
    socket.abort();
    return false;
  }
  socket.write(message);
  socket.flush();
  // The body is empty because the wait does the work. Each round allows 2 s for some bytes to
  // leave, and the loop ends when none are left or a wait fails.
  while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(2000)) {
  }
  // Closing is what marks the end of the message: the receiver reads the paths out only when the
  // connection is gone.
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(2000);
  return true;
}

bool SingleInstance::listen() {
  if (m_path.isEmpty()) return false;
  m_server = new QLocalServer(this);
  // Set before listen(), because the option applies when the socket is created.
  m_server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!m_server->listen(m_path)) {
    // A socket left by an instance that died: nobody answers on it.
    QLocalSocket probe;
    probe.connectToServer(m_path);
    // Something answered, so the socket is in use and must not be removed; this start does not
    // become the running instance.
    if (probe.waitForConnected(500)) return false;
    QLocalServer::removeServer(m_path);
    if (!m_server->listen(m_path)) return false;
  }
  connect(m_server, &QLocalServer::newConnection, this, [this] {
    // One newConnection signal may stand for several waiting clients, so the queue is emptied.
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
      if (!peerIsThisUser(*socket)) {
        HALVIO_LOG("single instance: a client of another user dropped");
        socket->abort();
        socket->deleteLater();
        continue;
      }
      // Bytes may arrive in several pieces. The two handlers below share this buffer, which is
      // freed when the last of them goes with the socket.
      auto buffer = std::make_shared<QByteArray>();
      connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer] {
        buffer->append(socket->readAll());
        if (buffer->size() > static_cast<qsizetype>(halvio::kMaxHandedPathsMessage)) {
          // Cleared before the abort, since abort may emit disconnected at once and that handler
          // reads the same buffer; an oversized message thus reports none of its paths.
          buffer->clear();
          socket->abort();
        }
      });
      connect(socket, &QLocalSocket::disconnected, this, [this, socket, buffer] {
        // Picks up bytes that came in with the close and had no readyRead of their own, which is
        // why the size is tested again.
        buffer->append(socket->readAll());
        if (buffer->size() > static_cast<qsizetype>(halvio::kMaxHandedPathsMessage)) buffer->clear();
        QStringList paths;
        for (const std::string& path : halvio::readHandedPaths(buffer->toStdString()))
          paths << QFile::decodeName(QByteArray::fromStdString(path));
        // Deferred, because this runs inside a signal of the socket itself.
        socket->deleteLater();
        // A connection that yields no paths, such as a start without files, emits nothing.
        if (!paths.isEmpty()) emit filesReceived(paths);
      });
    }
  });
  return true;
}

}  // namespace halvio::app
