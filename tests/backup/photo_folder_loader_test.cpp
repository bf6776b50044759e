// The loader over the Linux photo library of a real folder: exactly the right
// photos with the right dates, and a missing folder that comes back.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/filesystem.hpp>

#include "backup/asset_helper.h"
#include "backup/assets_loader.h"
#include "backup_test_support.h"
#include "peers/temp_dir.h"
#include "platform/exif_jpeg_writer.h"
#include "platform/linux_photo_library.h"
#include "support/utc_time.h"

namespace halvio::test {
namespace {


// Scans a real temporary folder through AssetsLoader and checks what its two callbacks hand back.
// Delivery stores the latest map or failure text together with a running count, all under one
// mutex, and wakes the test waiting on that count. Each test creates its Delivery before the
// loader, because the callbacks refer to it and locals are destroyed in reverse order. The path is
// update(), then a wait on the count, then a look at the result.
class Delivery {
 public:
  void loaded(AssetsMap& map) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_map = map;
    ++m_loaded;
    m_cond.notify_all();
  }
  void failed(const std::string& reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failure = reason;
    ++m_failed;
    m_cond.notify_all();
  }
  bool waitLoaded(int n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // n counts deliveries since construction, not since this call, so a map that arrived before
    // the wait still satisfies it. False means ten seconds passed.
    return m_cond.wait_for(lock, std::chrono::seconds(10), [&] { return m_loaded >= n; });
  }
  bool waitFailed(int n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::seconds(10), [&] { return m_failed >= n; });
  }
  // Returns a copy made under the lock, so a test can walk it while a later scan replaces m_map.
  AssetsMap map() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_map;
  }
  std::string failure() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failure;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  AssetsMap m_map;
  std::string m_failure;
  int m_loaded = 0;
  int m_failed = 0;
};

TEST(PhotoFolderLoader, ListsExactlyTheRightAssetsWithTheRightDates) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  TempDir dir("h25folder");
  const std::string folder = dir.path() + "/Pictures";
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
  // Differs from the EXIF date on purpose: the expected dates below then show which of the two the
  // library used.
  const std::int64_t old = utc(2023, 6, 1, 8, 0, 0);
  ExifJpegOptions exif;
  exif.dateTimeOriginal = "2021:12:24 18:45:10";
  // 18:45:10 at one hour ahead of UTC is 17:45:10 UTC, the time expected below.
  exif.offsetTimeOriginal = "+01:00";
  const std::string exifJpeg = ExifJpegWriter::build(exif);
  const std::string plainJpeg = ExifJpegWriter::withoutExif(2048);

  writeFileModifiedAt(folder + "/IMG_0001.JPG", exifJpeg, old);
  writeFileModifiedAt(folder + "/IMG_0002.JPG", plainJpeg, utc(2020, 2, 2, 2, 2, 2));
  writeFileModifiedAt(folder + "/.IMG_0003.JPG", exifJpeg, old);           // hidden
  writeFileModifiedAt(folder + "/IMG_0004.JPG", exifJpeg, std::time(nullptr));  // still being written
  ASSERT_EQ(0, ::symlink((folder + "/IMG_0001.JPG").c_str(), (folder + "/IMG_0005.JPG").c_str()));
  ASSERT_EQ(0, ::mkdir((folder + "/Trip").c_str(), 0755));
  writeFileModifiedAt(folder + "/Trip/IMG_0006.JPG", exifJpeg, old);       // in a sub-folder: a photo too

  Delivery delivery;
  LinuxPhotoLibrary::Settings settings;
  settings.folder = folder;
  auto library = std::make_shared<LinuxPhotoLibrary>(settings);
  AssetsLoader loader([&](AssetsMap& map) { delivery.loaded(map); }, library,
                      [&](const std::string& reason) { delivery.failed(reason); });
  loader.update();
  ASSERT_TRUE(delivery.waitLoaded(1));
  const AssetsMap map = delivery.map();
  // Of the six names, the hidden file, the freshly written one and the symbolic link drop out;
  // IMG_0001, IMG_0002 and Trip/IMG_0006 remain.
  ASSERT_EQ(3u, map.size());
  // The checks walk the map in key order, where "IMG_" sorts before "Trip/".
  auto it = map.begin();
  EXPECT_EQ("IMG_0001.JPG", it->first);
  EXPECT_EQ(boost::posix_time::from_time_t(utc(2021, 12, 24, 17, 45, 10)), it->second->date());
  std::istream& in = it->second->helper().open();
  EXPECT_EQ(exifJpeg, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  it->second->helper().close();
  ++it;
  EXPECT_EQ("IMG_0002.JPG", it->first);
  // Without EXIF the file's modification time becomes the date.
  EXPECT_EQ(boost::posix_time::from_time_t(utc(2020, 2, 2, 2, 2, 2)), it->second->date());
  EXPECT_EQ(plainJpeg.size(), it->second->helper().size());
  ++it;
  EXPECT_EQ("Trip/IMG_0006.JPG", it->first);
  EXPECT_EQ(boost::posix_time::from_time_t(utc(2021, 12, 24, 17, 45, 10)), it->second->date());
}

TEST(PhotoFolderLoader, AMissingFolderIsReportedAndALaterRescanRecovers) {
  TempDir dir("h25missing");
  // Only the path is formed here; the folder is created after the first scan has failed.
  const std::string folder = dir.path() + "/Pictures";
  Delivery delivery;
  LinuxPhotoLibrary::Settings settings;
  settings.folder = folder;
  auto library = std::make_shared<LinuxPhotoLibrary>(settings);
  AssetsLoader loader([&](AssetsMap& map) { delivery.loaded(map); }, library,
                      [&](const std::string& reason) { delivery.failed(reason); });
  loader.update();
  ASSERT_TRUE(delivery.waitFailed(1));
  EXPECT_NE(std::string::npos, delivery.failure().find(folder));
  EXPECT_NE(std::string::npos, delivery.failure().find("No such file or directory"));

  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
  // The old time keeps the file from counting as still being written. Its three bytes are no JPEG,
  // yet it is expected in the map.
  writeFileModifiedAt(folder + "/a.jpg", "abc", utc(2020, 1, 1, 0, 0, 0));
  // The failed scan has ended; the next update scans again.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The failure callback may arrive while isUpdating() is still true, so this waits, up to ten
  // seconds, for the loader to become idle.
  while (loader.isUpdating() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  loader.update();
  // Still 1, because the failed scan must not have delivered a map.
  ASSERT_TRUE(delivery.waitLoaded(1));
  EXPECT_EQ(1u, delivery.map().size());
}

}  // namespace
}  // namespace halvio::test
