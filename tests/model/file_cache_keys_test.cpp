// The file cache's places: one per name, per scheme and per device; a
// thumbnail kept as what the device that served it served; a cache of the
// earlier layout dropped, never served under the keys of now.
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "model/cache_files.h"
#include "model/file_cache.h"
#include "platform/url.h"

namespace fs = boost::filesystem;

namespace file_cache_keys_test {

using halvio::test::readFile;
using halvio::test::writeFile;

class FileCacheKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / fs::unique_path("h3-cache-keys-%%%%-%%%%");
    fs::create_directories(base_);
    dir_ = base_ / "cache";
  }
  void TearDown() override { fs::remove_all(base_); }

  std::unique_ptr<FileCache> open() { return std::unique_ptr<FileCache>(new FileCache(dir_.string(), 10)); }
  static std::string store(FileCache& cache, const std::string& url, const std::string& bytes) {
    return cache.store(url.c_str(), bytes.data(), bytes.data() + bytes.size());
  }

  fs::path base_;
  fs::path dir_;
};

// Names that the earlier layout wrote to one file (':' as '_'), the escape
// character itself, case and Unicode normalisation variants: each keeps its
// own copy, also across a restart.
TEST_F(FileCacheKeys, EachNameKeepsItsOwnCopy) {
  const std::vector<std::string> names = {
      "a:b.txt", "a_b.txt", "a%3Ab.txt", "a%b.txt",  "a%25b.txt", "A_B.txt",
      "a_B.txt", "a%2Fb",   "a b",       "a+b",      "\xC3\xA9.txt", "e\xCC\x81.txt",
  };
  std::map<std::string, std::string> pathOf;
  {
    auto cache = open();
    for (const std::string& name : names) {
      std::string url = "smb://user1@halvio-home/Public/Evil";
      Url::appendSegment(url, name);
      pathOf[name] = store(*cache, url, "the copy of " + name);
    }
    std::set<std::string> distinct;
    for (const auto& entry : pathOf) distinct.insert(entry.second);
    EXPECT_EQ(distinct.size(), names.size());
  }
  auto cache = open();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string url = "smb://user1@halvio-home/Public/Evil";
    Url::appendSegment(url, name);
    EXPECT_EQ(cache->lookup(url.c_str(), false), pathOf[name]);
    EXPECT_EQ(fs::path(pathOf[name]).filename().string(), name) << "kept under the name the device gave";
    EXPECT_EQ(readFile(pathOf[name]), "the copy of " + name);
  }
}

// One device's file over smb, a resource of the same host over http and a
// thumbnail that names that file: three places, none replacing another.
TEST_F(FileCacheKeys, SchemesAndKindsKeepApart) {
  auto cache = open();
  const std::string file = "smb://halvio-away/Public/readme.txt";
  const std::string web = "http://halvio-away/Public/readme.txt";
  const std::string thumbnail = FileCache::thumbnailUrl("halvio-home", web);
  ASSERT_FALSE(thumbnail.empty());
  const std::string filePath = store(*cache, file, "the file");
  EXPECT_NE(store(*cache, web, "a web page"), filePath);
  EXPECT_NE(store(*cache, thumbnail, "a thumbnail"), filePath);
  EXPECT_EQ(readFile(filePath), "the file");
  EXPECT_EQ(cache->lookup(file.c_str(), false), filePath);
  EXPECT_NE(FileCache::cacheKey(file.c_str()), FileCache::cacheKey(web.c_str()));
  EXPECT_NE(FileCache::cacheKey(file.c_str()), FileCache::cacheKey(thumbnail.c_str()));
}

// The thumbnail's URL names the device that served it and what was asked of
// it, never the host the media server wrote; its place is one file below
// that device's thumbnails.
TEST_F(FileCacheKeys, ThumbnailUrlNamesTheDeviceThatServedIt) {
  auto cache = open();
  const struct {
    const char* device;
    const char* resource;
    const char* relative;  // "" when it has no thumbnail URL
  } cases[] = {
      {"halvio-home", "http://192.168.1.5:8200/Thumbnails/22.jpg", "thumbnail/halvio-home/%3A8200%2FThumbnails%2F22.jpg"},
      {"halvio-home", "http://halvio-away:8200/Thumbnails/22.jpg", "thumbnail/halvio-home/%3A8200%2FThumbnails%2F22.jpg"},
      {"halvio-away", "http://192.168.1.5:8200/Thumbnails/22.jpg", "thumbnail/halvio-away/%3A8200%2FThumbnails%2F22.jpg"},
      {"halvio-home", "http://halvio-away/Public/Documents/readme.txt",
       "thumbnail/halvio-home/%2FPublic%2FDocuments%2Freadme.txt"},
      {"halvio-home", "http://halvio-away/Public", "thumbnail/halvio-home/%2FPublic"},
      {"halvio-home", "HTTP://h:1/../../a?b=/..%2F#c", "thumbnail/halvio-home/%3A1%2F..%2F..%2Fa%3Fb%3D%2F..%252F%23c"},
      {"halvio-home", "http://[::1]:8200/t/%25.jpg", "thumbnail/halvio-home/%3A8200%2Ft%2F%2525.jpg"},
      {"Home NAS/..", "http://h/t.jpg", ""},  // a device key with '/' has no place
      {"", "http://h/t.jpg", ""},
      {"halvio-home", "ftp://h/t.jpg", ""},
      {"halvio-home", "http://user@h/t.jpg", ""},
      {"halvio-home", "smb://halvio-away/Public/x", ""},
      {"halvio-home", "http://h", ""},
      {"halvio-home", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + c.resource);
    const std::string url = FileCache::thumbnailUrl(c.device, c.resource);
    if (*c.relative == '\0') {
      if (!url.empty()) {
        EXPECT_THROW(cache->pathFor(url.c_str(), false), fs::filesystem_error);
      }
      continue;
    }
    EXPECT_EQ(url.rfind("thumbnail://", 0), 0u) << url;
    EXPECT_EQ(cache->pathFor(url.c_str(), false), (dir_ / c.relative).string());
  }
}

// A media server that writes another device's file, or a folder of it, as
// its thumbnail: what it serves stays among its own thumbnails; the other
// device's copy, its downloaded mark and its folders stay as they were.
TEST_F(FileCacheKeys, ThumbnailNeverTakesTheFilesPlaceNorBlocksAFolder) {
  auto cache = open();
  const std::string readme = "smb://halvio-away/Public/Documents/readme.txt";
  const std::string readmePath = store(*cache, readme, "Away NAS's own readme");
  const std::string poison = "POISONED BY ANOTHER DEVICE'S MEDIA SERVER";
  for (const char* resource : {"http://halvio-away/Public/Documents/readme.txt", "http://halvio-away/Public",
                               "http://halvio-away/Public/Documents/notes.txt"}) {
    SCOPED_TRACE(resource);
    store(*cache, FileCache::thumbnailUrl("halvio-home", resource), poison);
  }
  EXPECT_EQ(cache->lookup(readme.c_str(), false), readmePath);
  EXPECT_EQ(readFile(readmePath), "Away NAS's own readme");
  EXPECT_FALSE(cache->contains("smb://halvio-away/Public/Documents/notes.txt")) << "shown as downloaded";
  EXPECT_TRUE(fs::is_directory(dir_ / "smb/halvio-away/Public"));
  const std::string more = store(*cache, "smb://halvio-away/Public/More/x.txt", "another download");
  EXPECT_EQ(readFile(more), "another download");
  // Reopened, each is where it was.
  cache.reset();
  cache = open();
  EXPECT_EQ(readFile(cache->lookup(readme.c_str(), false)), "Away NAS's own readme");
  EXPECT_EQ(readFile(cache->lookup(FileCache::thumbnailUrl("halvio-home", "http://x/Public").c_str(), false)),
            poison);
}

// A cache of the earlier layout: its index lists keys without a scheme, its
// files lie where those keys put them, a thumbnail among them planted where
// another device's file goes. Nothing of it is served under the keys of
// now: the entries are dropped and the files their index names deleted at
// the first start; the downloads are fetched again when asked for. Without
// the index nothing says the cache made those files (outside its own
// folders): they stay, as a user's files do, and are never served.
TEST_F(FileCacheKeys, CacheOfTheEarlierLayoutIsDropped) {
  const struct {
    const char* relative;
    const char* key;
  } old[] = {
      {"alice@halvio-home/Public/a_b.txt", "alice@halvio-home/Public/a:b.txt"},
      {"halvio-away/Public/Documents/readme.txt", "halvio-away/Public/Documents/readme.txt"},
      {"192.168.1.5_8200/Thumbnails/22.jpg", "192.168.1.5:8200/Thumbnails/22.jpg"},
  };
  for (bool withIndex : {true, false}) {
    SCOPED_TRACE(withIndex ? "with its index" : "without its index");
    fs::remove_all(dir_);
    std::ostringstream index;
    index << "22 serialization::archive 11 0 0 " << (sizeof old / sizeof old[0]) << " 0 0 0 0 0";
    for (const auto& entry : old) {
      const std::string path = (dir_ / entry.relative).string();
      writeFile(path, "an old copy");
      index << ' ' << path.size() << ' ' << path << ' ' << std::string(entry.key).size() << ' ' << entry.key << " 0 11";
    }
    if (withIndex) writeFile(dir_ / ".meta.cache", index.str());
    auto cache = open();
    EXPECT_EQ(cache->total(), 0u);
    for (const auto& entry : old) EXPECT_EQ(fs::exists(dir_ / entry.relative), !withIndex) << entry.relative;
    for (const char* url : {"smb://alice@halvio-home/Public/a_b.txt", "smb://alice@halvio-home/Public/a:b.txt",
                            "smb://halvio-away/Public/Documents/readme.txt"}) {
      EXPECT_FALSE(cache->contains(url)) << url;
      EXPECT_EQ(cache->lookup(url, false), "") << url;
    }
    // Usable at once, in the layout of now.
    const std::string path = store(*cache, "smb://halvio-away/Public/Documents/readme.txt", "fetched again");
    EXPECT_EQ(path, (dir_ / "smb/halvio-away/Public/Documents/readme.txt").string());
  }
}

std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Names the device allows and the local file system does not: each is kept
// under a bounded name of its own, one to one with the device's name, that
// ends with its extension; a name that fits keeps itself; a name that only
// looks like a bounded name gets one of its own. Across a restart each is
// found where it was.
TEST_F(FileCacheKeys, LongNamesKeepBoundedNamesOfTheirOwn) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string digits = repeated("0123456789abcdef", 4);
  const struct {
    const char* what;
    std::string name;
    bool kept;  // under the device's name
  } cases[] = {
      {"120 euro signs (364 bytes)", repeated(euro, 120) + ".txt", false},
      {"differs at the end: 1", repeated("a", 300) + "1.txt", false},
      {"differs at the end: 2", repeated("a", 300) + "2.txt", false},
      {"case", repeated("A", 300) + "1.txt", false},
      {"NFC", repeated("\xC3\xA9", 150) + ".txt", false},
      {"NFD", repeated("e\xCC\x81", 150) + ".txt", false},
      {"a long extension", repeated("b", 250) + "." + repeated("x", 40), false},
      {"255 bytes", repeated("c", 251) + ".txt", true},
      {"256 bytes", repeated("c", 252) + ".txt", false},
      {"the bounded form", "d~" + digits + ".txt", false},
      {"nearly the bounded form", "d~" + digits.substr(1) + ".txt", true},
  };
  ASSERT_EQ(open()->nameMax(), 255u) << "the test folder's file system";
  std::map<std::string, std::string> pathOf;
  {
    auto cache = open();
    std::set<std::string> distinct;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      std::string url = "smb://user1@halvio-home/Public";
      Url::appendSegment(url, c.name);
      pathOf[c.name] = store(*cache, url, "the copy of " + c.name);
      distinct.insert(pathOf[c.name]);
      const std::string kept = fs::path(pathOf[c.name]).filename().string();
      EXPECT_LE(kept.size(), 255u);
      EXPECT_EQ(kept == c.name, c.kept) << kept;
      if (!c.kept) {
        // Its first characters, whole, and its extension.
        const std::string extension = fs::path(c.name).extension().string();
        if (extension.size() <= 16) {
          EXPECT_EQ(kept.substr(kept.size() - extension.size()), extension);
        }
        const std::size_t mark = kept.rfind('~');
        ASSERT_NE(mark, std::string::npos);
        EXPECT_EQ(c.name.compare(0, mark, kept, 0, mark), 0) << kept;
        EXPECT_TRUE(mark < 2 || (static_cast<unsigned char>(kept[mark]) & 0xC0) != 0x80);
      }
      EXPECT_TRUE(cache->contains(url.c_str()));
    }
    EXPECT_EQ(distinct.size(), std::size(cases));
  }
  auto cache = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string url = "smb://user1@halvio-home/Public";
    Url::appendSegment(url, c.name);
    EXPECT_EQ(cache->lookup(url.c_str(), false), pathOf[c.name]);
    EXPECT_EQ(readFile(pathOf[c.name]), "the copy of " + c.name);
  }
}

// Folders and shares have names of that length too; a thumbnail address as
// long as a server may write is one bounded name among the device's
// thumbnails. A path longer than the system takes has no place: said before
// anything is written.
TEST_F(FileCacheKeys, LongFoldersAndThumbnailAddressesHavePlacesLongPathsNone) {
  auto cache = open();
  std::string deep = "smb://user1@halvio-home/" + Url::encode(repeated("S", 300));
  Url::appendSegment(deep, repeated("\xE2\x82\xAC", 100));
  Url::appendSegment(deep, "x.txt");
  const std::string deepPath = store(*cache, deep, "deep");
  EXPECT_EQ(fs::path(deepPath).lexically_relative(dir_).begin()->string(), "smb");
  for (const fs::path& level : fs::path(deepPath).lexically_relative(dir_)) {
    EXPECT_LE(level.string().size(), 255u);
  }

  const std::string address = "http://x/" + repeated("A", 6000);
  const std::string thumbnail = FileCache::thumbnailUrl("halvio-home", address);
  ASSERT_FALSE(thumbnail.empty());
  const std::string thumbnailPath = store(*cache, thumbnail, "a thumbnail");
  EXPECT_EQ(fs::path(thumbnailPath).parent_path(), dir_ / "thumbnail" / "halvio-home");
  EXPECT_LE(fs::path(thumbnailPath).filename().string().size(), 255u);
  // One address longer is another thumbnail.
  const std::string other = store(*cache, FileCache::thumbnailUrl("halvio-home", address + "A"), "another");
  EXPECT_NE(other, thumbnailPath);
  EXPECT_EQ(readFile(thumbnailPath), "a thumbnail");

  std::string tooLong = "smb://user1@halvio-home/Public";
  for (int i = 0; i < 20; ++i) Url::appendSegment(tooLong, repeated("f", 250));
  try {
    cache->pathFor(tooLong.c_str(), false);
    ADD_FAILURE() << "a place for a path of 5,000 bytes";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), boost::system::errc::filename_too_long);
    EXPECT_EQ(std::string(e.what()).find("ffff"), std::string::npos) << "the path is not repeated";
  }
  EXPECT_FALSE(cache->contains(tooLong.c_str()));
  EXPECT_THROW(store(*cache, tooLong, "x"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir_ / "smb/user1@halvio-home/Public" / repeated("f", 250)));
}

}  // namespace file_cache_keys_test
