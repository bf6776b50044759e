// The application program at its start, as a user meets it on the command
// line: without a display it says so with its own status; a second start
// names each file the running instance cannot take, on standard error, and
// ends with its status, while the running one is handed every file (and
// names them in its window).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <algorithm>
#include <string>
#include <vector>

#include "app/shell/single_instance.h"
#include "kit/qt_test_app.h"
#include "peers/child_process.h"
#include "peers/temp_dir.h"

namespace halvio::test {
namespace {

TEST(ApplicationStart, WithoutADisplayItSaysSoWithTheStatusItsHelpLists) {
  TempDir home("halvio-no-display");
  const std::string data = "HALVIO_HOME=" + home.path() + "/home";
  const struct {
    std::vector<std::string> env;
    const char* says;
  } cases[] = {
      {{"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", data}, "(DISPLAY is not set)"},
      {{"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb", data}, "(DISPLAY is not set)"},
      // A display that is set but does not answer: Qt's start fails, in our words.
      {{"DISPLAY=:9731", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb", data}, "(DISPLAY :9731 does not answer)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const CommandResult result = runCommandWithEnv({HALVIO_APP_PROGRAM}, c.env, {}, std::chrono::seconds(30));
    EXPECT_EQ(result.exitCode, 3) << result.output;
    EXPECT_EQ(result.output.rfind(std::string("halvio: no display to open the window on ") + c.says, 0), 0u)
        << result.output;
    EXPECT_EQ(result.output.find("Reinstalling"), std::string::npos) << result.output;
    // Only what is said to the user: one line, none of Qt's own.
    EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
  }
  // A file that cannot be taken is named as with a display, with its
  // status; one that can be taken changes nothing.
  const std::string missing = home.path() + "/missing.txt", notes = home.path() + "/notes.txt";
  writeFile(notes, "notes");
  for (const auto& [file, status] : {std::pair<std::string, int>{missing, 4}, {notes, 3}}) {
    SCOPED_TRACE(file);
    const CommandResult result = runCommandWithEnv({HALVIO_APP_PROGRAM, file},
                                                   {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", data}, {},
                                                   std::chrono::seconds(30));
    EXPECT_EQ(result.exitCode, status) << result.output;
    EXPECT_EQ(result.output.rfind("halvio: no display to open the window on (DISPLAY is not set)", 0), 0u)
        << result.output;
    const std::string named = "\nhalvio: not uploading " + missing + ": No such file or directory\n";
    EXPECT_EQ(result.output.find(named) != std::string::npos, status == 4) << result.output;
  }
  const CommandResult help = runCommandWithEnv({HALVIO_APP_PROGRAM, "--help"}, {"DISPLAY="}, {}, std::chrono::seconds(30));
  EXPECT_NE(help.output.find("3 no display to open the window on"), std::string::npos) << help.output;
  EXPECT_NE(help.output.find("4 a FILE\ncould not be taken"), std::string::npos) << help.output;
  EXPECT_NE(help.output.find("halvio.log in the caches folder"), std::string::npos) << help.output;
}

// The data folder is held by another program and no instance answers on the
// socket: the start names the files it could not hand over, each written as
// on every line of standard error (a name's ESC and line end as %XX).
TEST(ApplicationStart, AStartThatCanNeitherHandOverNorRunNamesItsFilesOnOneLineEach) {
  TempDir home("halvio-held-folder");
  const std::string data = home.path() + "/home";
  const std::string runtime = home.path() + "/runtime";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  const int held = ::open((data + "/halvio.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const std::string red = home.path() + "/esc\x1b[31mred\nline.txt";
  const CommandResult result = runCommandWithEnv(
      {HALVIO_APP_PROGRAM, red},
      {"HALVIO_HOME=" + data, "XDG_RUNTIME_DIR=" + runtime, "QT_QPA_PLATFORM=offscreen"}, {}, std::chrono::seconds(30));
  ::close(held);
  EXPECT_EQ(result.exitCode, 2) << result.output;
  EXPECT_NE(result.output.find(home.path() + "/esc%1B[31mred%0Aline.txt not handed to the running instance"),
            std::string::npos)
      << result.output;
  EXPECT_EQ(result.output.find('\x1b'), std::string::npos) << result.output;
}

// A running instance is this test's listener; the second start is the real
// program, with the same private folder for the socket.
TEST(ApplicationStart, ASecondStartNamesEachFileNotTakenAndEndsWithItsStatus) {
  qtApp();
  TempDir home("halvio-second-start");
  const QString runtime = QString::fromStdString(home.path() + "/runtime");
  ASSERT_TRUE(QDir().mkpath(runtime));
  ASSERT_TRUE(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
  qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
  halvio::app::SingleInstance running;
  qputenv("XDG_RUNTIME_DIR", savedRuntime);
  ASSERT_TRUE(running.listen());
  writeFile(home.path() + "/notes.txt", "notes");
  const QString notes = QString::fromStdString(home.path() + "/notes.txt");
  const QString missing = QString::fromStdString(home.path() + "/missing.txt");
  // A name that would drive the terminal and end the line: written %XX, as
  // halvio-core prints names; handed over whole all the same.
  const QString red = QString::fromStdString(home.path() + "/esc\x1b[31mred\n100%.txt");
  const QString redShown = QString::fromStdString(home.path() + "/esc%1B[31mred%0A100%25.txt");
  const struct {
    QStringList files;
    int status;
    QStringList errors;
  } cases[] = {
      {{notes}, 0, {}},
      {{missing, notes, QString::fromStdString(home.path())},
       4,
       {"halvio: not uploading " + missing + ": No such file or directory",
        "halvio: not uploading " + QString::fromStdString(home.path()) + ": it is a folder, not a file"}},
      {{red}, 4, {"halvio: not uploading " + redShown + ": No such file or directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.join(' ').toStdString());
    QStringList received;
    bool handed = false, ended = false;
    QEventLoop loop;
    QObject::connect(&running, &halvio::app::SingleInstance::filesReceived, &loop, [&](const QStringList& paths) {
      received = paths;
      handed = true;
      if (ended) loop.quit();
    });
    QProcess second;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HALVIO_HOME", QString::fromStdString(home.path() + "/home"));
    second.setProcessEnvironment(env);
    QObject::connect(&second, &QProcess::finished, &loop, [&] {
      ended = true;
      if (handed) loop.quit();
    });
    QTimer limit;
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(60000);
    second.start(HALVIO_APP_PROGRAM, c.files);
    loop.exec();
    ASSERT_TRUE(ended && handed) << "the second start ended and handed its files over";
    EXPECT_EQ(second.exitCode(), c.status);
    EXPECT_EQ(received, c.files) << "every file goes to the running instance, which names those it cannot take";
    const QString errors = QString::fromUtf8(second.readAllStandardError());
    QStringList lines = errors.split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(lines, c.errors) << errors.toStdString();
  }
}

}  // namespace
}  // namespace halvio::test
