// Locks between connections and threads sharing one connection.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "model/db/database_error.h"
#include "model/db/db_helper.h"
#include "model/db/statement.h"

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Checks how database connections behave when they compete for one SQLite file: a write or an open
// meets a lock held elsewhere, and several threads write through one DbHelper or through many. The
// fixture gives a test its own temporary folder whose halvio.db already has the schema and an
// active user, so the tests start from an up-to-date file. The lock tests take a write transaction
// on a second, raw connection, and a helper thread or the test itself ends it. The thread tests
// count failures in an atomic and check the row total after joining.
class DbLock : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::unique_path("h3-lock-%%%%-%%%%");
    fs::create_directories(dir_);
    DbHelper setup(dir_.c_str());
    setup.setActiveUser("a", "acct");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A second connection holding a write transaction.
  std::unique_ptr<sqlite3pp::database> holdWriteLock() {
    std::unique_ptr<sqlite3pp::database> other(new sqlite3pp::database((dir_ / "halvio.db").string()));
    // IMMEDIATE takes the write lock at once; a plain BEGIN would not hold it until the first
    // write. The row 'held' stays uncommitted, so COMMIT adds it to the file and ROLLBACK leaves
    // no trace of it.
    other->execute("BEGIN IMMEDIATE");
    other->execute("INSERT INTO photos (name, date, size) VALUES ('held', '20200101T000000', 0)");
    return other;
  }

  static PhotoRecord photo(const std::string& name) {
    return PhotoRecord{name, boost::posix_time::from_iso_string("20200102T030405")};
  }

  fs::path dir_;
};

TEST_F(DbLock, WriteWaitsForAnotherConnectionsLockThenSucceeds) {
  DbHelper db(dir_.c_str());
  auto other = holdWriteLock();
  // The lambda uses other by reference, so the thread must be joined before other is destroyed.
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(300));
    other->execute("COMMIT");
  });
  const auto start = Clock::now();
  EXPECT_NO_THROW(db.addUploadedPhoto(photo("IMG_1.JPG")));
  const auto waited = Clock::now() - start;
  releaser.join();
  // The thread may begin its 300 ms sleep before start is taken, so the bound is a little lower. A
  // write that did not wait would return or throw well before 250 ms.
  EXPECT_GE(waited, milliseconds(250));
  PhotoRecords all;
  // The 'held' row has no entry in uploaded_photos, so the expected 2 depends on passing false,
  // which does not limit the result to the active user's uploads.
  db.getUploadedPhotos(all, false);
  EXPECT_EQ(all.size(), 2u);  // the other connection's row and ours
}

TEST_F(DbLock, WritePastTheTimeOutFailsInBoundedTime) {
  DbHelper db(dir_.c_str(), milliseconds(200));
  auto other = holdWriteLock();
  const auto start = Clock::now();
  try {
    db.addUploadedPhoto(photo("IMG_1.JPG"));
    FAIL() << "wrote through another connection's lock";
  } catch (const sqlite3pp::database_error& e) {
    EXPECT_NE(std::string(e.what()).find("locked"), std::string::npos) << e.what();
  }
  const auto waited = Clock::now() - start;
  // With a limit of 200 ms the failure must come after some real waiting, hence 150. The upper
  // bound is generous so that a slow machine passes while an endless wait does not.
  EXPECT_GE(waited, milliseconds(150));
  EXPECT_LT(waited, milliseconds(10000));
  // Frees the lock and drops the 'held' row, so the retry below has nothing to wait for.
  other->execute("ROLLBACK");
  // The connection is usable again afterwards.
  EXPECT_NO_THROW(db.addUploadedPhoto(photo("IMG_1.JPG")));
}

TEST_F(DbLock, OpeningWaitsWhileAnotherConnectionUpgrades) {
  // A second object opening an up-to-date file under a write lock only reads.
  auto other = holdWriteLock();
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(200));
    other->execute("COMMIT");
  });
  EXPECT_NO_THROW(DbHelper db(dir_.c_str()));
  releaser.join();
}

TEST_F(DbLock, OneObjectServesSeveralThreads) {
  DbHelper db(dir_.c_str());
  constexpr int kThreads = 4;
  constexpr int kPhotos = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run; the rest is shared by
    // reference and outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < kPhotos; ++i) {
          db.addUploadedPhoto(photo("T" + std::to_string(t) + "_" + std::to_string(i)));
          PhotoRecords mine;
          db.getUploadedPhotos(mine, true);
          std::string signIn;
          // -1 means no active user. Reading the name back amid the other threads' writes shows
          // that their results do not get mixed up.
          if (db.getActiveUser(&signIn) == -1 || signIn != "a") ++failures;
        }
      } catch (const std::exception&) {
        // An exception leaving a thread's function would end the whole process, so it is turned
        // into a count.
        ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  PhotoRecords all;
  db.getUploadedPhotos(all, true);
  // The names run from T0_0 to T3_24 without a repeat, so 4 * 25 = 100 records are expected.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPhotos));
}

TEST_F(DbLock, ConnectionsOnSeveralThreadsAllLand) {
  constexpr int kThreads = 4;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < 10; ++i) {
          // A new connection for each photo makes openings compete with writes, 40 of both in
          // total.
          DbHelper db(dir_.c_str());
          db.addUploadedPhoto(photo("C" + std::to_string(t) + "_" + std::to_string(i)));
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  DbHelper db(dir_.c_str());
  PhotoRecords all;
  db.getUploadedPhotos(all, false);
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * 10));
}

}  // namespace
