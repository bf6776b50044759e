// The stop request of halvio-core: actions registered for it run once, and a
// real SIGTERM or SIGINT reaches it through the signal watcher.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "app/core/stop_request.h"

namespace {

TEST(StopRequest, RegisteredActionsRunOnceAndDroppedOnesNever) {
  StopRequest stop;
  int kept = 0, dropped = 0;
  StopRequest::Registration keep = stop.whenRequested([&] { ++kept; });
  StopRequest::Registration drop = stop.whenRequested([&] { ++dropped; });
  drop.reset();
  EXPECT_FALSE(stop.requested());
  EXPECT_FALSE(stop.waitFor(std::chrono::milliseconds(10)));
  stop.request(SIGINT);
  stop.request(SIGTERM);  // the first signal stays
  EXPECT_TRUE(stop.requested());
  EXPECT_EQ(stop.signal(), SIGINT);
  EXPECT_TRUE(stop.waitFor(std::chrono::milliseconds(0)));
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  // Registered after the request: runs at once.
  int late = 0;
  StopRequest::Registration after = stop.whenRequested([&] { ++late; });
  EXPECT_EQ(late, 1);
  keep.reset();
  after.reset();
}

// The notice goes to a pipe as it is, and to a terminal in place of the
// progress line that stands there without its end of line.
TEST(StopRequest, ASignalToTheProcessRequestsTheStop) {
  const struct {
    int sig;
    bool terminal;
  } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGINT, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sig) + (c.terminal ? " on a terminal" : " on a pipe"));
    StopRequest stop;
    stop.setWhatStops("the download is cancelled");
    std::atomic<int> ran{0};
    StopRequest::Registration action = stop.whenRequested([&] { ++ran; });
    int notices[2];  // read end, write end
    if (c.terminal) {
      notices[0] = ::posix_openpt(O_RDWR | O_NOCTTY);
      ASSERT_GE(notices[0], 0);
      ASSERT_EQ(::grantpt(notices[0]), 0);
      ASSERT_EQ(::unlockpt(notices[0]), 0);
      notices[1] = ::open(::ptsname(notices[0]), O_RDWR | O_NOCTTY);
      ASSERT_GE(notices[1], 0);
    } else {
      ASSERT_EQ(::pipe(notices), 0);
    }
    {
      SignalWatcher watcher(stop, notices[1]);
      ASSERT_EQ(::kill(::getpid(), c.sig), 0);
      EXPECT_TRUE(stop.waitFor(std::chrono::seconds(10)));
    }
    EXPECT_EQ(stop.signal(), c.sig);
    EXPECT_EQ(ran.load(), 1);
    char text[256] = {};
    ASSERT_GT(::read(notices[0], text, sizeof text - 1), 0);
    const std::string notice(text);
    EXPECT_NE(notice.find("stopping (the download is cancelled)"), std::string::npos) << notice;
    EXPECT_EQ(notice.rfind(c.terminal ? "\r\x1b[Khalvio-core: " : "halvio-core: ", 0), 0u) << notice;
    ::close(notices[0]);
    ::close(notices[1]);
  }
}

}  // namespace
