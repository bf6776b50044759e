// The file cache: keys and paths, the index file, eviction, start-up scan.
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fakes/index_writes.h"
#include "fakes/process_file_cache.h"

#include <boost/archive/text_iarchive.hpp>
#include <boost/filesystem.hpp>
#include <boost/serialization/list.hpp>

#include "model/cache_files.h"
#include "model/file_cache.h"

namespace fs = boost::filesystem;

namespace {

const char kEmptyIndex[] = "22 serialization::archive 11 0 0 0 0";

using halvio::test::readFile;
using halvio::test::writeFile;

// Every path below root, relative, files and folders.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> names;
  if (!fs::exists(root)) return names;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    names.insert(it->path().lexically_relative(root).string());
  }
  return names;
}

using halvio::test::IndexWrites;
using halvio::test::ProcessFileCache;

class FileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / fs::unique_path("h3-cache-%%%%-%%%%");
    fs::create_directories(base_);
    dir_ = base_ / "cache";
  }
  void TearDown() override { fs::remove_all(base_); }

  std::unique_ptr<FileCache> open(unsigned long megabytes = 10) {
    return std::unique_ptr<FileCache>(new FileCache(dir_.string(), megabytes));
  }
  // Stores and waits until the copy is on the disk and in the index.
  static std::string store(FileCache& cache, const char* url, const std::string& bytes) {
    const std::string path = cache.store(url, bytes.data(), bytes.data() + bytes.size());
    cache.waitUntilSynced();
    return path;
  }
  FileCache::Entries readIndex() {
    std::ifstream in((dir_ / ".meta.cache").string());
    boost::archive::text_iarchive archive(in);
    FileCache::Entries entries;
    archive >> entries;
    return entries;
  }

  fs::path base_;
  fs::path dir_;
};

TEST_F(FileCacheTest, FreshFolderIsAnEmptyCacheWithTheEmptyIndex) {
  auto cache = open();
  EXPECT_EQ(cache->total(), 0u);
  EXPECT_EQ(readFile(dir_ / ".meta.cache"), kEmptyIndex);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FileCacheTest, PathsAndKeysOfUrls) {
  auto cache = open();
  struct Case {
    const char* url;
    const char* relative;
    const char* key;
  };
  const Case cases[] = {
      {"smb://user1@dev1/Docs/a%20b.txt", "smb/user1@dev1/Docs/a b.txt", "smb://user1@dev1/Docs/a%20b.txt"},
      {"http://dev1:8200/MediaItems/22.jpg", "http/dev1:8200/MediaItems/22.jpg",
       "http://dev1:8200/MediaItems/22.jpg"},
      {"smb://u:s3cret@dev1/S/f", "smb/u@dev1/S/f", "smb://u@dev1/S/f"},
      {"smb://u:p%40ss@dev1/S/x:y", "smb/u@dev1/S/x:y", "smb://u@dev1/S/x:y"},
      {"smb://u%3Ax@dev1/S/x_y", "smb/u:x@dev1/S/x_y", "smb://u%3Ax@dev1/S/x_y"},
      {"smb://dev1/S/100%25%3A.txt", "smb/dev1/S/100%:.txt", "smb://dev1/S/100%25%3A.txt"},
      {"thumbnail://dev1/%253A8200%252Ft%252F1.jpg", "thumbnail/dev1/%3A8200%2Ft%2F1.jpg",
       "thumbnail://dev1/%253A8200%252Ft%252F1.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(cache->pathFor(c.url, false), (dir_ / c.relative).string());
    EXPECT_EQ(FileCache::cacheKey(c.url), c.key);
  }
  EXPECT_FALSE(fs::exists(dir_ / "smb"));
  cache->pathFor("smb://user1@dev1/Docs/a%20b.txt", true);
  EXPECT_TRUE(fs::is_directory(dir_ / "smb" / "user1@dev1" / "Docs"));
}

TEST_F(FileCacheTest, PasswordsReachNoFileNameAndNoIndex) {
  auto cache = open();
  const std::string path = store(*cache, "smb://u:s3cret@dev1/S/f", "data");
  EXPECT_EQ(path, (dir_ / "smb/u@dev1/S/f").string());
  cache->lookup("smb://u:s3cret@dev1/S/g", true);
  for (const std::string& name : tree(base_)) EXPECT_EQ(name.find("s3cret"), std::string::npos) << name;
  EXPECT_EQ(readFile(dir_ / ".meta.cache").find("s3cret"), std::string::npos);
  // The same file under other credentials is the same entry.
  EXPECT_EQ(cache->lookup("smb://u:other@dev1/S/f", false), path);
}

TEST_F(FileCacheTest, UrlsThatWouldLeaveTheFolderHaveNoPlace) {
  auto cache = open();
  const char* urls[] = {
      "smb://dev1/S/%2E%2E/%2E%2E/%2E%2E/escaped",
      "smb://dev1/S/../../x",
      "smb:///etc/x",
      "/etc/x",
      "smb://dev1/S//x",
      "smb://dev1/S/./x",
      "smb://dev1/S/a%00b",
      "smb://dev1/S/",
      "smb://dev1/S/a%2Fb",
      "smb://dev1/S/a%2F..%2F..%2Fb",
      "smb://dev1",
      "http://.meta.cache",
      ".meta.cache://d/x",
      ".partial://d/x",
      "://d/S/x",
      "1smb://d/S/x",
      "s_b://d/S/x",
      "dev1/S/plain",
      "",
  };
  const std::set<std::string> before = tree(base_);
  const std::string index = readFile(dir_ / ".meta.cache");
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    EXPECT_THROW(store(*cache, url, "evil"), fs::filesystem_error);
    EXPECT_THROW(cache->lookup(url, true), fs::filesystem_error);
    EXPECT_THROW(cache->pathFor(url, true), fs::filesystem_error);
    EXPECT_FALSE(cache->contains(url));
    EXPECT_EQ(cache->lookup(url, false), "");
    EXPECT_FALSE(cache->remove(url));
  }
  EXPECT_EQ(tree(base_), before);
  EXPECT_EQ(readFile(dir_ / ".meta.cache"), index);
  EXPECT_EQ(cache->total(), 0u);
}

// Each entry's path in the index is relative to the folder.
TEST_F(FileCacheTest, IndexIsTheStandardTextArchive) {
  auto cache = open();
  store(*cache, "smb://user1@dev1/Docs/a%20b.txt", "12345");
  store(*cache, "http://dev1:8200/Media Items/2 2.jpg", "ab");
  const std::string p1 = "smb/user1@dev1/Docs/a b.txt";
  const std::string k1 = "smb://user1@dev1/Docs/a%20b.txt";
  const std::string p2 = "http/dev1:8200/Media Items/2 2.jpg";
  const std::string k2 = "http://dev1:8200/Media Items/2 2.jpg";
  std::ostringstream expected;
  expected << "22 serialization::archive 11 0 0 2 0 0 0 0 0 " << p1.size() << ' ' << p1 << ' ' << k1.size() << ' '
           << k1 << " 0 5 " << p2.size() << ' ' << p2 << ' ' << k2.size() << ' ' << k2 << " 0 2";
  EXPECT_EQ(readFile(dir_ / ".meta.cache"), expected.str());

  const FileCache::Entries entries = readIndex();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.front().path.string(), p1);
  EXPECT_EQ(entries.front().key, k1);
  EXPECT_EQ(entries.front().size, 5u);
  EXPECT_EQ(entries.back().path.string(), p2);
  EXPECT_EQ(entries.back().key, k2);
  EXPECT_EQ(entries.back().reserved, 0);
  EXPECT_EQ(entries.back().size, 2u);
}

TEST_F(FileCacheTest, RestartKeepsEntriesInOrderAndDropsWhatIsGone) {
  {
    auto cache = open();
    store(*cache, "smb://d/S/a", "aaaa");
    store(*cache, "smb://d/S/b", "bb");
    store(*cache, "smb://d/S/c", "c");
    cache->lookup("smb://d/S/a", false);  // a becomes the most recently used
  }
  fs::remove(dir_ / "smb/d/S/b");                       // deleted behind the cache's back
  writeFile(dir_ / "smb/d/S/stray", "unlisted");        // unknown to the index
  writeFile(dir_ / "sub/.meta.cache", "kept by name");
  auto cache = open();
  const FileCache::Entries entries = readIndex();  // not rewritten by loading
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(cache->total(), 5u);
  EXPECT_FALSE(fs::exists(dir_ / "smb/d/S/stray"));
  EXPECT_TRUE(fs::exists(dir_ / "sub/.meta.cache"));
  // Order after loading: c, then a (b dropped). Limit 0 at the next trim
  // evicts in that order; watch it through a limit that fits one file.
  cache->limit = 4;
  cache->trim();
  EXPECT_FALSE(fs::exists(dir_ / "smb/d/S/c"));
  EXPECT_TRUE(fs::exists(dir_ / "smb/d/S/a"));
  EXPECT_EQ(cache->total(), 4u);
}

// What the log writes while body runs (standard error to a file meanwhile).
std::string loggedWhile(const std::function<void()>& body, const fs::path& folder) {
  const fs::path captured = folder / "captured-log";
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  FILE* file = std::fopen(captured.c_str(), "w");
  ::dup2(::fileno(file), STDERR_FILENO);
  std::fclose(file);
  body();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return readFile(captured);
}

// Files a user (or another program) put in the cache's folder are not the
// cache's: they stay, are never served and count toward no limit, and the
// log names them; what the cache made that can be no entry (a copy its index
// does not list, a partial file of a run that ended) is removed, each named
// in the log. Clearing the cache leaves the user's files too.
TEST_F(FileCacheTest, FilesItDidNotMakeAreKeptAndWhatItRemovesIsLogged) {
  {
    auto cache = open();
    store(*cache, "smb://d/S/a", "aaaa");
  }
  writeFile(dir_ / "notes.txt", "the user's notes");
  writeFile(dir_ / "my photos" / "x.jpg", "the user's photo");
  writeFile(dir_ / "smb/d/S/stray", "made by the cache, unlisted");
  writeFile(dir_ / ".partial/part-abc123", "a partial file a crash left");
  std::unique_ptr<FileCache> cache;
  const std::string log = loggedWhile([&] { cache = open(); }, base_);
  EXPECT_EQ(readFile(dir_ / "notes.txt"), "the user's notes");
  EXPECT_EQ(readFile(dir_ / "my photos" / "x.jpg"), "the user's photo");
  EXPECT_FALSE(fs::exists(dir_ / "smb/d/S/stray"));
  EXPECT_FALSE(fs::exists(dir_ / ".partial/part-abc123"));
  EXPECT_EQ(cache->total(), 4u) << "the user's files count toward nothing";
  EXPECT_NE(log.find(" halvio: File cache: removed smb/d/S/stray (a copy the index does not list)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" halvio: File cache: removed .partial/part-abc123 (a partial file of a run that ended)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" halvio: File cache: kept 2 files it did not make, in " + dir_.string() + ": "),
            std::string::npos)
      << log;
  cache->clear();
  EXPECT_EQ(cache->total(), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "smb/d/S/a"));
  EXPECT_EQ(readFile(dir_ / "notes.txt"), "the user's notes");
  EXPECT_EQ(readFile(dir_ / "my photos" / "x.jpg"), "the user's photo");
}

TEST_F(FileCacheTest, TamperedIndexEntriesOutsideTheFolderAreIgnored) {
  const fs::path outside = base_ / "precious.txt";
  writeFile(outside, "keep me");
  writeFile(dir_ / "smb/d/S/x", "12");
  const std::string p = outside.string();
  const std::string own = (dir_ / "smb/d/S/x").string();
  std::ostringstream index;
  index << "22 serialization::archive 11 0 0 2 0 0 0 0 0 " << p.size() << ' ' << p << " 11 smb://d/S/p 0 7 " << own.size()
        << ' ' << own << " 11 smb://d/S/x 0 2";
  writeFile(dir_ / ".meta.cache", index.str());
  auto cache = open(0);
  EXPECT_EQ(cache->total(), 2u);
  cache->trim();
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(cache->total(), 0u);
}

// A folder moved elsewhere (a data folder restored from a copy, a renamed
// home, another HALVIO_HOME) keeps its copies, in their order.
TEST_F(FileCacheTest, AMovedFolderKeepsItsCopiesInTheirOrder) {
  {
    auto cache = open();
    store(*cache, "smb://d/S/a", "aaaa");
    store(*cache, "smb://d/S/b", "bb");
    store(*cache, "smb://d/S/c%20d", "c");
    cache->lookup("smb://d/S/a", false);  // order: b, c d, a
  }
  const std::string index = readFile(dir_ / ".meta.cache");
  EXPECT_EQ(index.find(base_.string()), std::string::npos) << index;
  const fs::path moved = base_ / "restored" / "Cache";
  fs::create_directories(moved.parent_path());
  fs::rename(dir_, moved);
  dir_ = moved;
  auto cache = open();
  EXPECT_EQ(cache->total(), 7u);
  EXPECT_EQ(readFile(moved / ".meta.cache"), index) << "not rewritten by loading";
  EXPECT_EQ(cache->lookup("smb://d/S/c d", false), (moved / "smb/d/S/c d").string());
  // "c d" became the most recently used: b goes first, then a.
  cache->limit = 5;
  cache->trim();
  EXPECT_FALSE(fs::exists(moved / "smb/d/S/b"));
  EXPECT_TRUE(fs::exists(moved / "smb/d/S/a"));
  cache->limit = 1;
  cache->trim();
  EXPECT_FALSE(fs::exists(moved / "smb/d/S/a"));
  EXPECT_EQ(readFile(moved / "smb/d/S/c d"), "c");
}

// An index entry keeps its copy when its path names the place its key puts
// it in: relative to the folder (the form written now), or absolute with
// whatever folder the cache had when it was written (the earlier form, also
// of a folder moved since). The copy is taken at that place in the folder of
// now; nothing an entry names outside it is ever touched, and an entry whose
// path names another place is dropped and its file deleted, as an unlisted
// file is.
TEST_F(FileCacheTest, IndexEntriesOfEitherFormKeepTheCopyAtTheirPlace) {
  const fs::path outside = base_ / "elsewhere" / "smb/d/S/x";  // the same place below another folder
  const fs::path precious = base_ / "precious.txt";
  const std::string here = dir_.string();
  const struct {
    const char* what;
    std::string path;  // as the index holds it, for the key smb://d/S/x
    bool kept;
  } cases[] = {
      {"relative", "smb/d/S/x", true},
      {"absolute in this folder", here + "/smb/d/S/x", true},
      {"absolute in the folder before a move", "/home/old-name/.local/share/halvio/Cache/smb/d/S/x", true},
      {"absolute in a folder at the root", "/smb/d/S/x", true},
      {"absolute in another folder that holds a file there", outside.string(), true},
      {"relative, another place", "smb/d/S/y", false},
      {"absolute, another place", here + "/smb/d/S/y", false},
      {"absolute, the place glued to a longer name", "/old/Cachesmb/d/S/x", false},
      {"absolute, the place as a folder above it", here + "/smb/d/S/x/z", false},
      {"relative, leading to the folder's parent", "../cache/smb/d/S/x", false},
      {"relative with a dot", "./smb/d/S/x", false},
      {"relative, outside", "../precious.txt", false},
      {"absolute, outside", precious.string(), false},
      {"empty", "", false},
      {"damaged: bytes of the place changed", "smb/d/S\x01x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base_);
    writeFile(dir_ / "smb/d/S/x", "12");
    writeFile(outside, "not the cache's");
    writeFile(precious, "keep me");
    writeFile(dir_ / ".meta.cache", "22 serialization::archive 11 0 0 1 0 0 0 0 0 " +
                                        std::to_string(c.path.size()) + " " + c.path + " 11 smb://d/S/x 0 2");
    auto cache = open();
    EXPECT_EQ(cache->total(), c.kept ? 2u : 0u);
    EXPECT_EQ(fs::exists(dir_ / "smb/d/S/x"), c.kept);
    EXPECT_EQ(cache->lookup("smb://d/S/x", false), c.kept ? (dir_ / "smb/d/S/x").string() : "");
    // Evicting and saving touch the folder's own copy only.
    cache->limit = 0;
    cache->trim();
    EXPECT_FALSE(fs::exists(dir_ / "smb/d/S/x"));
    EXPECT_EQ(readFile(outside), "not the cache's");
    EXPECT_EQ(readFile(precious), "keep me");
    EXPECT_EQ(readFile(dir_ / ".meta.cache"), kEmptyIndex);
  }
}

// Sets the file's modification time to seconds after an early moment.
void setModified(const fs::path& path, std::time_t seconds) {
  fs::last_write_time(path, 1000000000 + seconds);
}

// An index that is missing, damaged or cannot be read is rebuilt from the
// files: the cached copies stay (oldest first in the new list); what the
// cache made that can be no entry goes, as at every start; a file it did not
// make (outside its own folders) stays.
TEST_F(FileCacheTest, UnusableIndexIsRebuiltFromTheCachedFiles) {
  const struct {
    const char* what;
    const char* index;  // null: none
  } cases[] = {
      {"no index", nullptr},
      {"garbage", "22 serialization::archive 11 garbage"},
      {"cut short", "22 serialization::archive 11 0 0 3 0 0 0 0 0 40 /tmp"},
      {"empty file", ""},
      {"a count the file cannot hold", "22 serialization::archive 11 0 0 2000000 0"},
      {"a tracked list", "22 serialization::archive 11 1 0 0 1 0 0 0 0 0 3 abc 3 def 0 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    writeFile(dir_ / "smb/d/S/old", "1");
    writeFile(dir_ / "smb/d/S/a b", "22");
    writeFile(dir_ / "smb/d/S/new", "333");
    setModified(dir_ / "smb/d/S/old", 1);
    setModified(dir_ / "smb/d/S/a b", 2);
    setModified(dir_ / "smb/d/S/new", 3);
    writeFile(dir_ / "smb/d/S/100%.txt", "4444");  // decodes to itself only through "%25"
    setModified(dir_ / "smb/d/S/100%.txt", 4);
    writeFile(dir_ / ".partial/part-x1y2z3", "half");  // a crash's partial file
    writeFile(dir_ / "smb/e", "no key names it");
    writeFile(dir_ / "stray", "nor this");
    writeFile(dir_ / "sub/.meta.cache", "kept by name");
    if (c.index) writeFile(dir_ / ".meta.cache", c.index);

    std::unique_ptr<FileCache> cache;
    ASSERT_NO_THROW(cache = open());
    EXPECT_EQ(cache->total(), 10u);
    EXPECT_TRUE(fs::exists(dir_ / "smb/d/S/old"));
    EXPECT_TRUE(fs::exists(dir_ / "smb/d/S/a b"));
    EXPECT_TRUE(fs::exists(dir_ / "smb/d/S/100%.txt"));
    EXPECT_FALSE(fs::exists(dir_ / ".partial/part-x1y2z3"));
    EXPECT_FALSE(fs::exists(dir_ / "smb/e"));
    EXPECT_EQ(readFile(dir_ / "stray"), "nor this") << "a file the cache did not make";
    EXPECT_TRUE(fs::exists(dir_ / "sub/.meta.cache"));
    // The new list is on disk at once, oldest first.
    const FileCache::Entries entries = readIndex();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries.front().key, "smb://d/S/old");
    EXPECT_EQ(entries.back().key, "smb://d/S/100%25.txt");
    // Found by the URLs that name them, also in another spelling.
    EXPECT_EQ(cache->lookup("smb://d/S/a%20b", false), (dir_ / "smb/d/S/a b").string());
    EXPECT_EQ(cache->lookup("smb://d/S/100%25.txt", false), (dir_ / "smb/d/S/100%.txt").string());
    EXPECT_TRUE(cache->remove("smb://d/S/new"));
    EXPECT_FALSE(fs::exists(dir_ / "smb/d/S/new"));
    EXPECT_EQ(cache->total(), 7u);
    // The oldest copy is the first to go.
    cache->limit = 6;
    cache->trim();
    EXPECT_FALSE(fs::exists(dir_ / "smb/d/S/old"));
    EXPECT_TRUE(fs::exists(dir_ / "smb/d/S/a b"));
  }
}

// The highest resident size of this process so far, in kilobytes.
long peakResidentKb() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// An index whose counts or string lengths are more than its few bytes can
// hold is refused before anything is made from them (each case would cost
// hundreds of megabytes otherwise), and treated like a missing index: the
// cache starts empty and the files it does not list go.
TEST_F(FileCacheTest, IndexAnnouncingMoreThanItHoldsIsRefusedUpFront) {
  const std::string own = (dir_ / "smb/d/S/x").string();
  const std::string ownEntry = std::to_string(own.size()) + " " + own;
  const struct {
    const char* what;
    std::string index;
  } cases[] = {
      {"two million entries in 46 bytes", "22 serialization::archive 11 0 0 2000000 0\n"},
      {"a signature of 2.2 GB in 12 bytes", "2200000000 x"},
      {"a signature of 300 MB", "300000000 serialization::archive 11 0 0 0 0"},
      {"a path of 300 MB", "22 serialization::archive 11 0 0 1 0 0 0 0 0 300000000 " + own + " 11 smb://d/S/x 0 2"},
      {"a key of 300 MB",
       "22 serialization::archive 11 0 0 1 0 0 0 0 0 " + ownEntry + " 300000000 smb://d/S/x 0 2"},
      {"one entry more than written",
       "22 serialization::archive 11 0 0 2 0 0 0 0 0 " + ownEntry + " 11 smb://d/S/x 0 2"},
      // A tracked class makes the reader take one more token per object than
      // the layout written here: it reads lengths and counts where a walk of
      // that layout reads none.
      {"72 bytes whose tracked list reads a path of 2.2 GB",
       std::string("22 serialization::archive 05 00001 0 0 1 0 0 2 0 0 0 2200000000~~\0\0\x02"
                   "22 \0",
                   72)},
      {"a tracked list of four billion entries", "22 serialization::archive 11 1 0 0 4000000000 0"},
      {"a tracked entry with a path of 40 GB",
       "22 serialization::archive 11 0 0 1 0 1 0 0 0 11 40000000000 0  0 0"},
      {"an archive version before item versions",
       "22 serialization::archive 3 0 0 1 0 0 0 0 3 abc 3 def 0 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    writeFile(dir_ / ".meta.cache", c.index);
    writeFile(dir_ / "smb/d/S/x", "12");
    const long before = peakResidentKb();
    std::unique_ptr<FileCache> cache;
    ASSERT_NO_THROW(cache = open());
    EXPECT_LT(peakResidentKb() - before, 64 * 1024) << "kilobytes made from the announced sizes";
    // Refused like an unreadable index: the copy is indexed again.
    EXPECT_EQ(cache->total(), 2u);
    EXPECT_TRUE(cache->contains("smb://d/S/x"));
    ASSERT_EQ(readIndex().size(), 1u);
    EXPECT_EQ(readIndex().front().key, "smb://d/S/x");
  }

  // The same entry announced with its true sizes is read as it stands.
  fs::remove_all(dir_);
  writeFile(dir_ / ".meta.cache",
            "22 serialization::archive 11 0 0 1 0 0 0 0 0 " + ownEntry + " 11 smb://d/S/p 0 2");
  writeFile(dir_ / "smb/d/S/x", "12");
  auto cache = open();
  EXPECT_EQ(cache->total(), 0u) << "an entry whose key names another file is dropped, not re-indexed";
  EXPECT_FALSE(fs::exists(dir_ / "smb/d/S/x"));
  fs::remove_all(dir_);
  writeFile(dir_ / ".meta.cache",
            "22 serialization::archive 11 0 0 1 0 0 0 0 0 " + ownEntry + " 11 smb://d/S/x 0 2");
  writeFile(dir_ / "smb/d/S/x", "12");
  cache = open();
  EXPECT_EQ(cache->total(), 2u);
  EXPECT_TRUE(cache->contains("smb://d/S/x"));
}

// Every archive version the library reads with the layout this cache writes
// is read the same way.
TEST_F(FileCacheTest, IndexOfEachArchiveVersionWithThisLayoutIsRead) {
  const std::string own = (dir_ / "smb/d/S/x").string();
  for (int version = 4; version <= 18; ++version) {
    SCOPED_TRACE(version);
    fs::remove_all(dir_);
    writeFile(dir_ / ".meta.cache", "22 serialization::archive " + std::to_string(version) +
                                        " 0 0 1 0 0 0 0 0 " + std::to_string(own.size()) + " " + own +
                                        " 13 smb://d/S/%78 0 2");
    writeFile(dir_ / "smb/d/S/x", "12");
    auto cache = open();
    EXPECT_EQ(cache->total(), 2u);
    ASSERT_EQ(readIndex().size(), 1u);
    EXPECT_EQ(readIndex().front().key, "smb://d/S/%78") << "read from the index, not rebuilt";
  }
}

// The folder is the program's own: one that lost its index is taken as the
// cache's (see above); only clear(), which would empty it at once, asks for
// the index.
TEST_F(FileCacheTest, ClearRefusesAFolderThatStoppedBeingTheCaches) {
  auto cache = open();
  fs::remove(dir_ / ".meta.cache");
  writeFile(dir_ / "smb/d/S/mine.txt", "not the cache's");
  EXPECT_THROW(cache->clear(), fs::filesystem_error);
  EXPECT_TRUE(fs::exists(dir_ / "smb/d/S/mine.txt"));
  EXPECT_NO_THROW(cache->load());
  EXPECT_TRUE(fs::exists(dir_ / "smb/d/S/mine.txt"));
  EXPECT_EQ(cache->total(), 15u);
}

TEST_F(FileCacheTest, LookupAndStore) {
  auto cache = open();
  EXPECT_EQ(cache->lookup("smb://d/S/none", false), "");
  EXPECT_FALSE(fs::exists(dir_ / "smb"));
  EXPECT_FALSE(cache->contains("smb://d/S/none"));

  const std::string made = cache->lookup("smb://d/S/new", true);
  EXPECT_EQ(made, (dir_ / "smb/d/S/new").string());
  EXPECT_TRUE(fs::exists(made));
  EXPECT_EQ(fs::file_size(made), 0u);
  EXPECT_TRUE(cache->contains("smb://d/S/new"));
  ASSERT_EQ(readIndex().size(), 1u);

  store(*cache, "smb://d/S/twice", "first content");
  const std::string path = store(*cache, "smb://d/S/twice", "second");
  EXPECT_EQ(readFile(path), "second");
  EXPECT_EQ(cache->total(), 6u);
  EXPECT_EQ(readIndex().size(), 2u);

  // Two spellings of one file are one entry.
  store(*cache, "smb://d/S/a%20b", "1234");
  store(*cache, "smb://d/S/a b", "12");
  EXPECT_EQ(cache->total(), 8u);
  EXPECT_EQ(readIndex().size(), 3u);

  EXPECT_TRUE(cache->remove("smb://d/S/twice"));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(cache->remove("smb://d/S/twice"));
  EXPECT_EQ(cache->total(), 2u);
}

TEST_F(FileCacheTest, WriteFailureIsReportedAndNothingRegistered) {
  auto cache = open();
  store(*cache, "smb://d/S/dir/inner", "x");
  // The path of this URL is a folder: the file cannot be written.
  EXPECT_THROW(store(*cache, "smb://d/S/dir", "y"), fs::filesystem_error);
  EXPECT_EQ(cache->lookup("smb://d/S/dir", false), "");
  EXPECT_EQ(cache->total(), 1u);
  EXPECT_EQ(readIndex().size(), 1u);
}

TEST_F(FileCacheTest, EvictionKeepsTheLimit) {
  auto cache = open(1);
  const std::string k600(600 * 1024, 'a'), k500(500 * 1024, 'b'), m2(2 * 1024 * 1024, 'c');
  const std::string first = store(*cache, "http://dev1:8200/t/1.jpg", k600);
  const std::string second = store(*cache, "http://dev1:8200/t/2.jpg", k500);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
  EXPECT_EQ(cache->total(), k500.size());
  // One file larger than the limit evicts the others but stays itself.
  const std::string big = store(*cache, "http://dev1:8200/t/big.jpg", m2);
  EXPECT_TRUE(fs::exists(big));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(cache->total(), m2.size());
  // A limit of 0 empties the cache at the next trim, and the trimming ends.
  cache->limit = 0;
  cache->trim();
  EXPECT_EQ(cache->total(), 0u);
  EXPECT_FALSE(fs::exists(big));
  EXPECT_EQ(readFile(dir_ / ".meta.cache"), kEmptyIndex);
}

TEST_F(FileCacheTest, LookupMakesAnEntryTheLastEvictedTouchDoesNot) {
  auto cache = open();
  store(*cache, "smb://d/S/a", "aa");
  store(*cache, "smb://d/S/b", "bb");
  store(*cache, "smb://d/S/c", "cc");
  cache->lookup("smb://d/S/a", false);
  cache->touch("smb://d/S/b");
  cache->limit = 4;
  cache->trim();
  EXPECT_FALSE(fs::exists(dir_ / "smb/d/S/b"));
  EXPECT_TRUE(fs::exists(dir_ / "smb/d/S/c"));
  EXPECT_TRUE(fs::exists(dir_ / "smb/d/S/a"));
}

TEST_F(FileCacheTest, TouchTakesTheFileSizeAndTrims) {
  auto cache = open(1);
  store(*cache, "smb://d/S/old", std::string(1000, 'o'));
  const std::string path = cache->lookup("smb://d/S/dl", true);
  writeFile(path, std::string(1024 * 1024, 'x'));
  cache->touch("smb://d/S/dl");
  EXPECT_FALSE(fs::exists(dir_ / "smb/d/S/old"));
  EXPECT_EQ(cache->total(), 1024u * 1024u);
  cache->touch("smb://d/S/unknown");  // no entry: nothing happens
  fs::remove(path);
  cache->touch("smb://d/S/dl");  // unreadable: ignored
  EXPECT_EQ(cache->total(), 1024u * 1024u);
}

// A download touches its entry after every chunk. The total and the trimming
// follow each touch exactly, but the index is rewritten only when something
// left the cache, and by the final plain touch.
TEST_F(FileCacheTest, GrowingEntryRewritesTheIndexOnlyWhenSomethingIsEvicted) {
  auto cache = open(1);
  const std::uint64_t k = 1024;
  store(*cache, "http://dev1:8200/t/old.jpg", std::string(300 * k, 'o'));
  const char* const url = "smb://d/S/movie";
  const std::string path = cache->lookup(url, true);
  cache->retain(url);
  IndexWrites writes(dir_);

  for (std::uint64_t chunk = 1; chunk <= 6; ++chunk) {
    writeFile(path, std::string(chunk * 100 * k, 'm'));
    cache->touchGrowing(url);
    EXPECT_EQ(cache->total(), 300 * k + chunk * 100 * k) << "chunk " << chunk;
  }
  EXPECT_EQ(writes.take(), 0) << "the index was rewritten for a growing entry";

  // Past the limit: the older entry goes at once, on disk and in the index.
  writeFile(path, std::string(800 * k, 'm'));
  cache->touchGrowing(url);
  EXPECT_FALSE(fs::exists(dir_ / "http/dev1:8200/t/old.jpg"));
  EXPECT_EQ(cache->total(), 800 * k);
  EXPECT_EQ(writes.take(), 1);
  FileCache::Entries onDisk = readIndex();
  ASSERT_EQ(onDisk.size(), 1u);
  EXPECT_EQ(onDisk.front().key, "smb://d/S/movie");

  // Alone above the limit, in use: kept, counted, nothing to write.
  writeFile(path, std::string(1500 * k, 'm'));
  cache->touchGrowing(url);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(cache->total(), 1500 * k);
  EXPECT_EQ(writes.take(), 0);

  // The owner's final touch writes the final size.
  cache->touch(url);
  EXPECT_EQ(writes.take(), 1);
  onDisk = readIndex();
  ASSERT_EQ(onDisk.size(), 1u);
  EXPECT_EQ(onDisk.front().size, 1500 * k);

  cache->touchGrowing("smb://d/S/unknown");  // no entry: nothing happens
  fs::remove(path);
  cache->touchGrowing(url);  // unreadable: ignored
  EXPECT_EQ(cache->total(), 1500 * k);
  EXPECT_EQ(writes.take(), 0);
}

// A download's partial file grown well past the steps at which its bytes are
// sent on to the disk: it takes no room from the entries while it grows,
// nothing is written to the index, and it is put in place with every byte.
TEST_F(FileCacheTest, PartialGrownPastSeveralWritebackStepsIsKeptWhole) {
  auto cache = open(64);
  const char* const url = "smb://d/S/big.bin";
  const std::string partial = cache->beginPartial(url);
  IndexWrites writes(dir_);
  std::string bytes;
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    const std::size_t piece = 1 << 20;
    for (std::size_t i = 0; bytes.size() < 2 * FileCache::kWritebackStep + 3 * piece; ++i) {
      const std::string more(piece + i, static_cast<char>('a' + i % 26));
      out.write(more.data(), static_cast<std::streamsize>(more.size()));
      out.flush();
      bytes += more;
      cache->growPartial(partial);
      ASSERT_EQ(cache->total(), 0u) << "a file being written took room, piece " << i;
    }
  }
  EXPECT_EQ(writes.take(), 0);
  const std::string path = cache->commitPartial(url, partial);
  EXPECT_EQ(path, cache->pathFor(url, false));
  EXPECT_TRUE(readFile(path) == bytes);
  EXPECT_EQ(cache->total(), bytes.size());
  EXPECT_FALSE(fs::exists(partial));
}

// Holds the cache's sync thread before each flush until opened.
class SyncGate {
 public:
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  bool waitEntered(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return entered_ >= count; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

// The file still carries the mark of bytes not yet flushed to the disk.
bool marked(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_ISVTX) != 0;
}

// A copy is the caller's as soon as it has its name: found, counted and
// readable in this run at once. The index lists it only once the sync thread
// has flushed it (which takes the mark off). A reload meanwhile keeps it; a
// copy replaced while it waits is recorded as the new one.
TEST_F(FileCacheTest, ACopyIsListedOnlyOnceItsBytesAreOnTheDisk) {
  SyncGate gate;
  auto cache = open();
  struct Opener {
    SyncGate& gate;
    ~Opener() { gate.open(); }  // before the cache waits for its thread
  } opener{gate};
  cache->setBeforeSync([&gate](const std::string&) { gate.pass(); });
  const char* const url = "smb://d/S/a";
  const std::string first = "12345";
  const std::string path = cache->store(url, first.data(), first.data() + first.size());
  ASSERT_TRUE(gate.waitEntered(1));
  EXPECT_EQ(readFile(path), first);
  EXPECT_EQ(cache->lookup(url, false), path);
  EXPECT_TRUE(cache->contains(url));
  EXPECT_EQ(cache->total(), 5u);
  EXPECT_TRUE(marked(path));
  EXPECT_TRUE(readIndex().empty()) << "listed before its bytes were on the disk";

  cache->load();
  EXPECT_EQ(cache->lookup(url, false), path) << "a reload dropped a copy waiting for its flush";
  EXPECT_EQ(readFile(path), first);
  EXPECT_EQ(cache->total(), 5u);

  // Replaced while the first flush waits: the report of the first file
  // finds another file under the name and records nothing.
  EXPECT_TRUE(cache->remove(url));
  const std::string second = "1234567";
  EXPECT_EQ(cache->store(url, second.data(), second.data() + second.size()), path);
  gate.open();
  cache->waitUntilSynced();
  EXPECT_FALSE(marked(path));
  EXPECT_EQ(readFile(path), second);
  const FileCache::Entries onDisk = readIndex();
  ASSERT_EQ(onDisk.size(), 1u);
  EXPECT_EQ(onDisk.front().key, "smb://d/S/a");
  EXPECT_EQ(onDisk.front().size, 7u);
  EXPECT_EQ(cache->total(), 7u);
}

// What a crash or a power cut leaves between a copy's last byte and its
// flush: the file under its name with the mark still on, listed by the
// index (a newer copy put over a listed one) or not, or found by re-indexing
// when the index is lost too. The next start takes none of them (they are
// fetched again) and deletes them; files without the mark, also those written
// before the mark existed, stay as before.
TEST_F(FileCacheTest, AFileStillMarkedIsNeverTakenAtTheNextStart) {
  const std::string kept = (dir_ / "smb/d/S/kept").string();
  const std::string newer = (dir_ / "smb/d/S/newer").string();
  const auto entry = [](const std::string& path, const std::string& key, int size) {
    return " " + std::to_string(path.size()) + " " + path + " " + std::to_string(key.size()) + " " + key + " 0 " +
           std::to_string(size);
  };
  const struct {
    const char* what;
    std::string index;  // empty: none
  } cases[] = {
      {"listed by the index",
       "22 serialization::archive 11 0 0 2 0 0 0 0 0" + entry(kept, "smb://d/S/kept", 2) + entry(newer, "smb://d/S/newer", 4)},
      {"not listed", "22 serialization::archive 11 0 0 1 0 0 0 0 0" + entry(kept, "smb://d/S/kept", 2)},
      {"index lost as well", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    writeFile(kept, "11");
    writeFile(newer, "2222");
    ASSERT_EQ(::chmod(newer.c_str(), 01600), 0);
    if (!c.index.empty()) writeFile(dir_ / ".meta.cache", c.index);
    auto cache = open();
    EXPECT_FALSE(cache->contains("smb://d/S/newer"));
    EXPECT_EQ(cache->lookup("smb://d/S/newer", false), "");
    EXPECT_FALSE(fs::exists(newer));
    EXPECT_EQ(cache->lookup("smb://d/S/kept", false), kept);
    EXPECT_EQ(cache->total(), 2u);
    cache->save();
    const FileCache::Entries onDisk = readIndex();
    ASSERT_EQ(onDisk.size(), 1u);
    EXPECT_EQ(onDisk.front().key, "smb://d/S/kept");
  }
}

TEST_F(FileCacheTest, RemovalIsInTheIndexAtOnce) {
  auto cache = open();
  store(*cache, "smb://d/S/a", "aa");
  store(*cache, "smb://d/S/b", "bb");
  IndexWrites writes(dir_);
  EXPECT_TRUE(cache->remove("smb://d/S/a"));
  EXPECT_EQ(writes.take(), 1);
  const FileCache::Entries onDisk = readIndex();
  ASSERT_EQ(onDisk.size(), 1u);
  EXPECT_EQ(onDisk.front().key, "smb://d/S/b");
  EXPECT_FALSE(cache->remove("smb://d/S/a"));
  EXPECT_EQ(writes.take(), 0);
}

TEST_F(FileCacheTest, EntryInUseIsNeverEvicted) {
  auto cache = open(1);
  const std::string downloading = cache->lookup("smb://d/S/movie", true);
  cache->retain("smb://d/S/movie");
  writeFile(downloading, std::string(900 * 1024, 'm'));
  cache->touch("smb://d/S/movie");
  store(*cache, "http://dev1:8200/t/1.jpg", std::string(300 * 1024, 't'));
  cache->touch("smb://d/S/movie");
  EXPECT_TRUE(fs::exists(downloading));
  EXPECT_FALSE(fs::exists(dir_ / "http/dev1:8200/t/1.jpg"));
  // Still in use while one of two marks remains.
  cache->retain("smb://d/S/movie");
  cache->release("smb://d/S/movie");
  cache->limit = 0;
  cache->trim();
  EXPECT_TRUE(fs::exists(downloading));
  cache->release("smb://d/S/movie");
  cache->trim();
  EXPECT_FALSE(fs::exists(downloading));
  EXPECT_EQ(cache->total(), 0u);
}

TEST_F(FileCacheTest, ClearEmptiesTheFolderAndWritesTheEmptyIndex) {
  auto cache = open();
  store(*cache, "smb://d/S/a", "aa");
  store(*cache, "http://h:1/x/y", "yy");
  cache->clear();
  EXPECT_EQ(cache->total(), 0u);
  EXPECT_EQ(tree(dir_), (std::set<std::string>{".meta.cache"}));
  EXPECT_EQ(readFile(dir_ / ".meta.cache"), kEmptyIndex);
  // Usable afterwards.
  store(*cache, "smb://d/S/a", "aa");
  EXPECT_EQ(cache->total(), 2u);
}

TEST_F(FileCacheTest, ClearKeepsAFileInUse) {
  auto cache = open();
  store(*cache, "smb://d/S/a", "aa");
  const std::string running = cache->lookup("smb://d/S/run", true);
  cache->retain("smb://d/S/run");
  cache->clear();
  EXPECT_TRUE(fs::exists(running));
  EXPECT_FALSE(fs::exists(dir_ / "smb/d/S/a"));
  EXPECT_EQ(readIndex().size(), 1u);
}

TEST_F(FileCacheTest, FailedSaveLeavesThePreviousIndexWhole) {
  auto cache = open();
  store(*cache, "smb://d/S/a", "aa");
  const std::string before = readFile(dir_ / ".meta.cache");
  // The temporary index cannot be written: the old index stays as it was.
  fs::create_directories(dir_ / ".meta.cache.tmp");
  store(*cache, "smb://d/S/b", "bb");
  EXPECT_EQ(readFile(dir_ / ".meta.cache"), before);
  EXPECT_EQ(readIndex().size(), 1u);
  fs::remove(dir_ / ".meta.cache.tmp");
  cache->save();
  EXPECT_EQ(readIndex().size(), 2u);
}

// The instance lives until the process ends: only the first case of the
// process that asks for it sees it built (an earlier suite may have).
TEST_F(FileCacheTest, ProcessWideInstanceIsBuiltByTheFirstCall) {
  if (FileCache::existingInstance() == nullptr) {
    EXPECT_THROW(FileCache::instance(), std::logic_error);
  }
  ProcessFileCache first;
  FileCache& again = FileCache::instance((base_ / "other").c_str(), 99);
  EXPECT_EQ(&*first, &again);
  EXPECT_EQ(again.limit.load(), ProcessFileCache::kMegabytes << 20);
  EXPECT_EQ(again.directory(), ProcessFileCache::folder());
  EXPECT_FALSE(fs::exists(base_ / "other"));
}

}  // namespace
