// Reading a list of work under way back within the bounds of a list,
// whatever the file holds: at most 64 KiB a line and the list's 100 places,
// the rest dropped with one log line per reason and how many, and a file
// longer than any list moved aside once its start is read.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "backup/leftover_file.h"
#include "backup/leftover_list.h"

namespace halvio::test {
namespace {

using backup::LeftoverEntry;
using backup::LeftoverRead;

const std::string kDocuments = "smb://dev-a/Public/Documents";

std::string lineOf(int n) {
  LeftoverEntry e;
  e.temporaryUrl = kDocuments + "/.file" + std::to_string(n) + ".txt.tmp";
  e.photo = "file" + std::to_string(n) + ".txt";
  e.created = boost::posix_time::from_iso_string("20240517T101112.345678");
  return backup::leftoverLine(e);
}

// As the upload screen's list reads itself: its own rules.
std::string uploadRules(const LeftoverEntry& e) { return backup::temporaryFileRejection(e); }

LeftoverRead readText(const std::string& text, const backup::LeftoverRejection& rejection = uploadRules) {
  std::istringstream in(text);
  return backup::readLeftoverLines(in, rejection);
}

class LeftoverFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(nullptr, ::mkdtemp(folder)); }
  void TearDown() override {
    for (const char* name : {"/list", "/list.bad"}) ::unlink((std::string(folder) + name).c_str());
    ::rmdir(folder);
  }
  std::string path() const { return std::string(folder) + "/list"; }

  char folder[32] = "/tmp/halvio-listfile-XXXXXX";
};

TEST_F(LeftoverFile, ALineTooLongAndLinesPastThePlacesAreDroppedAndCounted) {
  const std::string tooLong(backup::kMaxLeftoverLineBytes + 1, 'x');
  const struct {
    const char* what;
    std::string text;
    std::size_t kept;
    std::map<std::string, std::size_t> dropped;
  } cases[] = {
      {"a list", lineOf(1) + "\n" + lineOf(2) + "\n", 2, {}},
      {"a last line without its end", lineOf(1) + "\n" + lineOf(2), 2, {}},
      {"a later step of the same file takes its place", lineOf(1) + "\n" + lineOf(1) + "\n", 1, {}},
      {"a line longer than 64 KiB", lineOf(1) + "\n" + tooLong + "\n" + lineOf(2) + "\n", 2,
       {{"longer than a line of the list (64 KiB)", 1}}},
      {"lines that are not the list's", "garbage\n\n" + lineOf(1) + "\nmore garbage\n", 1,
       {{"not a line of the list", 2}, {"not the smb URL of a file", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const LeftoverRead read = readText(c.text);
    EXPECT_EQ(read.entries.size(), c.kept);
    std::map<std::string, std::size_t> dropped;
    for (const auto& [why, d] : read.dropped) dropped[why] = d.lines;
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_FALSE(read.tooLong);
  }
  // 150 entries: the list's 100 places, the rest dropped unread.
  std::string many;
  for (int n = 0; n < 150; ++n) many += lineOf(n) + "\n";
  const LeftoverRead full = readText(many);
  ASSERT_EQ(full.entries.size(), backup::kMaxLeftoverEntries);
  EXPECT_EQ(full.entries.back().photo, "file99.txt");
  ASSERT_EQ(full.dropped.size(), 1u);
  EXPECT_EQ(full.dropped.at("past the list's 100 places").lines, 50u);
  // The list's own rules, each reason counted on its own.
  const LeftoverRead ruled = readText(many, [](const LeftoverEntry& e) {
    return e.photo.size() % 2 == 0 ? std::string("an even name") : std::string();
  });
  EXPECT_EQ(ruled.dropped.at("an even name").lines, 90u) << "file10.txt ... file99.txt";
}

// A million short lines after three of the list's: read in one pass, the
// three kept, one log line for the million with their count and the first.
TEST_F(LeftoverFile, AMillionLinesCostOneLogLine) {
  std::string text = lineOf(1) + "\n" + lineOf(2) + "\n" + lineOf(3) + "\n";
  for (int n = 0; n < 1000000; ++n) text += "z\n";
  std::ofstream(path(), std::ios::binary) << text;
  ::testing::internal::CaptureStderr();
  const LeftoverRead read = backup::readLeftoverFile(path(), uploadRules);
  backup::logLeftoverRead(read, "upload", path());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read.entries.size(), 3u);
  EXPECT_EQ(read.dropped.at("not the smb URL of a file").lines, 1000000u);
  EXPECT_TRUE(read.changed());
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("upload: dropped 1000000 lines of"), std::string::npos) << log;
  EXPECT_NE(log.find("(not the smb URL of a file); the first: z\n"), std::string::npos) << log;
  EXPECT_FALSE(read.tooLong);
}

// A file of 1 GB (a list never holds more than its places of 64 KiB): only
// its start is read, the entries there are kept, and the file is moved
// aside as ".bad" so that no later start meets it.
TEST_F(LeftoverFile, AFileLongerThanAnyListIsReadInPartAndMovedAside) {
  {
    std::ofstream(path(), std::ios::binary) << lineOf(1) << "\n" << lineOf(2) << "\n";
  }
  ASSERT_EQ(0, ::truncate(path().c_str(), 1 << 30));  // the rest holes of zero bytes
  ::testing::internal::CaptureStderr();
  const LeftoverRead read = backup::readLeftoverFile(path());
  backup::logLeftoverRead(read, "Backup", path());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read.entries.size(), 2u);
  EXPECT_TRUE(read.tooLong);
  EXPECT_EQ(read.fileBytes, 1u << 30);
  EXPECT_EQ(read.movedTo, path() + ".bad");
  EXPECT_FALSE(std::ifstream(path()).good()) << "moved aside";
  EXPECT_TRUE(std::ifstream(path() + ".bad").good());
  EXPECT_NE(log.find("holds 1073741824 bytes, more than a list of 100 lines of at most 64 KiB"), std::string::npos)
      << log;
  EXPECT_NE(log.find("moved to"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << "the zeros as one reason, the move as another\n" << log;
  // The next start finds no list.
  EXPECT_TRUE(backup::readLeftoverFile(path()).entries.empty());
}

}  // namespace
}  // namespace halvio::test
