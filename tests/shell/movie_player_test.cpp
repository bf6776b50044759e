// The movie player: an MP4 made by ffmpeg at test time, played from the real
// smbd through the streaming server to its end, then the next file, which
// cannot be played and says so; the track buttons; the time-out of a network
// address that never becomes playable, and a cached file that never times out;
// files with sound on a computer without an audio output device (as here and
// in CI: no sound server), where Space does not pretend to play a file that
// is only sound; Space pausing and playing again; a stream of a device that
// stopped, named with its cause, and tried again; "Connecting..." over the
// picture while a stream is opened; the streaming port taken by another
// program, named, and tried again once it is free.
#include "shell/media_fixture.h"

#include <boost/filesystem.hpp>
#include <memory>

#include <QDialog>
#include <QLabel>
#include <QAudioDevice>
#include <QMediaDevices>
#include <QMediaMetaData>
#include <QSlider>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest/QTest>

#include "app/kit/strings.h"
#include "app/screens/my_movie_player_view_controller.h"
#include "app/screens/screen_factories.h"
#include "media/streaming/streaming_server.h"
#include "peers/child_process.h"

namespace halvio::test {
namespace {

using halvio::app::MyMoviePlayerViewController;

bool haveFfmpeg() {
  return runCommand({"sh", "-c", "command -v ffmpeg"}, {}, std::chrono::seconds(10)).exitCode == 0;
}

// Seconds of generated video, no sound, as an MP4 at path.
void makeClip(const std::string& path, int seconds = 2) {
  CommandResult made = runCommand({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                   "testsrc=duration=" + std::to_string(seconds) + ":size=160x120:rate=10", "-c:v",
                                   "mpeg4", "-q:v", "5", "-f", "mp4", path},
                                  {}, std::chrono::seconds(60));
  ASSERT_EQ(made.exitCode, 0) << made.output;
}

// Two seconds of a tone at path: with a picture (an MP4 with AAC sound) or
// without one (a WAV file).
void makeSound(const std::string& path, bool withPicture) {
  std::vector<std::string> command = {"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                      "sine=frequency=440:duration=2"};
  if (withPicture)
    for (const char* arg : {"-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=10", "-c:v", "mpeg4", "-q:v",
                            "5", "-c:a", "aac", "-shortest", "-f", "mp4"})
      command.push_back(arg);
  command.push_back(path);
  CommandResult made = runCommand(command, {}, std::chrono::seconds(60));
  ASSERT_EQ(made.exitCode, 0) << made.output;
}

// The text of the alert shown over parent; empty when none.
QString alertText(QWidget* parent) {
  for (QDialog* dialog : parent->findChildren<QDialog*>())
    if (dialog->isVisible())
      if (auto* label = dialog->findChild<QLabel*>("alertMessage")) return label->text();
  return QString();
}

class Player : public MediaFixture {
 protected:
  void SetUp() override {
    if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg missing: run scripts/setup";
    MediaFixture::SetUp();
    openWindow();
  }

  // Videos/clip.mp4 on the device, listed: items holds its file.
  void clipOnTheDevice(std::vector<boost::shared_ptr<File>>& items) {
    boost::filesystem::create_directories(bed->sharePath() + "/Videos");
    makeClip(bed->sharePath() + "/Videos/clip.mp4");
    boost::shared_ptr<File> videos = child(shareRoot, "Videos");
    ASSERT_TRUE(videos);
    items = files(videos, {"clip.mp4"});
    ASSERT_EQ(items.size(), 1u);
  }

  MyMoviePlayerViewController* present(QList<QUrl> urls, int index) {
    auto* screen = new MyMoviePlayerViewController(std::move(urls), index);
    root->present(screen);
    EXPECT_TRUE(processUntil([&] { return host->top() == screen; }, 2000));
    return screen;
  }
};

TEST_F(Player, PlaysAnMp4FromTheDeviceToItsEndThenShowsWhyTheNextCannotBePlayed) {
  signInAndConnect();
  if (IsSkipped() || HasFatalFailure()) return;
  boost::filesystem::create_directories(bed->sharePath() + "/Videos");
  makeClip(bed->sharePath() + "/Videos/clip.mp4");
  writeFile(bed->sharePath() + "/Videos/damaged.mp4", std::string(20000, 'x'));
  boost::shared_ptr<File> videos = child(shareRoot, "Videos");
  ASSERT_TRUE(videos);
  auto items = files(videos, {"clip.mp4", "damaged.mp4"});
  ASSERT_EQ(items.size(), 2u);

  auto* screen = static_cast<MyMoviePlayerViewController*>(halvio::app::makeMoviePlayer(items, 0));
  ASSERT_EQ(screen->contentURLs().size(), 2);
  EXPECT_TRUE(screen->contentURLs()[0].toString().startsWith("http://127.0.0.1:8787/"))
      << screen->contentURLs()[0].toString().toStdString();
  bool connectingGone = false;
  std::vector<int> ended;
  QObject::connect(screen, &MyMoviePlayerViewController::endOfMedia, [&](int index) { ended.push_back(index); });
  root->present(screen);
  ASSERT_TRUE(processUntil([&] { return host->top() == screen; }, 2000));
  EXPECT_EQ(screen->controlsTitle(), "clip.mp4");

  qint64 furthest = 0;
  ASSERT_TRUE(processUntil(
      [&] {
        if (screen->activeIndex() == 0) furthest = std::max(furthest, screen->player()->position());
        if (furthest > 0) connectingGone = connectingGone || screen->connectingText().isEmpty();
        if (furthest > 0 && furthest < 1200) saveScreenshot(window.get(), "player-playing");
        return !ended.empty();
      },
      20000))
      << screen->errorText().toStdString();
  EXPECT_GE(furthest, 1000) << "the position advanced through the clip";
  EXPECT_TRUE(connectingGone) << "\"Connecting...\" stayed over the picture while it played";
  EXPECT_GT(screen->videoView()->framesShown(), 5) << "the pictures were shown";
  EXPECT_EQ(ended, std::vector<int>{0});
  EXPECT_EQ(screen->activeIndex(), 1) << "the next file follows";
  EXPECT_EQ(screen->controlsTitle(), "damaged.mp4");
  ASSERT_TRUE(processUntil([&] { return !screen->errorText().isEmpty(); }, 15000));
  EXPECT_TRUE(screen->errorText().startsWith(halvio::kit::localized("SOME_ERROR_TRY_AGAIN")));
  EXPECT_EQ(host->top(), screen) << "the error stays on screen";
  saveScreenshot(window.get(), "player-error");
}

TEST_F(Player, TrackButtonsMoveThroughTheListAndCloseAtItsEnds) {
  QTemporaryDir dir;
  const QUrl a = QUrl::fromLocalFile(dir.filePath("a.mp4")), b = QUrl::fromLocalFile(dir.filePath("b.mp4")),
             last = QUrl::fromLocalFile(dir.filePath("c.mp4"));
  const struct {
    QList<QUrl> urls;
    int index;
    bool next;  // else previous
    int playing;  // -1: the screen closes
  } cases[] = {
      {{a}, 0, true, -1}, {{a}, 0, false, -1}, {{a, b, last}, 2, true, -1},
      {{a, b, last}, 2, false, 1}, {{a, b, last}, 0, true, 1}, {{a, b, last}, 0, false, -1},
  };
  for (const auto& c : cases) {
    MyMoviePlayerViewController* screen = present(c.urls, c.index);
    if (c.next)
      screen->nextTrackClicked();
    else
      screen->prevTrackClicked();
    if (c.playing < 0) {
      EXPECT_TRUE(processUntil([&] { return host->top() == root; }, 2000)) << c.index << c.next;
      continue;
    }
    EXPECT_EQ(screen->activeIndex(), c.playing);
    EXPECT_EQ(screen->controlsTitle(), c.urls[c.playing].fileName());
    screen->leaveFullscreen();
    EXPECT_TRUE(processUntil([&] { return host->top() == root; }, 2000));
  }
}

TEST_F(Player, AStreamThatNeverBecomesPlayableClosesThePlayerAndSaysSoOnce) {
  // A server that takes the connection and never answers.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  QList<QTcpSocket*> held;
  QObject::connect(&silent, &QTcpServer::newConnection, [&] { held << silent.nextPendingConnection(); });
  const QUrl url(QStringLiteral("http://127.0.0.1:%1/token/1/clip.mp4").arg(silent.serverPort()));
  auto* screen = new MyMoviePlayerViewController({url}, 0);
  screen->setNetworkTimeoutForTesting(1500);
  screen->setOriginSource([](int) { return MyMoviePlayerViewController::Origin{QStringLiteral("Home NAS"), QString(), QString()}; });
  root->present(screen);
  // While it waits, the picture says so (and names the device), never a
  // silent black screen.
  EXPECT_EQ(screen->connectingText(), halvio::kit::localized("CONNECTING_") + "\nHome NAS");
  EXPECT_TRUE(screen->findChild<QWidget*>("playerConnecting")->isVisible());
  saveScreenshot(window.get(), "player-connecting");
  ASSERT_TRUE(processUntil([&] { return host->top() == root; }, 10000)) << "closed after the time-out";
  ASSERT_TRUE(processUntil([&] { return !alertText(root).isEmpty(); }, 2000));
  EXPECT_EQ(alertText(root), halvio::kit::localized("SOME_ERROR_TRY_AGAIN"));
  EXPECT_EQ(root->findChildren<QDialog*>().size(), 1);
  saveScreenshot(window.get(), "player-timed-out");
}

TEST_F(Player, ACachedFileNeverTimesOut) {
  QTemporaryDir dir;
  makeClip(dir.filePath("clip.mp4").toStdString());
  auto* screen = new MyMoviePlayerViewController({QUrl::fromLocalFile(dir.filePath("clip.mp4"))}, 0);
  screen->setNetworkTimeoutForTesting(200);
  root->present(screen);
  processFor(1000);
  EXPECT_EQ(host->top(), screen);
  EXPECT_TRUE(screen->errorText().isEmpty()) << screen->errorText().toStdString();
  EXPECT_TRUE(alertText(root).isEmpty());
}

// A cached copy kept under a bounded name of its own (the device's name is
// longer than the local file system takes) is titled with the device's name.
TEST_F(Player, ACachedCopyIsTitledWithTheDevicesName) {
  QTemporaryDir dir;
  const QString kept = QString(30, QChar(0x20AC)) + "~" + QString(64, QLatin1Char('0')) + ".mp4";
  makeClip(dir.filePath(kept).toStdString());
  auto* screen = new MyMoviePlayerViewController({QUrl::fromLocalFile(dir.filePath(kept))}, 0);
  const QString name = QString(120, QChar(0x20AC)) + ".mp4";
  screen->setOriginSource([name](int) {
    return MyMoviePlayerViewController::Origin{QStringLiteral("Home NAS"), QString(), name};
  });
  root->present(screen);
  processFor(200);
  EXPECT_EQ(screen->controlsTitle(), name);
}

// Qt's warnings while a case runs.
class QtWarnings {
 public:
  QtWarnings() { m_previous = qInstallMessageHandler(&QtWarnings::record); }
  ~QtWarnings() { qInstallMessageHandler(m_previous); }
  static QStringList& seen() {
    static QStringList messages;
    return messages;
  }

 private:
  static void record(QtMsgType, const QMessageLogContext&, const QString& message) { seen().append(message); }
  QtMessageHandler m_previous;
};

// The device's smbd stopped under a stream: the player names the device and
// the cause, shows nothing as playing, and Try again (or Space) asks again;
// the failed request is reported once.
TEST_F(Player, AStreamOfAStoppedDeviceNamesItAndTheCauseAndOffersToTryAgain) {
  signInAndConnect();
  if (IsSkipped() || HasFatalFailure()) return;
  std::vector<boost::shared_ptr<File>> items;
  clipOnTheDevice(items);
  if (HasFatalFailure()) return;
  bed->stopDevice();
  QtWarnings::seen().clear();
  QtWarnings warnings;
  auto* screen = static_cast<MyMoviePlayerViewController*>(halvio::app::makeMoviePlayer(items, 0));
  root->present(screen);
  ASSERT_TRUE(processUntil([&] { return !screen->errorText().isEmpty(); }, 20000));
  const QString name = QString::fromStdString(device->name());
  EXPECT_TRUE(screen->errorText().startsWith(name)) << screen->errorText().toStdString();
  EXPECT_NE(screen->errorText().indexOf("refused"), -1) << screen->errorText().toStdString();
  EXPECT_EQ(screen->playPauseButton()->text(), ">") << "nothing plays";
  EXPECT_NE(screen->player()->playbackState(), QMediaPlayer::PlayingState);
  EXPECT_TRUE(screen->tryAgainButton()->isVisible());
  EXPECT_EQ(host->top(), screen) << "the message stays on screen";
  saveScreenshot(window.get(), "player-device-stopped");
  for (const char* how : {"button", "Space"}) {
    if (std::string(how) == "button")
      screen->tryAgainButton()->click();
    else
      screen->togglePlayPause();
    EXPECT_TRUE(screen->errorText().isEmpty()) << how << ": asked again";
    EXPECT_FALSE(screen->tryAgainButton()->isVisible()) << how;
    ASSERT_TRUE(processUntil([&] { return !screen->errorText().isEmpty(); }, 20000)) << how;
    EXPECT_TRUE(screen->errorText().startsWith(name)) << how;
  }
  processFor(300);
  for (const QString& message : QtWarnings::seen())
    EXPECT_EQ(message.indexOf("must only be called once"), -1) << message.toStdString();
}

// Another program holds the streaming server's port (a second user plays a
// clip): the player plays all the same, from another free port. Where the
// server may take no other port it says so, with the system's reason and
// the port, and Try again plays the file once the port is free.
TEST_F(Player, AStreamingPortTakenByAnotherProgramIsLeftForAnotherOrNamedWithTryAgain) {
  signInAndConnect();
  if (IsSkipped() || HasFatalFailure()) return;
  std::vector<boost::shared_ptr<File>> items;
  clipOnTheDevice(items);
  if (HasFatalFailure()) return;
  StreamingServer::instance().stop();
  ASSERT_TRUE(processUntil([] { return !StreamingServer::instance().serving(); }, 10000));
  auto other = std::make_unique<QTcpServer>();
  ASSERT_TRUE(other->listen(QHostAddress::LocalHost, 8787)) << other->errorString().toStdString();

  {
    // The clip is short: the player may end and close by itself.
    QPointer<MyMoviePlayerViewController> playing =
        static_cast<MyMoviePlayerViewController*>(halvio::app::makeMoviePlayer(items, 0));
    root->present(playing);
    const QUrl address = playing->contentURLs()[0];
    EXPECT_EQ(address.host(), "127.0.0.1") << address.toString().toStdString();
    EXPECT_NE(address.port(), 8787) << address.toString().toStdString();
    std::string shown;
    ASSERT_TRUE(processUntil(
        [&] {
          if (playing) shown = playing->errorText().toStdString();
          return !playing || playing->player()->position() > 0;
        },
        20000))
        << shown;
    EXPECT_TRUE(shown.empty()) << shown;
    if (playing) playing->leaveFullscreen();
    ASSERT_TRUE(processUntil([&] { return host->top() == root; }, 5000));
  }
  StreamingServer::instance().stop();
  ASSERT_TRUE(processUntil([] { return !StreamingServer::instance().serving(); }, 10000));

  StreamingServer::instance().setOtherPortWhenTaken(false);
  auto* screen = static_cast<MyMoviePlayerViewController*>(halvio::app::makeMoviePlayer(items, 0));
  root->present(screen);
  ASSERT_TRUE(processUntil([&] { return !screen->errorText().isEmpty(); }, 10000));
  const std::string shown = screen->errorText().toStdString();
  EXPECT_NE(shown.find("Address already in use"), std::string::npos) << shown;
  EXPECT_NE(shown.find("127.0.0.1: port 8787 in use by another program"), std::string::npos) << shown;
  EXPECT_TRUE(screen->tryAgainButton()->isVisible());
  EXPECT_TRUE(screen->connectingText().isEmpty());
  EXPECT_EQ(screen->controlsTitle(), "clip.mp4");
  saveScreenshot(window.get(), "player-port-taken");

  other.reset();
  StreamingServer::instance().setOtherPortWhenTaken(true);
  screen->tryAgainButton()->click();
  EXPECT_TRUE(screen->errorText().isEmpty());
  EXPECT_TRUE(screen->contentURLs()[0].toString().startsWith("http://127.0.0.1:8787/"))
      << screen->contentURLs()[0].toString().toStdString();
  QPointer<MyMoviePlayerViewController> again = screen;
  std::string error;
  ASSERT_TRUE(processUntil(
      [&] {
        if (again) error = again->errorText().toStdString();
        return !again || again->player()->position() > 0;
      },
      20000))
      << error;
  EXPECT_TRUE(error.empty()) << error;
}

TEST_F(Player, AnAddressThatCannotBeOpenedShowsTheErrorInsteadOfHanging) {
  const struct {
    const char* name;
    QUrl url;
  } cases[] = {
      {"refused", QUrl("http://127.0.0.1:9/none/1/clip.mp4")},
      {"missing file", QUrl::fromLocalFile("/nonexistent/halvio/clip.mp4")},
      {"no address", QUrl()},
  };
  for (const auto& c : cases) {
    MyMoviePlayerViewController* screen = present({c.url}, 0);
    EXPECT_TRUE(processUntil([&] { return !screen->errorText().isEmpty(); }, 10000)) << c.name;
    screen->leaveFullscreen();
    EXPECT_TRUE(processUntil([&] { return host->top() == root; }, 2000));
  }
}

// The streaming server could not read the file and says why in its 500: the
// player shows that cause, not only the status, whatever the device's state.
TEST_F(Player, AFailedStreamShowsTheCauseTheStreamingServerGave) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  QObject::connect(&server, &QTcpServer::newConnection, [&server] {
    QTcpSocket* peer = server.nextPendingConnection();
    QObject::connect(peer, &QTcpSocket::readyRead, peer, [peer] {
      peer->readAll();
      peer->write("HTTP/1.1 500 Internal Server Error\r\nX-Failure: connect: Connection refused\r\n"
                  "Content-Length: 0\r\nConnection: close\r\n\r\n");
      peer->disconnectFromHost();
    });
  });
  const QUrl url(QStringLiteral("http://127.0.0.1:%1/s/1/clip.mp4").arg(server.serverPort()));
  MyMoviePlayerViewController* screen = present({url}, 0);
  ASSERT_TRUE(processUntil([&] { return !screen->errorText().isEmpty(); }, 10000));
  EXPECT_NE(screen->errorText().indexOf("connect: Connection refused"), -1) << screen->errorText().toStdString();
  EXPECT_EQ(screen->errorText().indexOf("500"), -1) << screen->errorText().toStdString();
  EXPECT_TRUE(screen->tryAgainButton()->isVisible());
}

// Qt's FFmpeg backend crashed in its audio thread when a player with an audio
// output played sound on a computer with no audio output device.
TEST_F(Player, SoundWithoutAnAudioDeviceNeverCrashes) {
  const bool noDevice = QMediaDevices::audioOutputs().isEmpty();
  QTemporaryDir dir;
  const struct {
    const char* name;
    bool withPicture;
  } cases[] = {{"tone.wav", false}, {"tone.mp4", true}};
  for (const auto& c : cases) {
    const QString path = dir.filePath(c.name);
    makeSound(path.toStdString(), c.withPicture);
    MyMoviePlayerViewController* screen = present({QUrl::fromLocalFile(path)}, 0);
    ASSERT_TRUE(processUntil([&] { return !screen->player()->audioTracks().isEmpty(); }, 10000)) << c.name;
    if (noDevice && !c.withPicture) {
      // Only sound and nothing to hear it on: the player says so and stays.
      ASSERT_TRUE(processUntil([&] { return !screen->errorText().isEmpty(); }, 10000)) << c.name;
      EXPECT_EQ(screen->errorText(), halvio::kit::localized("NO_AUDIO_DEVICE"));
      processFor(500);
      EXPECT_EQ(host->top(), screen) << c.name;
      saveScreenshot(window.get(), "player-no-audio-device");
      // Space and the button do not pretend to play it: the button stays on
      // play, the message stays.
      auto* playPause = screen->findChild<QToolButton*>("playPause");
      ASSERT_NE(playPause, nullptr);
      EXPECT_EQ(playPause->text(), ">");
      for (const char* how : {"Space", "the button"}) {
        if (how[0] == 'S')
          QTest::keyClick(screen, Qt::Key_Space);
        else
          playPause->click();
        processFor(500);
        EXPECT_NE(screen->player()->playbackState(), QMediaPlayer::PlayingState) << how;
        EXPECT_EQ(playPause->text(), ">") << how << ": play, not pause";
        EXPECT_EQ(screen->errorText(), halvio::kit::localized("NO_AUDIO_DEVICE")) << how;
      }
    } else {
      // A video plays (silent when there is no device).
      EXPECT_TRUE(processUntil([&] { return screen->player()->position() >= 1000; }, 15000)) << c.name;
      EXPECT_TRUE(screen->errorText().isEmpty()) << c.name << ": " << screen->errorText().toStdString();
      if (c.withPicture) {
        EXPECT_GT(screen->videoView()->framesShown(), 5) << c.name;
      }
    }
    screen->leaveFullscreen();
    EXPECT_TRUE(processUntil([&] { return host->top() == root; }, 2000));
  }
}

TEST_F(Player, SpacePausesAndPlaysAgainWhereverTheFocusIsButOnAButton) {
  QTemporaryDir dir;
  makeClip(dir.filePath("clip.mp4").toStdString(), 30);
  MyMoviePlayerViewController* screen = present({QUrl::fromLocalFile(dir.filePath("clip.mp4"))}, 0);
  QMediaPlayer* player = screen->player();
  ASSERT_TRUE(processUntil([&] { return player->playbackState() == QMediaPlayer::PlayingState; }, 10000));
  for (QWidget* focus : {static_cast<QWidget*>(screen), static_cast<QWidget*>(screen->findChild<QSlider*>())}) {
    ASSERT_NE(focus, nullptr);
    QTest::keyClick(focus, Qt::Key_Space);
    EXPECT_TRUE(processUntil([&] { return player->playbackState() == QMediaPlayer::PausedState; }, 2000))
        << focus->metaObject()->className();
    QTest::keyClick(focus, Qt::Key_Space);
    EXPECT_TRUE(processUntil([&] { return player->playbackState() == QMediaPlayer::PlayingState; }, 2000))
        << focus->metaObject()->className();
  }
  // On a button Space presses that button.
  QTest::keyClick(screen->findChild<QToolButton*>("doneButton"), Qt::Key_Space);
  EXPECT_TRUE(processUntil([&] { return host->top() == root; }, 2000));
}

}  // namespace
}  // namespace halvio::test
