// The stop request of halvio-core: actions registered for it run once, and a
// real SIGTERM or SIGINT reaches it through the signal watcher.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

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

TEST(StopRequest, ASignalToTheProcessRequestsTheStop) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    StopRequest stop;
    stop.setWhatStops("the download is cancelled");
    std::atomic<int> ran{0};
    StopRequest::Registration action = stop.whenRequested([&] { ++ran; });
    int notices[2];
    ASSERT_EQ(::pipe(notices), 0);
    {
      SignalWatcher watcher(stop, notices[1]);
      ASSERT_EQ(::kill(::getpid(), sig), 0);
      EXPECT_TRUE(stop.waitFor(std::chrono::seconds(10)));
    }
    EXPECT_EQ(stop.signal(), sig);
    EXPECT_EQ(ran.load(), 1);
    char text[256] = {};
    ASSERT_GT(::read(notices[0], text, sizeof text - 1), 0);
    EXPECT_NE(std::string(text).find("stopping (the download is cancelled)"), std::string::npos) << text;
    ::close(notices[0]);
    ::close(notices[1]);
  }
}

}  // namespace
