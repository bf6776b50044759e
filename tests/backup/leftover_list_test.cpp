// The lines of the list of uploads under way: what is written reads back the
// same, what this program never writes is not an entry, and which entries the
// backup may act on in its folder.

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

TEST(LeftoverList, WhatIsWrittenReadsBackTheSame) {
  const std::vector<LeftoverEntry> entries = {
      entry(kFolder + "/.IMG_0001.JPG.tmp"),
      entry(kFolder + "/.IMG_0001.JPG.tmp", "IMG_0001.JPG"),
      entry(kFolder + "/.same%20(1).jpg(2).tmp", "2024/05/same (1).jpg", kFolder + "/same%20%281%29%20%283%29.jpg"),
      entry(kFolder + "/.x.tmp", "na me\n%\xC3\xBC:.jpg"),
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
  };
  for (const std::string& line : lines) EXPECT_FALSE(backup::parseLeftoverLine(line)) << line;
}

TEST(LeftoverList, OnlyTheBackupsOwnTemporaryNamesInItsFolderMayBeActedOn) {
  struct Row {
    LeftoverEntry entry;
    bool allowed;
  };
  const std::vector<Row> rows = {
      {entry(kFolder + "/.IMG_0001.JPG.tmp"), true},                        // the older form
      {entry(kFolder + "/.IMG_0001%20(2).JPG(3).tmp", "IMG_0001.JPG"), true},
      {entry(kFolder + "/.IMG_0001.JPG.tmp", "IMG_0001.JPG", kFolder + "/IMG_0001%20(4).JPG"), true},
      {entry(kFolder + "/.name_colon.jpg.tmp", "sub/name:colon.jpg"), true},   // the device's name of the photo
      {entry("SMB://DEV-A/photos/Backup/.IMG_0001.JPG.tmp"), true},
      {entry(kFolder + "/same.jpg"), false},                                 // a final name
      {entry(kFolder + "/.same.jpg.tmp", "IMG_0001.JPG"), false},            // another photo's temporary name
      {entry(kFolder + "/.IMG_0001.JPG.tmp", "IMG_0001.JPG", kFolder + "/same.jpg"), false},
      {entry(kFolder + "/.IMG_0001.JPG.tmp", "IMG_0001.JPG", "smb://dev-a/photos/Other/IMG_0001.JPG"), false},
      {entry("smb://dev-a/photos/Documents/Old/notes.txt"), false},
      {entry("smb://dev-a/photos/Documents/Old/.notes.txt.tmp"), false},
      {entry("smb://dev-a/photos/Backup/Sub/.IMG_0001.JPG.tmp"), false},     // a folder inside it
      {entry("smb://dev-a/photos/.IMG_0001.JPG.tmp"), false},                // its parent
      {entry("smb://dev-a/photos/BackupX/.IMG_0001.JPG.tmp"), false},
      {entry("smb://dev-b/photos/Backup/.IMG_0001.JPG.tmp"), false},         // another device
      {entry("smb://dev-a:4450/photos/Backup/.IMG_0001.JPG.tmp"), false},
      {entry("smb://u:pw@dev-a/photos/Backup/.IMG_0001.JPG.tmp"), false},    // a password in it
      {entry("http://dev-a/photos/Backup/.IMG_0001.JPG.tmp"), false},
      {entry(kFolder + "/.IMG_0001.JPG.TMP"), false},
      {entry(kFolder + "/.a%3Ab.jpg.tmp"), false},                            // a name the backup never writes
      {entry(kFolder + "/%2E%2E%2F.a.tmp"), false},
      {entry(kFolder + "/"), false},
      {entry("garbage"), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.allowed, backup::leftoverRejection(row.entry, kFolder).empty())
        << backup::leftoverLine(row.entry) << ": " << backup::leftoverRejection(row.entry, kFolder);
    EXPECT_EQ(row.allowed, backup::leftoverRejection(row.entry, kFolder + "/").empty()) << "with a final slash";
  }
  EXPECT_FALSE(backup::leftoverRejection(entry(kFolder + "/.IMG_0001.JPG.tmp"), "").empty()) << "no folder";
}

}  // namespace
}  // namespace halvio::test
