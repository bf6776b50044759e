// The lines of the list of uploads under way: what is written reads back the
// same, what this program never writes is not an entry, and which entries the
// backup may act on in its folder.

#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "backup/leftover_list.h"

namespace halvio::test {
namespace {

using backup::LeftoverEntry;

const std::string kFolder = "smb://dev-a/photos/Backup";

LeftoverEntry entry(const std::string& temporary, const std::string& photo = "", const std::string& final = "") {
  LeftoverEntry e;
  e.temporaryUrl = temporary;
  e.photo = photo;
  e.date = photo.empty() ? boost::posix_time::ptime() : boost::posix_time::from_iso_string("20200913T122640");
  e.size = photo.empty() ? 0 : 123456;
  e.finalUrl = final;
  return e;
}

// The creation time the device gives a temporary file, to the microsecond.
const boost::posix_time::ptime kCreated = boost::posix_time::from_iso_string("20240517T101112.345678");

LeftoverEntry created(LeftoverEntry e) {
  e.created = kCreated;
  return e;
}

// A file a replace moved aside: its line also says when the device made the
// new file that takes its name.
LeftoverEntry aside(LeftoverEntry e) {
  e.newFileCreated = kCreated + boost::posix_time::seconds(5);
  return e;
}

TEST(LeftoverList, WhatIsWrittenReadsBackTheSame) {
  const std::vector<LeftoverEntry> entries = {
      entry(kFolder + "/.IMG_0001.JPG.tmp"),
      entry(kFolder + "/.IMG_0001.JPG.tmp", "IMG_0001.JPG"),
      entry(kFolder + "/.same%20(1).jpg(2).tmp", "2024/05/same (1).jpg", kFolder + "/same%20%281%29%20%283%29.jpg"),
      entry(kFolder + "/.x.tmp", "na me\n%\xC3\xBC:.jpg"),
      created(entry(kFolder + "/.IMG_0001.JPG.tmp", "IMG_0001.JPG")),
      created(entry(kFolder + "/.IMG_0001.JPG.tmp", "IMG_0001.JPG", kFolder + "/IMG_0001.JPG")),
      aside(created(entry(kFolder + "/.IMG_0001.JPG.aside", "IMG_0001.JPG", kFolder + "/IMG_0001.JPG"))),
  };
  for (const LeftoverEntry& e : entries) {
    const std::string line = backup::leftoverLine(e);
    EXPECT_EQ(std::string::npos, line.find('\n')) << line;
    const std::optional<LeftoverEntry> back = backup::parseLeftoverLine(line);
    ASSERT_TRUE(back) << line;
    EXPECT_TRUE(*back == e) << line;
  }
  LeftoverEntry undated = entry(kFolder + "/.a.jpg.tmp", "a.jpg");
  undated.date = boost::posix_time::ptime();
  EXPECT_EQ(kFolder + "/.a.jpg.tmp a.jpg - 123456", backup::leftoverLine(undated));
  // With the file made: its final name (or "-" before it has one), then
  // when the device made it.
  EXPECT_EQ(kFolder + "/.a.jpg.tmp a.jpg - 123456 - 20240517T101112.345678", backup::leftoverLine(created(undated)));
  // A file moved aside: then the new file's creation time.
  EXPECT_EQ(kFolder + "/.a.jpg.aside a.jpg 20200913T122640 123456 " + kFolder +
                "/a.jpg 20240517T101112.345678 20240517T101117.345678",
            backup::leftoverLine(aside(created(entry(kFolder + "/.a.jpg.aside", "a.jpg", kFolder + "/a.jpg")))));
  EXPECT_FALSE(backup::parseLeftoverLine(kFolder + "/.a.jpg.aside a.jpg - 1 - 20240517T101112 20240517T101117"))
      << "a new file's creation time without a final name";
}

TEST(LeftoverList, LinesThisProgramNeverWritesAreNoEntries) {
  const std::vector<std::string> lines = {
      "",
      "\xff\xfe garbage \x01",
      kFolder + "/.a.jpg.tmp\r",
      kFolder + "/.a.jpg.tmp a.jpg",                             // two fields
      kFolder + "/.a.jpg.tmp a.jpg - ",                          // an empty field
      kFolder + "/.a.jpg.tmp  a.jpg - 1",                        // two spaces
      kFolder + "/.a.jpg.tmp a.jpg - 01",                        // a number written otherwise
      kFolder + "/.a.jpg.tmp a.jpg - 1x",
      kFolder + "/.a.jpg.tmp a.jpg - 99999999999999999999",      // past 64 bits
      kFolder + "/.a.jpg.tmp a.jpg 2020-09-13 1",                // a date written otherwise
      kFolder + "/.a.jpg.tmp a.jpg 20201313T000000 1",
      kFolder + "/.a.jpg.tmp a%2Ejpg - 1",                       // the name encoded otherwise
      kFolder + "/.a.jpg.tmp a.jpg - 1 " + kFolder + "/a.jpg extra",
      kFolder + "/.a\xC3\xBC.jpg.tmp",                           // not encoded
      kFolder + "/.a.jpg.tmp a.jpg - 1 -",                       // no final name, no creation time
      kFolder + "/.a.jpg.tmp a.jpg - 1 - -",
      kFolder + "/.a.jpg.tmp a.jpg - 1 - 2024-05-17",            // a time written otherwise
      kFolder + "/.a.jpg.tmp a.jpg - 1 - 20240517T101112.3456780",
      kFolder + "/.a.jpg.tmp a.jpg - 1 - 20240517T101112 x",     // seven fields
      kFolder + "/" + std::string(backup::kMaxLeftoverLineBytes, 'a') + ".tmp",  // longer than any line written
  };
  for (const std::string& line : lines) EXPECT_FALSE(backup::parseLeftoverLine(line)) << line;
}

// Which entries are the backup's own, wherever their folder is (an entry
// waits for its own device, whatever folder the backup uses by then), and
// which of them are in the backup folder.
TEST(LeftoverList, OnlyTheBackupsOwnTemporaryNamesMayBeActedOnWhateverTheirFolder) {
  struct Row {
    LeftoverEntry entry;
    bool allowed;
    bool inFolder;
  };
  const std::vector<Row> rows = {
      {entry(kFolder + "/.IMG_0001.JPG.tmp"), false, true},                       // the older form: no photo
      {entry(kFolder + "/.IMG_0001%20(2).JPG(3).tmp", "IMG_0001.JPG"), true, true},
      {entry(kFolder + "/.IMG_0001.JPG.tmp", "IMG_0001.JPG", kFolder + "/IMG_0001%20(4).JPG"), true, true},
      {entry(kFolder + "/.name_colon.jpg.tmp", "sub/name:colon.jpg"), true, true},   // the device's name of the photo
      {entry("SMB://DEV-A/photos/Backup/.IMG_0001.JPG.tmp", "IMG_0001.JPG"), true, true},
      {created(entry(kFolder + "/.IMG_0001.JPG.tmp", "IMG_0001.JPG")), true, true},
      // Another folder, another device: the backup's own, acted on when that
      // device answers.
      {entry("smb://dev-a/photos/Backup/Sub/.IMG_0001.JPG.tmp", "IMG_0001.JPG"), true, false},
      {entry("smb://dev-a/photos/.IMG_0001.JPG.tmp", "IMG_0001.JPG"), true, false},
      {entry("smb://dev-a/photos/BackupX/.IMG_0001.JPG.tmp", "IMG_0001.JPG",
             "smb://dev-a/photos/BackupX/IMG_0001.JPG"), true, false},
      {entry("smb://dev-b/Public/Camera/.IMG_0001.JPG.tmp", "IMG_0001.JPG"), true, false},
      // A replace of the upload screen moved the user's file aside under
      // the photo's temporary name (an earlier version): not the backup's.
      {aside(entry(kFolder + "/.IMG_0001.JPG(1).tmp", "IMG_0001.JPG", kFolder + "/IMG_0001.JPG")), false, true},
      {entry(kFolder + "/same.jpg"), false, true},                                 // a final name
      {entry(kFolder + "/.same.jpg.tmp", "IMG_0001.JPG"), false, true},            // another photo's temporary name
      {entry(kFolder + "/.IMG_0001.JPG.tmp", "IMG_0001.JPG", kFolder + "/same.jpg"), false, true},
      {entry(kFolder + "/.IMG_0001.JPG.tmp", "IMG_0001.JPG", "smb://dev-a/photos/Other/IMG_0001.JPG"), false, true},
      {entry(kFolder + "/.IMG_0001.JPG.tmp", "IMG_0001.JPG", "smb://dev-b/photos/Backup/IMG_0001.JPG"), false, true},
      {entry("smb://dev-a/photos/Documents/Old/notes.txt"), false, false},
      {entry("smb://dev-a/photos/Documents/Old/.notes.txt.tmp", "IMG_0001.JPG"), false, false},
      {entry("smb://dev-a:4450/photos/Backup/.IMG_0001.JPG.tmp"), false, false},  // a port the folder has not
      {entry("smb://dev-b:445/photos/Backup/.IMG_0001.JPG.tmp"), false, false},
      // A user name in it would act as that user: never written, never read.
      {entry("smb://u:pw@dev-a/photos/Backup/.IMG_0001.JPG.tmp"), false, true},
      {entry("smb://alice@dev-a/photos/Backup/.IMG_0001.JPG.tmp", "IMG_0001.JPG"), false, true},
      {entry("smb://@dev-a/photos/Backup/.IMG_0001.JPG.tmp", "IMG_0001.JPG"), false, true},
      {entry(kFolder + "/.IMG_0001.JPG.tmp", "IMG_0001.JPG", "smb://alice@dev-a/photos/Backup/IMG_0001.JPG"), false,
       true},
      {entry("http://dev-a/photos/Backup/.IMG_0001.JPG.tmp"), false, false},
      {entry(kFolder + "/.IMG_0001.JPG.TMP"), false, true},
      {entry(kFolder + "/.a%3Ab.jpg.tmp"), false, true},                           // a name the backup never writes
      {entry(kFolder + "/%2E%2E%2F.a.tmp"), false, false},                         // no file name
      {entry(kFolder + "/"), false, false},
      {entry("garbage"), false, false},
  };
  for (const Row& row : rows) {
    // Each row as the backup writes it once its file is made; without the
    // creation time (an older form, a line written before the file was
    // made) no line proves which file it names.
    const LeftoverEntry made = created(row.entry);
    for (const std::string& folder : {kFolder, kFolder + "/", std::string()}) {
      EXPECT_EQ(row.allowed, backup::leftoverRejection(made, folder).empty())
          << backup::leftoverLine(made) << " in " << folder << ": " << backup::leftoverRejection(made, folder);
      LeftoverEntry older = row.entry;
      older.created = boost::posix_time::ptime();
      EXPECT_NE("", backup::leftoverRejection(older, folder)) << backup::leftoverLine(older);
    }
    EXPECT_EQ(row.inFolder, backup::isInFolder(row.entry.temporaryUrl, kFolder)) << backup::leftoverLine(row.entry);
    EXPECT_EQ(row.inFolder, backup::isInFolder(row.entry.temporaryUrl, kFolder + "/")) << "with a final slash";
    EXPECT_FALSE(backup::isInFolder(row.entry.temporaryUrl, "")) << "no folder";
  }
  // A port is the backup's when its folder's address has it.
  const LeftoverEntry ported = created(entry("smb://dev-a:4450/photos/Backup/.IMG_0001.JPG.tmp", "IMG_0001.JPG"));
  EXPECT_EQ("", backup::leftoverRejection(ported, "smb://dev-a:4450/photos/Backup"));
  EXPECT_NE("", backup::leftoverRejection(ported, "smb://dev-a:445/photos/Backup"));
}

// Both lists (the backup's and the upload screen's) act only on a line that
// proves which file it names: a file of a folder of a device's share, by
// the creation time the device gave it. Anything else is rejected by both,
// whatever the names.
TEST(LeftoverList, BothListsRejectALineThatCannotProveWhichFileItNames) {
  const auto line = [](const std::string& folder, const std::string& final = "") {
    return created(entry(folder + "/.IMG_0001.JPG.tmp", "IMG_0001.JPG", final.empty() ? "" : folder + "/" + final));
  };
  const std::string share = "smb://dev-a/photos";
  struct Row {
    const char* what;
    LeftoverEntry entry;
    bool allowed;
  };
  LeftoverEntry older = line(kFolder);
  older.created = boost::posix_time::ptime();
  const std::vector<Row> rows = {
      {"a file of a folder, with its creation time", line(kFolder), true},
      {"with its final name", line(kFolder, "IMG_0001.JPG"), true},
      {"in a folder of the share's root", line(share), true},
      {"no creation time (older forms, before the file is made)", older, false},
      {"the URL alone", entry(kFolder + "/.IMG_0001.JPG.tmp"), false},
      {"a '..' segment", line(share + "/Evil/../Backup"), false},
      {"'..' encoded", line(share + "/Evil/%2E%2E/Backup"), false},
      {"'..' half encoded, small letters", line(share + "/Evil/.%2e/Backup"), false},
      {"a '.' segment", line(share + "/./Backup"), false},
      {"'.' encoded", line(share + "/%2E/Backup"), false},
      {"an empty segment", line(share + "//Backup"), false},
      {"a '/' encoded in a segment", line(share + "/Evil%2F..%2FBackup"), false},
      {"a '\\' encoded in a segment", line(share + "/Evil%5C..%5CBackup"), false},
      {"'..' in its final name's folder", created(entry(kFolder + "/.IMG_0001.JPG.tmp", "IMG_0001.JPG",
                                                          kFolder + "/../Backup/IMG_0001.JPG")),
       false},
      {"a user name and password", line("smb://bob:pw@dev-a/photos/Backup"), false},
      {"a user name", line("smb://bob@dev-a/photos/Backup"), false},
      {"an empty user information", line("smb://@dev-a/photos/Backup"), false},
      {"a port", line("smb://dev-a:139/photos/Backup"), false},
      {"another scheme", line("http://dev-a/photos/Backup"), false},
      {"no host", line("smb:///photos/Backup"), false},
      {"the share itself", created(entry("smb://dev-a/.IMG_0001.JPG.tmp", "IMG_0001.JPG")), false},
      {"its final name in another folder", line(kFolder, "../Other/IMG_0001.JPG"), false},
      {"its final name on another device",
       created(entry(kFolder + "/.IMG_0001.JPG.tmp", "IMG_0001.JPG", "smb://dev-b/photos/Backup/IMG_0001.JPG")), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.allowed, backup::leftoverRejection(row.entry, std::string()).empty())
        << backup::leftoverLine(row.entry) << ": " << backup::leftoverRejection(row.entry, std::string());
    EXPECT_EQ(row.allowed, backup::temporaryFileRejection(row.entry).empty())
        << backup::leftoverLine(row.entry) << ": " << backup::temporaryFileRejection(row.entry);
  }
}

// The upload screen's lines: a temporary file of the file's own name, or the
// file a replace moved aside, going back to that name.
TEST(LeftoverList, TheUploadsListNamesOnlyTheFilesTemporaryNamesAndItsOwnName) {
  const std::string folder = "smb://dev-a/Public/Documents";
  const auto line = [&](const std::string& temporary, const std::string& name, const std::string& final = "") {
    return created(entry(folder + "/" + temporary, name, final.empty() ? "" : folder + "/" + final));
  };
  const struct {
    LeftoverEntry entry;
    bool allowed;
  } rows[] = {
      {line(".notes.txt.tmp", "notes.txt"), true},
      {line(".notes.txt(7).tmp", "notes.txt"), true},
      {line(".notes.txt(1).tmp", "notes.txt", "notes.txt"), true},  // a file moved aside
      {line(".Trip%20notes.txt.tmp", "Trip notes.txt"), true},
      {line(".notes.txt.tmp", "other.txt"), false},
      {line(".notes.txt(1).tmp", "notes.txt", "other.txt"), false},
      {line("notes.txt", "notes.txt"), false},
      {line(".notes.txt.TMP", "notes.txt"), false},
      {line(".notes.txt(100).tmp", "notes.txt"), false},
      {line(".mine.tmp", "mine"), true},
      {line(".mine.tmp", ""), false},
      // A replace: the visible name a file replaces another from in one
      // step (a temporary file: no final name), and the aside form of a
      // replace in steps (beside the name it goes back to).
      {line("notes.txt.replacing", "notes.txt"), true},
      {line("notes.txt.replacing(2)", "notes.txt"), true},
      {line("notes.txt.replacing", "notes.txt", "notes.txt"), false},
      {line("other.txt.replacing", "notes.txt"), false},
      {aside(line(".notes.txt.aside", "notes.txt", "notes.txt")), true},
      {aside(line(".notes.txt.aside(3)", "notes.txt", "notes.txt")), true},
      {aside(line(".notes.txt.aside", "notes.txt")), false},
      {aside(line(".notes.txt.aside", "notes.txt", "other.txt")), false},
      {aside(line(".notes.txt.aside(0)", "notes.txt", "notes.txt")), false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(row.allowed, backup::temporaryFileRejection(row.entry).empty())
        << backup::leftoverLine(row.entry) << ": " << backup::temporaryFileRejection(row.entry);
}

// Only a write that names a file the device is about to make (a new
// temporary file, or the final name its rename takes) waits for the folder to
// reach the disk; a creation time or an entry gone does not.
TEST(LeftoverList, OnlyANameTheDeviceIsAboutToMakeAsksForTheFolderOnTheDisk) {
  const LeftoverEntry named = entry(kFolder + "/.IMG_0001.JPG.tmp", "IMG_0001.JPG");
  const LeftoverEntry made = created(named);
  LeftoverEntry final = made;
  final.finalUrl = kFolder + "/IMG_0001.JPG";
  LeftoverEntry next = final;
  next.finalUrl = kFolder + "/IMG_0001%20%281%29.JPG";
  const struct {
    const char* step;
    LeftoverEntry before, now;
    backup::ListWrite write;
  } cases[] = {
      {"the creation time", named, made, backup::ListWrite::LaterStep},
      {"the first final name", made, final, backup::ListWrite::NamesNewFile},
      {"the next final name", final, next, backup::ListWrite::NamesNewFile},
      {"the same final name again", final, final, backup::ListWrite::LaterStep},
  };
  for (const auto& c : cases) EXPECT_EQ(c.write, backup::listWriteOf(c.before, c.now)) << c.step;
}

std::vector<LeftoverEntry> readBack(const std::string& path) {
  std::ifstream in(path);
  std::vector<LeftoverEntry> back;
  for (std::string line; std::getline(in, line);) back.push_back(backup::parseLeftoverLine(line).value());
  return back;
}

// Either kind of write leaves the list whole on the disk, and an empty list
// no file.
TEST(LeftoverList, EveryWriteLeavesTheWholeListOrNoFile) {
  char folder[] = "/tmp/halvio-list-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(folder));
  const std::string path = std::string(folder) + "/leftovers";
  const std::vector<LeftoverEntry> entries = {created(entry(kFolder + "/.a.jpg.tmp", "a.jpg")),
                                              created(entry(kFolder + "/.b.jpg.tmp", "b.jpg", kFolder + "/b.jpg"))};
  for (const backup::ListWrite write : {backup::ListWrite::NamesNewFile, backup::ListWrite::LaterStep}) {
    ASSERT_EQ("", backup::writeLeftoverFile(path, entries, write));
    std::ifstream in(path);
    std::vector<LeftoverEntry> back;
    for (std::string line; std::getline(in, line);) back.push_back(backup::parseLeftoverLine(line).value());
    EXPECT_TRUE(back == entries);
    EXPECT_FALSE(std::ifstream(path + ".new").good()) << "no half-written file beside it";
    ASSERT_EQ("", backup::writeLeftoverFile(path, {}, write));
    EXPECT_FALSE(std::ifstream(path).good());
  }
  // Writes that follow one another swap the list with the spare beside it:
  // the file always reads as the last list, and an empty list leaves
  // neither behind.
  std::vector<LeftoverEntry> now;
  for (const LeftoverEntry& e : {entries[0], entries[1], created(entry(kFolder + "/.c.jpg.tmp", "c.jpg"))}) {
    now.push_back(e);
    ASSERT_EQ("", backup::writeLeftoverFile(path, now, backup::ListWrite::LaterStep));
    EXPECT_TRUE(readBack(path) == now) << now.size() << " entries";
  }
  // A shorter list written into a spare that held a longer one keeps none of
  // the longer one's bytes.
  const std::vector<LeftoverEntry> one = {now.back()};
  ASSERT_EQ("", backup::writeLeftoverFile(path, one, backup::ListWrite::LaterStep));
  EXPECT_TRUE(readBack(path) == one);
  now.erase(now.begin());
  ASSERT_EQ("", backup::writeLeftoverFile(path, now, backup::ListWrite::NamesNewFile));
  EXPECT_TRUE(readBack(path) == now);
  ASSERT_EQ("", backup::writeLeftoverFile(path, {}, backup::ListWrite::LaterStep));
  EXPECT_FALSE(std::ifstream(path).good());
  EXPECT_FALSE(std::ifstream(path + ".new").good()) << "no spare once the list is empty";
  EXPECT_EQ(0, ::rmdir(folder));
}

}  // namespace
}  // namespace halvio::test
