// The photo library on Linux against a real folder made at test time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "exif_jpeg_writer.h"
#include "platform/linux_photo_library.h"
#include "platform/pictures_folder.h"
#include "temp_folder.h"
#include "support/utc_time.h"

namespace halvio::test {
namespace {

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sets the modification time (and access time) of path, to the microsecond.
void setMtime(const std::string& path, std::int64_t seconds, long microseconds = 0) {
  timeval times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_usec = times[1].tv_usec = microseconds;
  ASSERT_EQ(0, ::lutimes(path.c_str(), times)) << path;
}

std::map<std::string, PhotoEntry> byName(const std::vector<PhotoEntry>& photos) {
  std::map<std::string, PhotoEntry> map;
  for (const PhotoEntry& p : photos) EXPECT_TRUE(map.emplace(p.name, p).second) << "listed twice: " << p.name;
  return map;
}

class LinuxPhotoLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    m_folder = m_temp.path() + "/Pictures";
    ASSERT_EQ(0, ::mkdir(m_folder.c_str(), 0755));
  }
  std::string at(const std::string& name) const { return m_folder + "/" + name; }
  LinuxPhotoLibrary::Settings settings() const {
    LinuxPhotoLibrary::Settings s;
    s.folder = m_folder;
    return s;
  }

  TempFolder m_temp;
  std::string m_folder;
};

TEST_F(LinuxPhotoLibraryTest, ListsExactlyThePhotosOfTheFolderWithTheirDates) {
  const std::int64_t old = utc(2022, 3, 4, 5, 6, 7);
  ExifJpegOptions withOffset;
  withOffset.dateTimeOriginal = "2019:07:14 15:30:45";
  withOffset.offsetTimeOriginal = "+02:00";
  const std::string exifBytes = ExifJpegWriter::build(withOffset);
  ExifJpegOptions localTime;
  localTime.dateTimeOriginal = "2017:01:02 03:04:05";
  localTime.bigEndian = true;
  localTime.jfifFirst = true;

  writeFile(at("exif.jpg"), exifBytes);
  writeFile(at("local.JPEG"), ExifJpegWriter::build(localTime));
  writeFile(at("plain.jpg"), ExifJpegWriter::withoutExif(3000));
  writeFile(at("clip.MOV"), std::string(5000, 'v'));
  writeFile(at(".hidden.jpg"), exifBytes);
  writeFile(at("notes.txt"), "not a photo");
  writeFile(at("scan.psd"), "8BPS a picture of a type not taken");
  writeFile(at("bad:name.jpg"), exifBytes);
  writeFile(at("fresh.jpg"), exifBytes);  // just written: still being copied in
  ASSERT_EQ(0, ::symlink("exif.jpg", at("link.jpg").c_str()));
  ASSERT_EQ(0, ::mkfifo(at("pipe.jpg").c_str(), 0644));
  ASSERT_EQ(0, ::mkdir(at("album.jpg").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir(at("sub").c_str(), 0755));
  writeFile(at("sub/inner.jpg"), exifBytes);
  writeFile(at("sub/IMG_9.jxl"), "\xff\x0a a JPEG XL picture");
  ASSERT_EQ(0, ::mkdir(at("sub/deeper").c_str(), 0755));
  const std::string deeper = ExifJpegWriter::withoutExif(2000);
  writeFile(at("sub/deeper/inner.jpg"), deeper);
  ASSERT_EQ(0, ::mkdir(at(".thumbnails").c_str(), 0755));
  writeFile(at(".thumbnails/t.jpg"), exifBytes);
  ASSERT_EQ(0, ::symlink("sub", at("linked").c_str()));
  for (const char* name : {"exif.jpg", "local.JPEG", "clip.MOV", ".hidden.jpg", "notes.txt", "bad:name.jpg",
                           "sub/inner.jpg", "sub/deeper/inner.jpg", ".thumbnails/t.jpg", "album.jpg", "sub",
                           "pipe.jpg"}) {
    setMtime(at(name), old);
  }
  setMtime(at("plain.jpg"), utc(2018, 5, 6, 7, 8, 9), 900000);  // the fraction is dropped
  setMtime(at("link.jpg"), old);

  LinuxPhotoLibrary library(settings());
  const auto photos = byName(library.list(nullptr));
  // Photos of sub-folders count, by their path; hidden folders and linked
  // ones do not; a name the device cannot hold is the backup's to map.
  ASSERT_EQ(7u, photos.size());
  EXPECT_EQ(utc(2019, 7, 14, 13, 30, 45), photos.at("sub/inner.jpg").date);
  EXPECT_EQ(old, photos.at("sub/deeper/inner.jpg").date);
  EXPECT_EQ(deeper.size(), photos.at("sub/deeper/inner.jpg").size);
  EXPECT_EQ(exifBytes.size(), photos.at("bad:name.jpg").size);
  EXPECT_EQ(utc(2019, 7, 14, 13, 30, 45), photos.at("exif.jpg").date);
  EXPECT_EQ(exifBytes.size(), photos.at("exif.jpg").size);
  EXPECT_EQ(utc(2017, 1, 2, 3, 4, 5), photos.at("local.JPEG").date);
  EXPECT_EQ(utc(2018, 5, 6, 7, 8, 9), photos.at("plain.jpg").date);
  EXPECT_EQ(old, photos.at("clip.MOV").date);
  EXPECT_EQ(5000u, photos.at("clip.MOV").size);
  // A file of a type the backup does not take is named as left out, each
  // folder's by name (hidden ones, links and pipes are not the user's
  // pictures); the one still being written is not left out, only waiting.
  EXPECT_EQ(library.leftOut(), (std::vector<std::string>{"notes.txt: not a picture or video type the backup takes",
                                                         "scan.psd: not a picture or video type the backup takes",
                                                         "sub/IMG_9.jxl: not a picture or video type the backup takes"}));

  // Once it has settled, the fresh file is a photo too.
  setMtime(at("fresh.jpg"), static_cast<std::int64_t>(std::time(nullptr)) - 6);
  const auto later = byName(library.list(nullptr));
  EXPECT_EQ(8u, later.size());
  EXPECT_EQ(utc(2019, 7, 14, 13, 30, 45), later.at("fresh.jpg").date);
}

// Waits until the file system's clock has passed path's change time, so that
// the next change of the file gets another one.
void waitUntilTheChangeTimeCanMove(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  timespec now{};
  for (;;) {
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(LinuxPhotoLibraryTest, AChangedFileIsReadAgainAndAnUnchangedOneIsNot) {
  ExifJpegOptions first;
  first.dateTimeOriginal = "2010:10:10 10:10:10";
  first.offsetTimeOriginal = "+00:00";
  writeFile(at("a.jpg"), ExifJpegWriter::build(first));
  setMtime(at("a.jpg"), utc(2020, 1, 1, 0, 0, 0));
  LinuxPhotoLibrary library(settings());
  ASSERT_EQ(1u, library.list(nullptr).size());
  EXPECT_EQ(utc(2010, 10, 10, 10, 10, 10), library.list(nullptr).at(0).date);

  // Same size, new content and a new time: the new date is read.
  ExifJpegOptions second = first;
  second.dateTimeOriginal = "2011:11:11 11:11:11";
  writeFile(at("a.jpg"), ExifJpegWriter::build(second));
  setMtime(at("a.jpg"), utc(2020, 1, 1, 0, 0, 1));
  EXPECT_EQ(utc(2011, 11, 11, 11, 11, 11), library.list(nullptr).at(0).date);

  // A tag edit in place that puts the modification time back: the date is
  // read again all the same.
  ExifJpegOptions third = first;
  third.dateTimeOriginal = "2012:12:12 12:12:12";
  waitUntilTheChangeTimeCanMove(at("a.jpg"));
  writeFile(at("a.jpg"), ExifJpegWriter::build(third));
  setMtime(at("a.jpg"), utc(2020, 1, 1, 0, 0, 1));
  EXPECT_EQ(utc(2012, 12, 12, 12, 12, 12), library.list(nullptr).at(0).date);
}

// A photo's version tells every edit of its bytes: those that keep its size,
// and those that put its modification time back afterwards.
TEST_F(LinuxPhotoLibraryTest, EveryEditOfAPhotoGivesItAnotherVersion) {
  const std::string bytes = ExifJpegWriter::withoutExif(4096);
  struct Row {
    const char* name;
    std::function<void(const std::string& path)> edit;
    bool changed;
  };
  const std::vector<Row> rows = {
      {"untouched.jpg", [](const std::string&) {}, false},
      {"read.jpg", [](const std::string& path) { std::ifstream(path).get(); }, false},
      {"appended.jpg", [](const std::string& path) { std::ofstream(path, std::ios::app) << "x"; }, true},
      {"rewritten.jpg",
       [](const std::string& path) {
         std::fstream(path, std::ios::in | std::ios::out | std::ios::binary) << "rewritten";
       },
       true},
      {"rewritten-time-put-back.jpg",
       [](const std::string& path) {
         struct stat before {};
         ASSERT_EQ(0, ::stat(path.c_str(), &before));
         std::fstream(path, std::ios::in | std::ios::out | std::ios::binary) << "rewritten";
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
       },
       true},
      {"replaced.jpg",
       [&bytes](const std::string& path) {
         writeFile(path + ".new", bytes);
         ASSERT_EQ(0, ::rename((path + ".new").c_str(), path.c_str()));
       },
       true},
  };
  LinuxPhotoLibrary library(settings());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const PhotoEntry entry{row.name, 0, bytes.size()};
    writeFile(at(row.name), bytes);
    setMtime(at(row.name), utc(2020, 1, 1, 0, 0, 0));
    const PhotoVersion before = library.open(entry)->version();
    waitUntilTheChangeTimeCanMove(at(row.name));
    row.edit(at(row.name));
    const PhotoVersion after = library.open(entry)->version();
    EXPECT_EQ(row.changed, before != after);
  }
}

TEST_F(LinuxPhotoLibraryTest, AMissingOrUnusableFolderIsAnAccessError) {
  struct Case {
    std::string folder;
    int code;
  };
  writeFile(m_temp.path() + "/plain-file", "x");
  const Case cases[] = {{m_temp.path() + "/gone", ENOENT}, {m_temp.path() + "/plain-file", ENOTDIR}};
  for (const Case& c : cases) {
    LinuxPhotoLibrary::Settings s;
    s.folder = c.folder;
    LinuxPhotoLibrary library(s);
    try {
      library.list(nullptr);
      ADD_FAILURE() << "listed " << c.folder;
    } catch (const PhotoLibraryAccessError& e) {
      EXPECT_EQ(c.code, e.code());
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.folder));
    }
  }
}

// Sets $HOME while it lives.
class HomeAt {
 public:
  explicit HomeAt(const char* home) {
    if (const char* was = std::getenv("HOME")) m_was = was;
    if (home) ::setenv("HOME", home, 1); else ::unsetenv("HOME");
  }
  ~HomeAt() {
    if (m_was) ::setenv("HOME", m_was->c_str(), 1); else ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> m_was;
};

// What a user reads about a folder names it as they know it: the home folder
// as "~", and the cause.
TEST_F(LinuxPhotoLibraryTest, AFolderIsNamedAsTheUserKnowsIt) {
  const struct {
    const char* home;
    const char* path;
    const char* shown;
  } cases[] = {
      {"/home/anna", "/home/anna/Pictures", "~/Pictures"},
      {"/home/anna/", "/home/anna/Pictures", "~/Pictures"},
      {"/home/anna", "/home/anna", "~"},
      {"/home/anna", "/home/anna2/Pictures", "/home/anna2/Pictures"},
      {"/home/anna", "/srv/photos", "/srv/photos"},
      {"/", "/Pictures", "/Pictures"},
      {nullptr, "/home/anna/Pictures", "/home/anna/Pictures"},
  };
  for (const auto& c : cases) {
    HomeAt home(c.home);
    EXPECT_EQ(folderForUser(c.path), c.shown) << (c.home ? c.home : "(no HOME)") << " " << c.path;
  }
  HomeAt home(m_temp.path().c_str());
  LinuxPhotoLibrary::Settings s;
  s.folder = m_temp.path() + "/Photos";
  LinuxPhotoLibrary library(s);
  try {
    library.list(nullptr);
    ADD_FAILURE() << "listed a missing folder";
  } catch (const PhotoLibraryAccessError& e) {
    EXPECT_STREQ(e.what(), "~/Photos: No such file or directory");
  }
}

TEST_F(LinuxPhotoLibraryTest, ACancelledListingStopsEarly) {
  for (int i = 0; i < 20; ++i) {
    const std::string name = "p" + std::to_string(i) + ".jpg";
    writeFile(at(name), "x");
    setMtime(at(name), utc(2020, 1, 1, 0, 0, 0));
  }
  LinuxPhotoLibrary library(settings());
  int asked = 0;
  const auto photos = library.list([&asked] { return ++asked > 3; });
  EXPECT_EQ(4, asked);
  EXPECT_LT(photos.size(), 20u);
}

// Folders more than 32 levels down are not listed: the listing names them
// (for the photos tab) and logs each once, not at every listing.
TEST_F(LinuxPhotoLibraryTest, FoldersTooDeepAreNamedAndLoggedOnce) {
  std::string path;
  for (int i = 1; i <= 33; ++i) {
    path += (i == 1 ? "d" : "/d") + std::to_string(i);
    ASSERT_EQ(0, ::mkdir(at(path).c_str(), 0755));
    writeFile(at(path + "/p.jpg"), "x");
    setMtime(at(path + "/p.jpg"), utc(2020, 1, 1, 0, 0, 0));
  }
  LinuxPhotoLibrary library(settings());
  EXPECT_TRUE(library.leftOut().empty()) << "nothing listed yet";
  std::string log;
  for (int listing = 1; listing <= 3; ++listing) {
    testing::internal::CaptureStderr();
    const auto photos = library.list(nullptr);
    log += testing::internal::GetCapturedStderr();
    EXPECT_EQ(32u, photos.size()) << "the photos of the 32 levels";
  }
  const std::string line = path + ": more than 32 folders deep, not listed";
  EXPECT_EQ(std::vector<std::string>{line}, library.leftOut());
  EXPECT_EQ(1, static_cast<int>(std::count_if(log.begin(), log.end(), [](char c) { return c == '\n'; }))) << log;
  EXPECT_NE(std::string::npos, log.find("left out " + line)) << log;

  ASSERT_EQ(0, ::rename(at(path).c_str(), at("d33").c_str()));  // moved up: listed now
  library.list(nullptr);
  EXPECT_TRUE(library.leftOut().empty());
}

TEST_F(LinuxPhotoLibraryTest, ReadersReadOnlyPhotosOfTheFolder) {
  const std::string bytes = ExifJpegWriter::withoutExif(4096);
  writeFile(at("a.jpg"), bytes);
  writeFile(m_temp.path() + "/outside.jpg", "secret");
  LinuxPhotoLibrary library(settings());

  std::unique_ptr<PhotoReader> reader = library.open(PhotoEntry{"a.jpg", 0, bytes.size()});
  EXPECT_EQ(bytes.size(), reader->size());
  std::string error;
  char buffer[100];
  ASSERT_EQ(100u, reader->read(0, buffer, sizeof buffer, error));
  EXPECT_EQ(bytes.substr(0, 100), std::string(buffer, 100));
  EXPECT_EQ(50u, reader->read(bytes.size() - 50, buffer, sizeof buffer, error));
  EXPECT_EQ(0u, reader->read(bytes.size(), buffer, sizeof buffer, error));
  EXPECT_TRUE(error.empty());

  ASSERT_EQ(0, ::mkdir(at("2024").c_str(), 0755));
  writeFile(at("2024/b.jpg"), "inner");
  std::unique_ptr<PhotoReader> inner = library.open(PhotoEntry{"2024/b.jpg", 0, 5});
  ASSERT_EQ(5u, inner->read(0, buffer, sizeof buffer, error));
  EXPECT_EQ("inner", std::string(buffer, 5));

  for (const char* name : {"../outside.jpg", "..", "", "2024/../../outside.jpg", "/etc/passwd", "2024//b.jpg",
                           "./a.jpg"}) {
    std::unique_ptr<PhotoReader> confined = library.open(PhotoEntry{name, 0, 6});
    std::string why;
    EXPECT_EQ(0u, confined->read(0, buffer, sizeof buffer, why)) << name;
    EXPECT_FALSE(why.empty()) << name;
  }
  // A photo deleted after the listing: its reads fail, its size stays the
  // listed one (so a reader sees a short stream, not an empty photo).
  ASSERT_EQ(0, ::unlink(at("a.jpg").c_str()));
  std::unique_ptr<PhotoReader> gone = library.open(PhotoEntry{"a.jpg", 0, bytes.size()});
  EXPECT_EQ(bytes.size(), gone->size());
  std::string why;
  EXPECT_EQ(0u, gone->read(0, buffer, sizeof buffer, why));
  EXPECT_NE(std::string::npos, why.find("No such file"));
}

// What may still be written is held back and named (stillWritten), and the
// watcher reports as soon as the first of it has settled, long before its
// periodic listing: a photo copied in just before, a JPEG whose copy paused
// before its end marker (until the rest comes, or for the unfinished-JPEG
// time: a trailer after the marker, a motion photo's video, is taken as it
// is then). Bytes that are no JPEG are not held to the marker.
TEST_F(LinuxPhotoLibraryTest, WhatMayStillBeWrittenIsHeldBackAndReportedOnceSettled) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const std::string whole = ExifJpegWriter::withoutExif(3000);
  const std::string cut = whole.substr(0, 1000);
  const struct Row {
    const char* name;
    std::string bytes;
    std::int64_t age;  // seconds since its last write
    bool held;
  } rows[] = {
      {"settled.jpg", whole, 60, false},
      {"fresh.jpg", whole, 0, true},               // copied in just now
      {"paused.jpg", cut, 30, true},               // its copy paused 30 s ago
      {"trailer.jpg", whole + "TRAILER", 3 * 3600, false},  // no marker at its end for hours
      {"clip.mov", std::string(4000, 'v'), 30, false},
      {"noise.jpg", std::string(4000, 'n'), 30, false},  // not a JPEG's bytes
  };
  for (const Row& row : rows) {
    writeFile(at(row.name), row.bytes);
    setMtime(at(row.name), now - row.age);
  }
  LinuxPhotoLibrary::Settings s = settings();
  s.settleTime = std::chrono::seconds(2);
  s.unfinishedJpegTime = std::chrono::seconds(3600);
  s.rescanInterval = std::chrono::hours(24);
  LinuxPhotoLibrary library(s);
  std::mutex mutex;
  std::condition_variable reported;
  int calls = 0;
  library.watch([&] {
    std::lock_guard<std::mutex> lock(mutex);
    ++calls;
    reported.notify_all();
  });
  const auto photos = byName(library.list(nullptr));
  std::vector<std::string> held = library.stillWritten();
  std::sort(held.begin(), held.end());
  EXPECT_EQ((std::vector<std::string>{"fresh.jpg", "paused.jpg"}), held);
  for (const Row& row : rows) EXPECT_EQ(row.held, photos.count(row.name) == 0) << row.name;
  EXPECT_EQ(whole.size(), photos.at("settled.jpg").listed.size);
  EXPECT_NE(0, photos.at("settled.jpg").listed.modified);
  EXPECT_NE(0u, photos.at("settled.jpg").listed.file);

  // Once the fresh photo has settled the watcher reports, long before its
  // periodic listing, and the listing then takes it.
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(reported.wait_for(lock, std::chrono::seconds(30), [&] { return calls > 0; }))
        << "no report once the fresh photo had settled";
  }
  EXPECT_EQ(1u, byName(library.list(nullptr)).count("fresh.jpg"));
  EXPECT_EQ(std::vector<std::string>{"paused.jpg"}, library.stillWritten());

  // The rest of the paused copy is written into the same file (no folder
  // watch reports that): the watcher sees it, and reports once it has
  // settled; the listing then takes the whole photo.
  const int before = calls;
  writeFile(at("paused.jpg"), whole);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(reported.wait_for(lock, std::chrono::seconds(30), [&] { return calls > before; }))
        << "no report once the rest of the paused copy had settled";
  }
  const auto later = byName(library.list(nullptr));
  EXPECT_TRUE(library.stillWritten().empty());
  EXPECT_EQ(6u, later.size());
  EXPECT_EQ(whole.size(), later.at("paused.jpg").size);
  library.watch(nullptr);
}

TEST_F(LinuxPhotoLibraryTest, TheTimerReportsUntilStopped) {
  LinuxPhotoLibrary::Settings s = settings();
  s.rescanInterval = std::chrono::milliseconds(20);
  LinuxPhotoLibrary library(s);
  std::atomic<int> calls{0};
  library.watch([&calls] { ++calls; });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (calls < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(calls.load(), 3);
  library.watch(nullptr);
  const int after = calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(after, calls.load());
}

}  // namespace
}  // namespace halvio::test
