// The loader over a library held in memory: what it hands on, when it runs,
// how it fails and recovers, and how it stops.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "backup/asset_helper.h"
#include "backup/assets_loader.h"
#include "backup_test_support.h"
#include "fakes/fake_photo_library.h"

namespace halvio::test {
namespace {

// Collects what the loader reports, from its thread.
class Reports {
 public:
  // The returned callback keeps a pointer to this object, so a Reports must outlive the loader it
  // is given to. The tests declare it before the loader, and locals are destroyed in reverse
  // order.
  AssetsLoader::Callback loaded() {
    return [this](AssetsMap& map) {
      std::lock_guard<std::mutex> lock(m_mutex);
      // A copy, so the test can read the map after the callback has returned.
      maps.push_back(map);
      m_cond.notify_all();
    };
  }
  AssetsLoader::FailureCallback failed() {
    return [this](const std::string& reason) {
      std::lock_guard<std::mutex> lock(m_mutex);
      failures.push_back(reason);
      m_cond.notify_all();
    };
  }
  // The count is a running total of maps and failures together, not of new ones: after one
  // failure, waiting for the next report takes waitFor(2). False after ten seconds without
  // reaching it.
  bool waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::seconds(10), [&] { return maps.size() + failures.size() >= count; });
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return maps.size() + failures.size();
  }

  // Public and read by the tests without the lock, so only look at them once waitFor() has seen
  // the expected reports and no scan is under way.
  std::vector<AssetsMap> maps;
  std::vector<std::string> failures;

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
};

// A report arrives while the loader still counts as updating, and an update() made then is
// ignored. Tests that update again therefore wait here after waitFor(). False if the loader is
// still busy after ten seconds.
bool waitUntilIdle(AssetsLoader& loader) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (loader.isUpdating()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(AssetsLoader, HandsOnEveryPhotoWithItsDateAndReadableBytes) {
  auto library = std::make_shared<FakePhotoLibrary>();
  library->add("IMG_2.JPG", 1600000000, "second");
  library->add("IMG_1.JPG", 1500000000, "first");
  library->add("IMG_2.JPG", 1700000000, "a later photo of the same name");  // dropped: the first listed stays
  Reports reports;
  AssetsLoader loader(reports.loaded(), library, reports.failed());
  loader.update();
  ASSERT_TRUE(reports.waitFor(1));
  ASSERT_TRUE(waitUntilIdle(loader));
  ASSERT_EQ(1u, reports.maps.size());
  const AssetsMap& map = reports.maps[0];
  ASSERT_EQ(2u, map.size());
  // Added second but first in the map, which is ordered by name.
  EXPECT_EQ("IMG_1.JPG", map.begin()->first);
  const AssetPtr second = map.at("IMG_2.JPG");
  // 1600000000 s is 18518 days and 44800 s after the epoch: 2020-09-13, 12:26:40 UTC. The dropped
  // duplicate would give a date in 2023.
  EXPECT_EQ(boost::posix_time::ptime(boost::gregorian::date(2020, 9, 13), boost::posix_time::time_duration(12, 26, 40)),
            second->date());
  std::istream& in = second->helper().open();
  EXPECT_EQ("second", std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  second->helper().close();
  EXPECT_STREQ("IMG_2.JPG", second->helper().url());
}

TEST(AssetsLoader, AnEmptyLibraryGivesAnEmptyMap) {
  auto library = std::make_shared<FakePhotoLibrary>();
  Reports reports;
  AssetsLoader loader(reports.loaded(), library, reports.failed());
  loader.update();
  ASSERT_TRUE(reports.waitFor(1));
  // Finding nothing counts as a success: one map is reported and no failure.
  ASSERT_EQ(1u, reports.maps.size());
  EXPECT_TRUE(reports.maps[0].empty());
}

TEST(AssetsLoader, AnUpdateWhileOneRunsDoesNothing) {
  auto library = std::make_shared<FakePhotoLibrary>();
  library->add("a.jpg", 1, "a");
  // Held before the first update, so the scan cannot finish before the two extra calls are made.
  library->hold();
  Reports reports;
  AssetsLoader loader(reports.loaded(), library, reports.failed());
  loader.update();
  ASSERT_TRUE(library->waitUntilHeld());
  loader.update();
  loader.update();
  library->release();
  ASSERT_TRUE(reports.waitFor(1));
  // Needed before the last update() below, which would be ignored if the first scan had not fully
  // ended.
  ASSERT_TRUE(waitUntilIdle(loader));
  EXPECT_EQ(1, library->listings());
  EXPECT_EQ(1u, reports.count());
  loader.update();  // idle again: a new scan
  ASSERT_TRUE(reports.waitFor(2));
  EXPECT_EQ(2, library->listings());
}

TEST(AssetsLoader, AnUpdateFromTheCallbackDoesNothing) {
  auto library = std::make_shared<FakePhotoLibrary>();
  std::atomic<int> calls{0};
  // Held by pointer and declared ahead of its construction, because the callback has to call the
  // very loader it is passed to.
  std::unique_ptr<AssetsLoader> loader;
  std::atomic<bool> done{false};
  loader.reset(new AssetsLoader(
      [&](AssetsMap&) {
        ++calls;
        loader->update();  // still running until this returns
        // Set after the inner update() has returned, so the wait below covers that call too.
        done = true;
      },
      library, AssetsLoader::FailureCallback()));
  loader->update();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(waitUntilIdle(*loader));
  EXPECT_EQ(1, calls.load());
  EXPECT_EQ(1, library->listings());
}

TEST(AssetsLoader, ALibraryRefusingAccessIsReportedAndTheNextUpdateTriesAgain) {
  auto library = std::make_shared<FakePhotoLibrary>();
  library->add("a.jpg", 1, "a");
  library->denyAccess(true);
  Reports reports;
  AssetsLoader loader(reports.loaded(), library, reports.failed());
  loader.update();
  ASSERT_TRUE(reports.waitFor(1));
  ASSERT_EQ(1u, reports.failures.size());
  // denyAccess(true) without a text makes the fake give its own reason, which has to reach the
  // callback.
  EXPECT_NE(std::string::npos, reports.failures[0].find("Permission denied"));
  EXPECT_TRUE(reports.maps.empty());

  ASSERT_TRUE(waitUntilIdle(loader));
  library->denyAccess(false);
  loader.update();
  ASSERT_TRUE(reports.waitFor(2));
  // The second report is the map; the total of two includes the earlier failure.
  ASSERT_EQ(1u, reports.maps.size());
  EXPECT_EQ(1u, reports.maps[0].size());
}

// A library that stays unreadable is reported at every update but logged
// once; another cause, or the same one after a listing that worked, is
// logged again.
TEST(AssetsLoader, AFailureThatStaysIsLoggedOnce) {
  auto library = std::make_shared<FakePhotoLibrary>();
  Reports reports;
  AssetsLoader loader(reports.loaded(), library, reports.failed());
  const struct {
    bool denied;
    const char* why;
    // A running total, not a count per step: the steps log 1, 0, 0, 1, 0 and 1 lines, giving 1, 1,
    // 1, 2, 2, 3.
    int logged;  // lines about the library so far
  } steps[] = {
      {true, "~/Pictures: No such file or directory", 1}, {true, "~/Pictures: No such file or directory", 1},
      {true, "~/Pictures: No such file or directory", 1}, {true, "~/Pictures: Permission denied", 2},
      {false, "", 2},                                     {true, "~/Pictures: Permission denied", 3},
  };
  std::size_t reported = 0;
  int logged = 0;
  for (const auto& step : steps) {
    library->denyAccess(step.denied, step.why);
    testing::internal::CaptureStderr();
    loader.update();
    // Waiting for idle as well keeps the next step's update() from being ignored.
    const bool came = reports.waitFor(++reported) && waitUntilIdle(loader);
    // The capture ends before the assertion, so a failing step does not leave standard error
    // redirected.
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(came) << step.why;
    const int now = occurrences(log, "Photo library not accessible: ");
    // Each line about the library must carry this step's cause: the count with the cause equals
    // the count of the bare prefix.
    EXPECT_EQ(occurrences(log, std::string("Photo library not accessible: ") + step.why), now) << log;
    logged += now;
    EXPECT_EQ(logged, step.logged) << step.why;
  }
  // Five of the six steps deny access, including the repeats that log nothing.
  EXPECT_EQ(reports.failures.size(), 5u) << "every failure is reported";
}

TEST(AssetsLoader, StopEndsARunningScanWithoutReportingAndRefusesNewOnes) {
  auto library = std::make_shared<FakePhotoLibrary>();
  library->add("a.jpg", 1, "a");
  library->hold();
  Reports reports;
  AssetsLoader loader(reports.loaded(), library, reports.failed());
  loader.update();
  ASSERT_TRUE(library->waitUntilHeld());
  // release() is not called in this test, so only the cancellation can end the listing.
  loader.stop();  // the held listing sees the cancellation and ends
  EXPECT_EQ(0u, reports.count());
  loader.update();
  // A refused update gives no signal to wait for; the pause gives a scan started by mistake time
  // to show up in the counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(1, library->listings());
  EXPECT_EQ(0u, reports.count());
}

}  // namespace
}  // namespace halvio::test
