// One application per user: a second start hands its files over the local
// socket; a stale socket of a dead instance is taken over.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QLocalSocket>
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

}  // namespace
