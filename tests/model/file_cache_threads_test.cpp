// Several threads on one file cache: the books stay right.
#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "model/file_cache.h"

namespace fs = boost::filesystem;

namespace {

// Threads run random cache calls on a shared set of URLs; then the cache's running total is
// compared with the file sizes found on disk, first for the live cache, then for a second one
// opened on the same directory.
TEST(FileCacheThreads, OverlappingStoresLookupsTouchesAndRemovesKeepTheTotal) {
  const fs::path base = fs::temp_directory_path() / fs::unique_path("h3-cache-mt-%%%%-%%%%");
  const fs::path dir = base / "cache";
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  // With three folders this gives at most 36 distinct URLs, so eight threads keep hitting the same
  // entries.
  constexpr int kUrls = 12;
  std::atomic<int> failures{0};
  {
    FileCache cache(dir.string(), 0);
    cache.limit = 40 * 1024;  // small enough that trimming runs all the time
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // A fixed seed per thread (1, 7920, ...) repeats the same draws each run; only the
        // interleaving varies.
        std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
        try {
          for (int i = 0; i < kRounds; ++i) {
            const std::string url = "smb://u:pw@dev1/S/dir" + std::to_string(random() % 3) + "/f" +
                                    std::to_string(random() % kUrls);
            switch (random() % 6) {
              case 0:
              case 1: {
                // Sizes run from 0 to 8191 bytes, so empty files occur too.
                const std::string bytes(random() % 8192, static_cast<char>('a' + t));
                cache.store(url.c_str(), bytes.data(), bytes.data() + bytes.size());
                break;
              }
              case 2:
                cache.lookup(url.c_str(), random() % 2 == 0);
                break;
              case 3:
                if (random() % 2 == 0) {
                  cache.touch(url.c_str());
                } else {
                  cache.touchGrowing(url.c_str());
                }
                break;
              case 4:
                cache.remove(url.c_str());
                break;
              default:
                // Retain and release stay paired within a round, so no retain outlives the
                // threads.
                cache.retain(url.c_str());
                cache.contains(url.c_str());
                cache.release(url.c_str());
                break;
            }
          }
        } catch (const std::exception& e) {
          // An exception leaving a thread function would terminate the whole process, so it is
          // counted and checked after the joins.
          ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // The sync thread may still be recording the last copies (and writing
    // the index beside them): the books are read once it is done.
    cache.waitUntilSynced();

    std::uint64_t onDisk = 0;
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
      const std::string name = it->path().filename().string();
      // The index file lies in the same tree but is not part of the total.
      if (fs::is_regular_file(it->path()) && name != ".meta.cache") onDisk += fs::file_size(it->path());
    }
    EXPECT_EQ(cache.total(), onDisk);
    // The slack covers one largest store: 40960 + 8192 = 49152 bytes.
    EXPECT_LE(cache.total(), cache.limit.load() + 8192);
  }
  // The index written at the end loads back to the same books.
  {
    // The first cache is already destroyed here, so the two never share the directory.
    FileCache again(dir.string(), 1);
    std::uint64_t onDisk = 0;
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
      if (fs::is_regular_file(it->path()) && it->path().filename() != ".meta.cache") {
        onDisk += fs::file_size(it->path());
      }
    }
    EXPECT_EQ(again.total(), onDisk);
  }
  fs::remove_all(base);
}

}  // namespace
