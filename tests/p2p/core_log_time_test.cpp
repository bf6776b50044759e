// The core's log (levels, sink, redaction), time and recursive mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "p2p/util/p2p_log.h"
#include "p2p/util/p2p_mutex.h"
#include "p2p/util/p2p_time.h"
#include "p2p/util/proxy.h"
#include "p2p/p2p_test_support.h"

namespace {

using halvio::test::LogCapture;

TEST(CoreLog, LevelDecidesWhatIsProduced) {
  LogCapture capture(3);
  for (int level = 0; level <= 4; ++level) p2p_logl(level, "level %d\n", level);
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(capture.lines()[0], std::make_pair(3, std::string("level 3\n")));
  EXPECT_EQ(capture.lines()[1], std::make_pair(4, std::string("level 4\n")));
}

TEST(CoreLog, DefaultLevelFiveProducesNoLeveledMessage) {
  LogCapture capture(5);
  for (int level = 0; level <= 4; ++level) p2p_logl(level, "level %d\n", level);
  p2p_log("written at every level\n");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].second, "written at every level\n");
}

TEST(CoreLog, WithoutASinkMessagesAreDropped) {
  p2p_log_sink previous = log_set_sink(nullptr);
  set_debug("debug", 0);
  p2p_logl(4, "nobody hears %s\n", "this");  // must not crash or print
  set_debug("debug", 5);
  log_set_sink(std::move(previous));
}

TEST(CoreLog, SetDebugOnlyForItsNameAndFollowsTheProxyFlag) {
  EXPECT_EQ(set_debug("verbose", 0), 1);
  EXPECT_EQ(p2p_debug_level(), 5);
  EXPECT_EQ(set_debug("debug", 2), 0);
  EXPECT_EQ(p2p_debug_level(), 2);
  EXPECT_TRUE(proxy_snapshot(proxy_global()).debug);
  EXPECT_EQ(set_debug("debug", 3), 0);
  EXPECT_FALSE(proxy_snapshot(proxy_global()).debug);
  set_debug("debug", 5);
}

TEST(CoreLog, OutsideTextTravelsAsAnArgumentAndLongTextIsCut) {
  LogCapture capture(0);
  const std::string hostile = "%s%s%n%x";
  p2p_logl(0, "peer said %s\n", hostile.c_str());
  p2p_logl(0, "%s", std::string(40000, 'a').c_str());
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(capture.lines()[0].second, "peer said %s%s%n%x\n");
  EXPECT_EQ(capture.lines()[1].second.size(), 16u * 1024u);
}

TEST(CoreLog, PasswordsNeverReachTheSink) {
  struct Case {
    std::string line;
    std::string expected;
  };
  const Case cases[] = {
      {"Setting parameter proxy_password hunter2\n", "Setting parameter proxy_password ***\n"},
      {"proxy_password=hunter2&proxy_user=ann", "proxy_password=***&proxy_user=ann"},
      {"command=1&username=ann&password=0beec7b5ea3f&clientVersion=3",
       "command=1&username=ann&password=***&clientVersion=3"},
      {"Proxy-Authorization: Basic YW5uOmh1bnRlcjI=\r\n", "Proxy-Authorization: Basic ***\r\n"},
      {"smb://ann:hunter2@nas/share", "smb://ann:***@nas/share"},
      {"username=ann&passwordless=1", "username=ann&passwordless=1"},
      {"command=11&register=R3G-9&username=ann", "command=11&register=***&username=ann"},
      {"regstr = R3G-9\n", "regstr = ***\n"},
      {"pcstr username=ann&peer=dev1&enc_key=8f3a77c1\n", "pcstr username=ann&peer=dev1&enc_key=***\n"},
      {"Error registering with server\n", "Error registering with server\n"},
  };
  LogCapture capture(0);
  for (const Case& c : cases) p2p_logl(0, "%s", c.line.c_str());
  ASSERT_EQ(capture.lines().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(capture.lines()[i].second, cases[i].expected);
}

TEST(CoreLog, PerrorAddsTheSystemTextAtLevelFour) {
  LogCapture capture(4);
  errno = ECONNREFUSED;
  log_perror("Could not connect");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].first, 4);
  EXPECT_EQ(capture.lines()[0].second, "Could not connect: Connection refused\n");
}

TEST(CoreLog, LogTimeWritesTheCtimeForm) {
  LogCapture capture(0);
  log_time();
  ASSERT_EQ(capture.lines().size(), 1u);
  const std::string& line = capture.lines()[0].second;
  ASSERT_EQ(line.size(), std::string("Curr time ").size() + 24 + 1);
  EXPECT_EQ(line.rfind("Curr time ", 0), 0u);
  EXPECT_EQ(line.back(), '\n');
}

TEST(CoreLog, ManyThreadsLogWhileTheLevelChanges) {
  std::atomic<int> count{0};
  p2p_log_sink previous = log_set_sink([&](int, const std::string&) { ++count; });
  set_debug("debug", 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        if (t == 0 && i % 50 == 0) set_debug("debug", i % 100 == 0 ? 0 : 1);
        p2p_logl(4, "thread %d message %d\n", t, i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(count.load(), 2000);
  set_debug("debug", 5);
  log_set_sink(std::move(previous));
}

TEST(CoreLog, InitAndShutdownMarkTheLog) {
  log_init();
  log_init();
  EXPECT_TRUE(log_initialised());
  log_shutdown();
  EXPECT_FALSE(log_initialised());
}

TEST(CoreTime, WallClockAndMonotonicClock) {
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(now_ms()), static_cast<double>(wall), 1000.0);
  const int part = now_ms_of_second();
  EXPECT_GE(part, 0);
  EXPECT_LE(part, 999);
  const auto before = mono_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto elapsed = mono_ms() - before;
  EXPECT_GE(elapsed, 30);
  EXPECT_LT(elapsed, 2000);
}

TEST(CoreMutex, RecursiveKindMayBeTakenTwiceByOneThread) {
  pthread_mutex_t mutex;
  ASSERT_EQ(p2p_mutex_init_recursive(&mutex), 0);
  ASSERT_EQ(pthread_mutex_lock(&mutex), 0);
  ASSERT_EQ(pthread_mutex_trylock(&mutex), 0);
  EXPECT_EQ(pthread_mutex_unlock(&mutex), 0);
  EXPECT_EQ(pthread_mutex_unlock(&mutex), 0);
  EXPECT_EQ(pthread_mutex_destroy(&mutex), 0);
}

}  // namespace
