#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QThread>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "app/kit/media_backend.h"

// Readable QString and QStringList values in test failures.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace halvio::test {

// The one QApplication of a test process, made on first use (after the test
// main has entered the private network namespace): offscreen, C locale, a
// runtime folder of its own. It lives until the process ends.
inline QApplication& qtApp() {
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("LC_ALL", "C", 1);
    // Every test program plays media through the backend the application uses.
    halvio::kit::chooseMediaBackend(false);
    // In TMPDIR like every other temporary folder of the tests.
    static std::string pattern = [] {
      const char* base = std::getenv("TMPDIR");
      return std::string(base && *base ? base : "/tmp") + "/halvio-xdg-XXXXXX";
    }();
    if (const char* dir = ::mkdtemp(pattern.data())) {
      ::chmod(dir, 0700);
      ::setenv("XDG_RUNTIME_DIR", dir, 1);
      // Removed with what Qt left in it when the process ends.
      std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(pattern, ignored);
      });
    }
    static int argc = 1;
    static char name[] = "halvio-tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Runs the event loop until done() holds or limitMs passes; done()'s last answer.
inline bool processUntil(const std::function<bool()>& done, int limitMs = 5000) {
  QDeadlineTimer deadline(limitMs);
  while (!done()) {
    if (deadline.hasExpired()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

// Runs the event loop for ms milliseconds.
inline void processFor(int ms) {
  processUntil([] { return false; }, ms);
}

// Saves a screenshot of widget for review as SCREENSHOTS/name.png (the build
// folder's "screenshots"); returns the path, empty when it could not be saved.
inline std::string saveScreenshot(QWidget* widget, const std::string& name) {
#ifdef HALVIO_SCREENSHOT_DIR
  const QString dir = QStringLiteral(HALVIO_SCREENSHOT_DIR);
#else
  const QString dir = QDir::tempPath() + "/halvio-screenshots";
#endif
  QDir().mkpath(dir);
  const QString path = dir + "/" + QString::fromStdString(name) + ".png";
  return widget->grab().save(path) ? path.toStdString() : std::string();
}

}  // namespace halvio::test
