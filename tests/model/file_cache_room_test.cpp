// The file cache's room: what a device serves for display (thumbnails) has a
// cap per thumbnail and a small room of its own, and never takes the room or
// the place of the user's downloads; a cache an earlier run left with large
// thumbnails is read with its downloads and without those.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>

#include "model/cache_files.h"
#include "model/file_cache.h"

namespace fs = boost::filesystem;

namespace file_cache_room_test {

using halvio::test::readFile;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;

const char kReadme[] = "smb://halvio-away/Public/Documents/readme.txt";

std::string hostileThumbnail(int n) {
  return FileCache::thumbnailUrl(
      "hostile", "http://hostile:8200/big" + std::to_string(n) + "?r=" + std::to_string(n * 7919));
}

// Regular files below folder.
std::vector<fs::path> filesBelow(const fs::path& folder) {
  std::vector<fs::path> files;
  if (!fs::exists(folder)) return files;
  for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
    if (fs::is_regular_file(it->symlink_status())) files.push_back(it->path());
  }
  return files;
}

class FileCacheRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / fs::unique_path("h3-cache-room-%%%%-%%%%");
    fs::create_directories(base_);
    dir_ = base_ / "cache";
  }
  void TearDown() override { fs::remove_all(base_); }

  std::unique_ptr<FileCache> open(unsigned long megabytes) {
    return std::unique_ptr<FileCache>(new FileCache(dir_.string(), megabytes));
  }
  static std::string store(FileCache& cache, const std::string& url, std::uint64_t size, char fill) {
    const std::string bytes(size, fill);
    return cache.store(url.c_str(), bytes.data(), bytes.data() + bytes.size());
  }

  fs::path base_;
  fs::path dir_;
};

// A hostile device's thumbnails, each within the cap, far beyond their room
// and the user's whole limit: the oldest thumbnails go, the download stays.
TEST_F(FileCacheRoom, ThumbnailsOverTheirRoomEvictOnlyThumbnailsOldestFirst) {
  auto cache = open(1);  // the user's setting: 1 MB
  const std::string own(900 * kKiB, 'r');
  const std::string readme = cache->store(kReadme, own.data(), own.data() + own.size());
  const std::uint64_t each = FileCache::kThumbnailCap;
  const int count = static_cast<int>(FileCache::kThumbnailRoom / each) + 8;
  std::vector<std::string> paths;
  for (int n = 0; n < count; ++n) paths.push_back(store(*cache, hostileThumbnail(n), each, 't'));

  EXPECT_EQ(readFile(readme), own);
  EXPECT_EQ(cache->lookup(kReadme, false), readme);
  EXPECT_EQ(cache->thumbnailTotal(), FileCache::kThumbnailRoom);
  EXPECT_EQ(cache->total(), own.size() + FileCache::kThumbnailRoom);
  for (int n = 0; n < count; ++n) {
    SCOPED_TRACE(n);
    const bool kept = n >= 8;
    EXPECT_EQ(fs::exists(paths[n]), kept);
    EXPECT_EQ(cache->lookup(hostileThumbnail(n).c_str(), false).empty(), !kept);
  }
  EXPECT_EQ(filesBelow(dir_ / "thumbnail").size(), FileCache::kThumbnailRoom / each);

  // Downloads make room among themselves; the thumbnails are not theirs to
  // take, nor is a download theirs.
  const std::string next(600 * kKiB, 'n');
  const std::string nextPath =
      cache->store("smb://halvio-away/Public/next.txt", next.data(), next.data() + next.size());
  EXPECT_FALSE(fs::exists(readme)) << "the older download makes room for the newer";
  EXPECT_EQ(readFile(nextPath), next);
  EXPECT_EQ(cache->thumbnailTotal(), FileCache::kThumbnailRoom);
  EXPECT_EQ(filesBelow(dir_ / "thumbnail").size(), FileCache::kThumbnailRoom / each);
}

// Downloads over the limit (the setting lowered, its trim still to come):
// storing a thumbnail makes no room among them; the trim does.
TEST_F(FileCacheRoom, StoringAThumbnailNeverEvictsADownloadOverTheLimit) {
  auto cache = open(1);
  const std::string own(600 * kKiB, 'r');
  const std::string readme = cache->store(kReadme, own.data(), own.data() + own.size());
  cache->limit = 0;
  const std::string thumbnail = store(*cache, hostileThumbnail(0), 5 * kKiB, 't');
  EXPECT_EQ(readFile(readme), own);
  EXPECT_EQ(cache->lookup(kReadme, false), readme);
  EXPECT_TRUE(fs::exists(thumbnail));
  cache->trim();
  EXPECT_FALSE(fs::exists(readme)) << "the user's setting";
  EXPECT_TRUE(fs::exists(thumbnail)) << "not the downloads' room";
}

// A thumbnail over the cap is refused before a byte is written: nothing of
// it stays, nothing is evicted, an earlier copy of it stays as it was.
TEST_F(FileCacheRoom, ThumbnailOverItsCapIsNotStored) {
  auto cache = open(1);
  const std::string own = "Away NAS's own readme";
  const std::string readme = cache->store(kReadme, own.data(), own.data() + own.size());
  const std::string earlier = store(*cache, hostileThumbnail(1), 5 * kKiB, 'e');
  const struct {
    const char* what;
    std::uint64_t size;
  } cases[] = {
      {"one byte over", FileCache::kThumbnailCap + 1},
      {"a 63 MiB body", 63 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      store(*cache, hostileThumbnail(1), c.size, 'x');
      ADD_FAILURE() << "stored";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), boost::system::errc::file_too_large);
      EXPECT_NE(std::string(e.what()).find("larger than a thumbnail may be"), std::string::npos) << e.what();
    }
    EXPECT_EQ(readFile(earlier), std::string(5 * kKiB, 'e'));
    EXPECT_EQ(readFile(readme), own);
    EXPECT_EQ(cache->thumbnailTotal(), 5 * kKiB);
    EXPECT_TRUE(filesBelow(dir_ / ".partial").empty());
  }
  // At the cap it is a thumbnail.
  const std::string atCap = store(*cache, hostileThumbnail(2), FileCache::kThumbnailCap, 'c');
  EXPECT_EQ(fs::file_size(atCap), FileCache::kThumbnailCap);
  EXPECT_NO_THROW(cache->checkRoomFor(hostileThumbnail(3).c_str(), FileCache::kThumbnailCap));
  EXPECT_THROW(cache->checkRoomFor(hostileThumbnail(3).c_str(), FileCache::kThumbnailCap + 1),
               boost::system::system_error);
  // A download is measured against the user's limit, not the cap.
  EXPECT_NO_THROW(cache->checkRoomFor(kReadme, FileCache::kThumbnailCap + 1));
}

// An index written by an earlier run, which kept thumbnails of any size:
// its downloads are read as they were; the thumbnails over the cap go, and
// the oldest go while the rest exceed their room.
TEST_F(FileCacheRoom, CacheOfAnEarlierRunIsReadAndItsThumbnailsTrimmed) {
  struct Listed {
    std::string key;
    std::uint64_t size;
  };
  std::vector<Listed> listed;
  listed.push_back({kReadme, 21});
  listed.push_back({hostileThumbnail(0), 63 * kMiB});
  const int small = static_cast<int>(FileCache::kThumbnailRoom / (200 * kKiB)) + 4;
  for (int n = 1; n <= small; ++n) listed.push_back({hostileThumbnail(n), 200 * kKiB});
  std::vector<std::string> paths;
  {
    auto cache = open(100);
    for (const Listed& entry : listed) paths.push_back(cache->pathFor(entry.key.c_str(), true));
  }
  // The files (sparse: their size is what counts), then the index as the
  // earlier run wrote it, least recently used first.
  std::string index = "22 serialization::archive 11 0 0 " + std::to_string(listed.size()) + " 0 0 0 0 0";
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const int fd = ::open(paths[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    if (i == 0) {
      ASSERT_EQ(::write(fd, "Away NAS's own readme", 21), 21);
    } else {
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(listed[i].size)), 0);
    }
    ::close(fd);
    index += " " + std::to_string(paths[i].size()) + " " + paths[i] + " " +
             std::to_string(listed[i].key.size()) + " " + listed[i].key + " 0 " +
             std::to_string(listed[i].size);
  }
  {
    const int fd = ::open((dir_ / ".meta.cache").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, index.data(), index.size()), static_cast<ssize_t>(index.size()));
    ::close(fd);
  }

  auto cache = open(100);
  EXPECT_EQ(cache->lookup(kReadme, false), paths[0]);
  EXPECT_EQ(readFile(paths[0]), "Away NAS's own readme");
  EXPECT_FALSE(fs::exists(paths[1])) << "a 63 MiB thumbnail";
  EXPECT_LE(cache->thumbnailTotal(), FileCache::kThumbnailRoom);
  EXPECT_GT(cache->thumbnailTotal(), FileCache::kThumbnailRoom - 200 * kKiB);
  const int evicted = small - static_cast<int>(cache->thumbnailTotal() / (200 * kKiB));
  for (int n = 1; n <= small; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(fs::exists(paths[n + 1]), n > evicted) << "the oldest go first";
  }
  // What the index on disk lists now is what stays.
  cache.reset();
  cache = open(100);
  EXPECT_EQ(cache->total(), 21 + cache->thumbnailTotal());
  EXPECT_EQ(filesBelow(dir_ / "thumbnail").size(), static_cast<std::size_t>(small - evicted));
}

}  // namespace file_cache_room_test
