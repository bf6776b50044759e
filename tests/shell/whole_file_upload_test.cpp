// The upload of a local file into a device's folder against a real smbd
// (NT1) of its own on 127.0.0.9: the file takes its name only when whole. A
// copy cut off by the device (smbd killed midway) leaves no file under the
// name and an older file of that name as it was, and its temporary file goes
// once the device is back; a file of the same name (in any letter case) is
// replaced by the whole new one; a stopped copy and a folder in the way leave the folder as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>

#include "app/screens/whole_file_upload.h"
#include "peers/smbd_server.h"
#include "peers/temp_dir.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

namespace fs = boost::filesystem;
using halvio::app::removeUploadLeftovers;
using halvio::app::uploadLeftoverCount;
using halvio::app::uploadWholeFile;

class WholeFileUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    SmbdOptions options;
    options.address = "127.0.0.9";
    smbd = std::make_unique<SmbdServer>(options);
    fs::create_directories(smbd->sharePath() + "/Trip notes");
    smbd->start();
    folderUrl = "smb://" + smbd->user() + ":" + smbd->password() + "@" + smbd->address() + "/" +
                smbd->shareName() + "/Trip%20notes";
  }
  void TearDown() override {
    // Nothing of one case is left for the next.
    if (smbd && !smbd->running()) smbd->start();
    removeUploadLeftovers();
  }

  std::string remote(const std::string& name) const { return smbd->sharePath() + "/Trip notes/" + name; }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(smbd->sharePath() + "/Trip notes"))
      found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }
  std::string local(const std::string& name, const std::string& content) {
    const std::string path = home.path() + "/" + name;
    writeFile(path, content);
    return path;
  }

  TempDir home{"halvio-whole-upload"};
  std::unique_ptr<SmbdServer> smbd;
  std::string folderUrl;
};

TEST_F(WholeFileUpload, ACopyCutOffByTheDeviceNeverTakesTheNameAndItsTemporaryGoesWhenTheDeviceIsBack) {
  if (IsSkipped()) return;
  writeFile(remote("bigup.bin"), "the older file");
  const std::string path = local("bigup.bin", std::string(48 << 20, 'u'));
  bool killed = false;
  EXPECT_ANY_THROW(uploadWholeFile(path, folderUrl, "bigup.bin", [&](std::uint64_t written, std::uint64_t) {
    if (written > 0 && !killed) killed = smbd->kill();  // the device goes away midway
    return true;
  }));
  ASSERT_TRUE(killed);
  EXPECT_EQ(readFile(remote("bigup.bin")), "the older file") << "the name keeps the older file, whole";
  const std::vector<std::string> left = names();
  ASSERT_EQ(left.size(), 2u) << ::testing::PrintToString(left);
  EXPECT_EQ(left[0], ".bigup.bin.tmp") << "the cut-off copy is under its temporary name only";
  EXPECT_LT(fs::file_size(remote(".bigup.bin.tmp")), 48u << 20);
  EXPECT_EQ(uploadLeftoverCount(), 1u);

  EXPECT_EQ(removeUploadLeftovers(), 1u) << "the device is still away: kept for later";
  smbd->start();
  EXPECT_EQ(removeUploadLeftovers(), 0u);
  EXPECT_EQ(names(), std::vector<std::string>{"bigup.bin"});
  EXPECT_EQ(readFile(remote("bigup.bin")), "the older file");
}

TEST_F(WholeFileUpload, TheNextUploadToTheDeviceRemovesWhatACutOffOneLeft) {
  if (IsSkipped()) return;
  const std::string path = local("notes.txt", std::string(32 << 20, 'n'));
  bool killed = false;
  EXPECT_ANY_THROW(uploadWholeFile(path, folderUrl, "notes.txt", [&](std::uint64_t written, std::uint64_t) {
    if (written > 0 && !killed) killed = smbd->kill();
    return true;
  }));
  ASSERT_TRUE(killed);
  EXPECT_EQ(names(), std::vector<std::string>{".notes.txt.tmp"});
  smbd->start();
  uploadWholeFile(local("other.txt", "other"), folderUrl, "other.txt", {});
  EXPECT_EQ(names(), std::vector<std::string>{"other.txt"});
  EXPECT_EQ(uploadLeftoverCount(), 0u);
}

TEST_F(WholeFileUpload, AFileOfTheSameNameIsReplacedByTheWholeNewFile) {
  if (IsSkipped()) return;
  const struct {
    const char* existing;  // the name the folder holds
    std::string content;   // the new file's
  } cases[] = {
      {"report.txt", std::string(3 << 20, 'r')},
      {"REPORT.TXT", "another letter case"},  // the name keeps the folder's letter case
      {nullptr, ""},  // an empty file, no file before
  };
  for (const auto& c : cases) {
    if (c.existing) writeFile(remote(c.existing), "old");
    uploadWholeFile(local("report.txt", c.content), folderUrl, "report.txt", {});
    const std::vector<std::string> left = names();
    ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
    EXPECT_EQ(readFile(remote(left[0])), c.content) << left[0];
    fs::remove(remote(left[0]));
  }
}

TEST_F(WholeFileUpload, AStoppedCopyAndAFolderInTheWayLeaveTheFolderAsItWas) {
  if (IsSkipped()) return;
  writeFile(remote("movie.mp4"), "older");
  const std::string path = local("movie.mp4", std::string(16 << 20, 'm'));
  try {
    uploadWholeFile(path, folderUrl, "movie.mp4", [](std::uint64_t written, std::uint64_t) { return written == 0; });
    ADD_FAILURE() << "a stopped copy ends as a cancellation";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::system::errc::operation_canceled);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"movie.mp4"});
  EXPECT_EQ(readFile(remote("movie.mp4")), "older");

  fs::create_directories(remote("Photos"));
  try {
    uploadWholeFile(local("Photos", "x"), folderUrl, "Photos", {});
    ADD_FAILURE() << "a folder of the name refuses the upload";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("folder named \"Photos\""), std::string::npos) << e.what();
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"Photos", "movie.mp4"}));
  EXPECT_EQ(uploadLeftoverCount(), 0u);
}

}  // namespace
}  // namespace halvio::test
