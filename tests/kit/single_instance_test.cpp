// One application per user: a second start hands its files over the local
// socket; a stale socket of a dead instance is taken over; the socket lives in
// a folder only the user enters, and neither end talks to another user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLocalSocket>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "app/shell/single_instance.h"
#include "kit/qt_test_app.h"
#include "peers/temp_dir.h"

namespace {

using halvio::test::processUntil;

TEST(SingleInstance, ASecondStartHandsItsFilesToTheRunningOneAsAbsolutePaths) {
  halvio::test::qtApp();
  halvio::test::TempDir dir;
  const QString socket = QString::fromStdString(dir.path() + "/halvio.sock");
  halvio::app::SingleInstance running(socket);
  EXPECT_FALSE(running.handOver({"a.txt"})) << "nobody runs yet";
  ASSERT_TRUE(running.listen());
  struct stat st {};
  ASSERT_EQ(::stat(socket.toUtf8().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "only the user reaches it";
  QStringList received;
  QObject::connect(&running, &halvio::app::SingleInstance::filesReceived,
                   [&](const QStringList& paths) { received << paths; });
  bool handed = false;
  std::thread second([&] {
    halvio::app::SingleInstance other(socket);
    handed = other.handOver({"/tmp/one.txt", "relative name.jpg"});
  });
  ASSERT_TRUE(processUntil([&] { return received.size() == 2; }, 5000));
  second.join();
  EXPECT_TRUE(handed);
  EXPECT_EQ(received[0], "/tmp/one.txt");
  EXPECT_TRUE(received[1].startsWith('/'));
  EXPECT_TRUE(received[1].endsWith("/relative name.jpg"));
}

TEST(SingleInstance, AStaleSocketIsTakenOverAndOversizedMessagesAreDropped) {
  halvio::test::qtApp();
  halvio::test::TempDir dir;
  const QString socket = QString::fromStdString(dir.path() + "/halvio.sock");
  {
    halvio::app::SingleInstance dead(socket);
    ASSERT_TRUE(dead.listen());
  }
  halvio::test::writeFile(dir.path() + "/halvio.sock", "");  // left behind
  halvio::app::SingleInstance running(socket);
  ASSERT_TRUE(running.listen());
  int reports = 0;
  QObject::connect(&running, &halvio::app::SingleInstance::filesReceived, [&](const QStringList&) { ++reports; });
  std::thread flood([&] {
    QLocalSocket client;
    client.connectToServer(socket);
    if (!client.waitForConnected(2000)) return;
    client.write(QByteArray(200 * 1024, '/'));
    client.waitForBytesWritten(2000);
    client.disconnectFromServer();
  });
  halvio::test::processFor(800);
  flood.join();
  halvio::test::processFor(100);
  EXPECT_EQ(reports, 0);
}

// Each path crosses whole, whatever bytes its names hold: a folder name that
// ends in a line end does not make one path two (the second naming a file
// never handed in), and a path is not cleaned on its way ("x/../y" stays,
// a link's ".." being the link's). More paths than one message holds go in
// several, every one arriving.
TEST(SingleInstance, EachPathArrivesExactlyAsItWasHandedIn) {
  halvio::test::qtApp();
  halvio::test::TempDir dir;
  const QString socket = QString::fromStdString(dir.path() + "/halvio.sock");
  halvio::app::SingleInstance running(socket);
  EXPECT_FALSE(running.handOver({})) << "a start without files finds nobody running yet";
  ASSERT_TRUE(running.listen());
  QList<QStringList> received;
  QObject::connect(&running, &halvio::app::SingleInstance::filesReceived,
                   [&](const QStringList& paths) { received << paths; });
  const QString home = QString::fromStdString(dir.path());
  QStringList many;
  for (int i = 0; i < 40; ++i) many << home + "/" + QString(3000, QChar('a' + i % 26)) + QString::number(i);
  const struct {
    const char* what;
    QStringList handed;
  } cases[] = {
      {"a folder name ending in a line end", {home + "/DIR/x\nDIR/secret.txt"}},
      {"line ends, tabs, a carriage return and blanks",
       {"/tmp/a\n", "/tmp/\nb", "/tmp/c\r\n/d", "/tmp/tab\there", "/tmp/ two  blanks "}},
      {"escapes and letters of other scripts", {QString::fromUtf8("/tmp/esc\x1b[31mred.txt"), QString::fromUtf8("/tmp/\xc3\xa9t\xc3\xa9 %0A.jpg")}},
      {"a path that is not cleaned", {"/tmp/link/../x.txt", "/tmp/./y.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    received.clear();
    bool handed = false;
    std::thread second([&] { handed = halvio::app::SingleInstance(socket).handOver(c.handed); });
    ASSERT_TRUE(processUntil([&] { return !received.isEmpty(); }, 5000));
    second.join();
    EXPECT_TRUE(handed);
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received[0], c.handed);
  }
  // 120,000 bytes of paths: two messages, in order.
  received.clear();
  bool handed = false;
  std::thread second([&] { handed = halvio::app::SingleInstance(socket).handOver(many); });
  ASSERT_TRUE(processUntil([&] { QStringList all; for (const QStringList& part : received) all << part; return all.size() == many.size(); }, 10000));
  second.join();
  EXPECT_TRUE(handed);
  EXPECT_GE(received.size(), 2);
  QStringList all;
  for (const QStringList& part : received) all << part;
  EXPECT_EQ(all, many);
}

// What the running instance takes of a connection: the paths ended by their
// NUL byte, and nothing of a message cut short (a path cut short may name
// another file: "/home/u/secret.txt" of "/home/u/secret.txt.bak").
TEST(SingleInstance, APathCutShortIsNotTaken) {
  halvio::test::qtApp();
  halvio::test::TempDir dir;
  const QString socket = QString::fromStdString(dir.path() + "/halvio.sock");
  halvio::app::SingleInstance running(socket);
  ASSERT_TRUE(running.listen());
  QStringList received;
  int reports = 0;
  QObject::connect(&running, &halvio::app::SingleInstance::filesReceived, [&](const QStringList& paths) {
    received << paths;
    ++reports;
  });
  std::thread client([&] {
    QLocalSocket raw;
    raw.connectToServer(socket);
    if (!raw.waitForConnected(2000)) return;
    raw.write(QByteArray("/home/u/a.txt\0relative.txt\0\0/home/u/secret.txt", 46));
    raw.waitForBytesWritten(2000);
    raw.disconnectFromServer();
  });
  ASSERT_TRUE(processUntil([&] { return reports == 1; }, 5000));
  client.join();
  EXPECT_EQ(received, QStringList{"/home/u/a.txt"});
}

// Sets an environment variable for one scope (unset when value is null).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (m_old) ::setenv(m_name, m_old->c_str(), 1);
    else ::unsetenv(m_name);
  }

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(SingleInstance, WithoutARuntimeFolderTheSocketLivesInAFolderOnlyTheUserEnters) {
  halvio::test::qtApp();
  halvio::test::TempDir tmp;
  const ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  const std::string own = tmp.path() + "/halvio-" + std::to_string(::getuid());
  {
    const ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(halvio::app::SingleInstance::defaultSocketPath().toStdString(), own + "/halvio.sock");
    EXPECT_TRUE(S_ISDIR(modeOf(own)));
    EXPECT_EQ(modeOf(own) & 07777, 0700u) << "made for the user alone";
    // The same folder again, as the next start finds it.
    EXPECT_EQ(halvio::app::SingleInstance::defaultSocketPath().toStdString(), own + "/halvio.sock");
  }
  // A runtime folder open to others is passed over for the private one.
  halvio::test::TempDir open;
  ::chmod(open.path().c_str(), 0755);
  {
    const ScopedEnv runtime("XDG_RUNTIME_DIR", open.path().c_str());
    EXPECT_EQ(halvio::app::SingleInstance::defaultSocketPath().toStdString(), own + "/halvio.sock");
  }
  ::rmdir(own.c_str());

  // A folder of that name that someone made first is never used.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"open to others", [](const std::string& p) { ::mkdir(p.c_str(), 0700), ::chmod(p.c_str(), 0777); }},
      {"another user's", [](const std::string& p) { ::mkdir(p.c_str(), 0700), (void)!::chown(p.c_str(), 65534, 65534); }},
      {"a link to a private folder",
       [&tmp](const std::string& p) {
         ::mkdir((tmp.path() + "/elsewhere").c_str(), 0700);
         (void)!::symlink((tmp.path() + "/elsewhere").c_str(), p.c_str());
       }},
      {"a file", [](const std::string& p) { halvio::test::writeFile(p, "", 0600); }},
  };
  const ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    halvio::test::TempDir parent;
    const ScopedEnv dir("TMPDIR", parent.path().c_str());
    const std::string taken = parent.path() + "/halvio-" + std::to_string(::getuid());
    c.make(taken);
    QString why;
    EXPECT_TRUE(halvio::app::SingleInstance::privateFolder(QString::fromStdString(parent.path()), &why).isEmpty());
    EXPECT_FALSE(why.isEmpty());
    EXPECT_TRUE(halvio::app::SingleInstance::defaultSocketPath().isEmpty());
    halvio::app::SingleInstance instance(halvio::app::SingleInstance::defaultSocketPath());
    EXPECT_FALSE(instance.handOver({"/tmp/a.txt"}));
    EXPECT_FALSE(instance.listen());
  }
}

// Another user took the temporary folder's name first (TMPDIR a folder every
// user may write to, no runtime folder): the socket lives in the data folder,
// which only its user enters (checked by the caller, never chmodded here),
// and a second start hands its file over. A path too long for a local
// socket is named as such, never cut short.
TEST(SingleInstance, AnotherUsersFolderInTheTemporaryFolderDoesNotStopTheHandOver) {
  halvio::test::qtApp();
  halvio::test::TempDir tmp;
  ::chmod(tmp.path().c_str(), 01777);
  const std::string taken = tmp.path() + "/halvio-" + std::to_string(::getuid());
  ::mkdir(taken.c_str(), 0700);
  if (::getuid() == 0) {
    ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
  }
  const ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  const ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  if (::getuid() == 0) {
    EXPECT_TRUE(halvio::app::SingleInstance::defaultSocketPath().isEmpty()) << "the temporary folder's is taken";
  }
  halvio::test::TempDir data;
  ::chmod(data.path().c_str(), 0755);
  QString why;
  const QString socket =
      halvio::app::SingleInstance::defaultSocketPath(QString::fromStdString(data.path()), &why);
  const std::string own = data.path() + "/halvio-" + std::to_string(::getuid());
  EXPECT_EQ(socket.toStdString(), own + "/halvio.sock") << why.toStdString();
  EXPECT_EQ(modeOf(own) & 07777, 0700u);
  EXPECT_EQ(modeOf(data.path()) & 07777, 0755u) << "the data folder keeps its mode";
  halvio::app::SingleInstance running(socket);
  ASSERT_TRUE(running.listen());
  QStringList received;
  QObject::connect(&running, &halvio::app::SingleInstance::filesReceived,
                   [&](const QStringList& paths) { received << paths; });
  bool handed = false;
  std::thread second([&] {
    halvio::app::SingleInstance other(
        halvio::app::SingleInstance::defaultSocketPath(QString::fromStdString(data.path())));
    handed = other.handOver({"/tmp/handme.txt"});
  });
  ASSERT_TRUE(processUntil([&] { return received.size() == 1; }, 5000));
  second.join();
  EXPECT_TRUE(handed);
  EXPECT_EQ(received.value(0), "/tmp/handme.txt");

  const QString deep = QString::fromStdString(data.path() + "/" + std::string(120, 'd'));
  ASSERT_EQ(::mkdir(QFile::encodeName(deep).constData(), 0700), 0);
  why.clear();
  EXPECT_TRUE(halvio::app::SingleInstance::defaultSocketPath(deep, &why).isEmpty());
  EXPECT_TRUE(why.contains("longer than a local socket's path may be")) << why.toStdString();
  halvio::app::SingleInstance nowhere(QString{});
  EXPECT_FALSE(nowhere.handOver({"/tmp/a.txt"}));
  EXPECT_FALSE(nowhere.problem().isEmpty());
}

// A child process of user nobody (65534) that runs body and reports its
// result through a pipe; nothing but system calls in the child.
class ForeignProcess {
 public:
  template <typename Body>
  explicit ForeignProcess(Body body) {
    if (::pipe(m_ready) != 0 || ::pipe(m_result) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(m_ready[0]);
      ::close(m_result[0]);
      long result = -1;
      if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0)
        result = body(m_ready[1]);
      (void)!::write(m_result[1], &result, sizeof result);
      ::_exit(0);
    }
    ::close(m_ready[1]);
    ::close(m_result[1]);
  }
  ~ForeignProcess() {
    ::close(m_ready[0]);
    ::close(m_result[0]);
    if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
  }
  // Blocks until the child says it is ready (true) or ended without it.
  bool waitReady() {
    char c = 0;
    return ::read(m_ready[0], &c, 1) == 1;
  }
  long result() {
    long value = -2;
    return ::read(m_result[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value) ? value : -2;
  }

 private:
  int m_ready[2] = {-1, -1};
  int m_result[2] = {-1, -1};
  pid_t m_pid = -1;
};

// Waits up to ms for fd to become readable.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

TEST(SingleInstance, NoFileGoesToAListenerOfAnotherUserAndNoneIsTakenFromOne) {
  halvio::test::qtApp();
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  halvio::test::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const std::string path = dir.path() + "/halvio.sock";

  // Another user listens first on the name: it gets nothing.
  {
    ForeignProcess stranger([&path](int ready) -> long {
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 4) != 0)
        return -1;
      ::chmod(path.c_str(), 0777);
      (void)!::write(ready, "r", 1);
      if (!readable(s, 5000)) return -1;
      const int c = ::accept(s, nullptr, nullptr);
      long got = 0;
      char buffer[256];
      for (ssize_t n; readable(c, 5000) && (n = ::read(c, buffer, sizeof buffer)) > 0;) got += n;
      return got;
    });
    ASSERT_TRUE(stranger.waitReady());
    halvio::app::SingleInstance second(QString::fromStdString(path));
    EXPECT_FALSE(second.handOver({"/home/user/secret.txt"}));
    EXPECT_EQ(stranger.result(), 0) << "the stranger read no file name";
  }
  ::unlink(path.c_str());

  // The running instance drops a client of another user, and takes its own
  // user's files after it.
  halvio::app::SingleInstance running(QString::fromStdString(path));
  ASSERT_TRUE(running.listen());
  ::chmod(path.c_str(), 0777);
  QStringList received;
  QObject::connect(&running, &halvio::app::SingleInstance::filesReceived,
                   [&](const QStringList& paths) { received << paths; });
  {
    ForeignProcess stranger([&path](int ready) -> long {
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
      const char line[] = "/etc/planted.txt\n";
      const long sent = ::write(s, line, sizeof line - 1);
      (void)!::write(ready, "r", 1);
      ::shutdown(s, SHUT_WR);
      return sent;
    });
    ASSERT_TRUE(stranger.waitReady());
    EXPECT_GT(stranger.result(), 0) << "the stranger reached the socket";
  }
  std::thread own([&] {
    halvio::app::SingleInstance other(QString::fromStdString(path));
    other.handOver({"/tmp/own.txt"});
  });
  ASSERT_TRUE(processUntil([&] { return received.contains("/tmp/own.txt"); }, 5000));
  own.join();
  EXPECT_EQ(received, QStringList{"/tmp/own.txt"});
}

}  // namespace
