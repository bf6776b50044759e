// halvio-core's file cache across runs, against the local test bed: the
// copies of a data folder that was moved, and the copies a download makes the
// cache delete to keep within its size.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <algorithm>
#include <string>
#include <vector>

#include "e2e/core_run.h"
#include "e2e/e2e_test_support.h"
#include "e2e/local_bed.h"
#include "peers/temp_dir.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

// halvio-core with the bed's arguments on the data folder data, downloading
// file (nothing when empty).
CoreRunResult runOn(const LocalBed& bed, const std::string& data, const std::string& file) {
  std::vector<std::string> args = LocalBed::withOptions(bed.coreArguments(false), {"--data", data});
  const auto download = std::find(args.begin(), args.end(), "--download");
  if (file.empty()) {
    args.erase(download, download + 2);
  } else {
    *(download + 1) = file;
  }
  args.insert(args.end(), {"--timeout", "120"});
  return runCore(HALVIO_CORE_PROGRAM, args, printing());
}

// The path of the "cached at" line, or empty.
std::string cachedAt(const CoreRunResult& run) {
  const std::string prefix = "     cached at ";
  for (const std::string& line : run.lines)
    if (startsWith(line, prefix)) return line.substr(prefix.size());
  return {};
}

// The file's path on the device's disk, for a SHARE/PATH.
std::string onDevice(const LocalBed& bed, const std::string& file) {
  return bed.sharePath() + file.substr(file.find('/'));
}

// The data folder moved (a renamed home, a copy restored elsewhere) keeps
// every copy the runs before downloaded into it: a run on it that only lists
// a folder leaves them all, and the index names them within the folder.
TEST(CoreCache, AMovedDataFolderKeepsEveryCachedCopy) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(testBed());
  bed.start();
  TempDir root("halvio-e2e-moved");
  const std::string before = root.path() + "/A";
  const std::string after = root.path() + "/B";
  const std::string share = bed.options().share;
  const std::vector<std::string> files = {bed.largeFile(), share + "/Documents/readme.txt",
                                          share + "/Documents/report with spaces.txt",
                                          share + "/Holiday 2024/beach.jpg"};
  std::vector<std::string> inFolder;  // each copy's path below the data folder
  for (const std::string& file : files) {
    const CoreRunResult run = runOn(bed, before, file);
    ASSERT_EQ(run.exitCode, 0) << joined(run.lines) << joined(run.errorLines);
    const std::string cached = cachedAt(run);
    ASSERT_TRUE(startsWith(cached, before + "/documents/Cache/")) << joined(run.lines);
    inFolder.push_back(cached.substr(before.size()));
  }
  boost::filesystem::rename(before, after);

  const CoreRunResult run = runOn(bed, after, "");
  EXPECT_EQ(run.exitCode, 0) << joined(run.lines) << joined(run.errorLines);
  for (std::size_t i = 0; i < files.size(); ++i)
    EXPECT_TRUE(sameFiles(after + inFolder[i], onDevice(bed, files[i]))) << files[i] << " lost in the move";
  const std::string index = readFile(after + "/documents/Cache/.meta.cache");
  EXPECT_EQ(index.find(root.path()), std::string::npos) << index;
  for (const std::string& path : inFolder)
    EXPECT_NE(index.find(path.substr(std::string("/documents/Cache/").size())), std::string::npos) << index;
}

// A download that makes the cache delete other copies to keep within its
// size names each one, as a warning on standard error (status 3); a
// download that fits names none.
TEST(CoreCache, ADownloadThatMakesTheCacheDeleteCopiesNamesThem) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed bed(testBed());
  bed.start();
  TempDir data("halvio-e2e-room");
  // 9 MB: the bed's 8 MiB file fits, and so does a file of 1 MB, but not
  // both.
  boost::filesystem::create_directories(data.path() + "/config");
  writeFile(data.path() + "/config/halvio.conf", "[General]\ncachesize_preference=9\n");
  const std::string more = bed.options().share + "/Archive/more.bin";
  writeRandomFile(onDevice(bed, more), 1000000, 3);

  const CoreRunResult first = runOn(bed, data.path(), bed.largeFile());
  ASSERT_EQ(first.exitCode, 0) << joined(first.lines) << joined(first.errorLines);
  EXPECT_TRUE(first.errorLines.empty()) << joined(first.errorLines);
  const std::string large = cachedAt(first);
  ASSERT_FALSE(large.empty()) << joined(first.lines);

  const CoreRunResult second = runOn(bed, data.path(), more);
  EXPECT_EQ(second.exitCode, 3) << joined(second.lines) << joined(second.errorLines);
  EXPECT_TRUE(sameFiles(cachedAt(second), onDevice(bed, more)));
  EXPECT_FALSE(boost::filesystem::exists(large));
  const std::string warning =
      "warning: the file cache deleted the copy at " + large +
      " (8388608 bytes (8.4 MB)) to keep within its size, cachesize_preference=9 (MB) in " +
      data.path() + "/config/halvio.conf: "
      "it keeps the most recently used copies";
  ASSERT_FALSE(second.errorLines.empty());
  EXPECT_EQ(second.errorLines[0], "halvio-core: " + warning) << joined(second.errorLines);
}

}  // namespace
}  // namespace halvio::test
