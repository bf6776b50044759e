// The program itself, as scripts/run starts it without a display: offscreen
// on its scripted tour against the test bed, a screenshot per screen.
#include <gtest/gtest.h>

#include <iterator>

#include <boost/filesystem.hpp>

#include "e2e/local_bed.h"
#include "peers/child_process.h"
#include "peers/temp_dir.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

TEST(ApplicationTour, WalksFromTheSignInToAFolderThenShowsAPictureAVideoASoundAndAPhotoBackup) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  if (runCommand({"sh", "-c", "command -v ffmpeg"}).exitCode != 0) GTEST_SKIP() << "ffmpeg missing: run scripts/setup";
  LocalBed::Options small;
  small.largeFileMegabytes = 1;
  small.tourSamples = true;
  LocalBed bed(small);
  bed.start();
  TempDir home("halvio-app");
  // The user's own photo library, $HOME/Pictures: the tour never backs it up
  // (it makes a library of its own in its folder).
  const std::string pictures = home.path() + "/Pictures";
  boost::filesystem::create_directories(pictures);
  {
    CommandResult made = runCommand({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                     "testsrc=size=160x120:rate=1", "-frames:v", "1", pictures + "/USER_0001.JPG"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    ASSERT_EQ(runCommand({"touch", "-d", "2 days ago", pictures + "/USER_0001.JPG"}).exitCode, 0);
  }
  const std::string shots = home.path() + "/tour";
  CommandResult run = runCommandWithEnv(
      {HALVIO_APP_PROGRAM, "--cloud-url", bed.cloudUrl(), "--ca-file", bed.caFile(), "--user", bed.options().user,
       "--password-file", bed.passwordFile(), "--network", "online", "--tour", shots, "--folder", "Documents"},
      {"QT_QPA_PLATFORM=offscreen", "HALVIO_HOME=" + home.path(), "XDG_RUNTIME_DIR=" + home.path(),
       "HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/.config"},
      "", std::chrono::seconds(150));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("tour: every step worked"), std::string::npos) << run.output;
  // The application's own lines go to its log, not to the terminal.
  for (const char* internal : {"AssetsLoader::", "applicationDidEnterBackground", "keyring:"})
    EXPECT_EQ(run.output.find(internal), std::string::npos) << internal << " on the terminal:\n" << run.output;
  EXPECT_NE(readFile(home.path() + "/caches/halvio.log").find("AssetsLoader::"), std::string::npos)
      << "the log holds them";
  for (const char* shot : {"01-sign-in", "02-devices", "03-shares", "04-share", "05-folder", "06-picture",
                           "07-video", "08-audio", "09-photo-backup", "10-photo-backup-done", "11-photo-added"})
    EXPECT_GT(boost::filesystem::file_size(shots + "/" + shot + ".png"), 1000u) << shot;
  for (const char* name : {"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG"})
    EXPECT_TRUE(boost::filesystem::exists(bed.sharePath() + "/Camera/" + name)) << name;
  // The user's photo stayed where it was, alone, and never went up.
  EXPECT_FALSE(boost::filesystem::exists(bed.sharePath() + "/Camera/USER_0001.JPG"));
  EXPECT_EQ(std::distance(boost::filesystem::directory_iterator(pictures), boost::filesystem::directory_iterator()), 1)
      << "the tour wrote into the user's Pictures";
  // The photo the tour added to its own photo folder while it ran is on the device too.
  int added = 0;
  for (const auto& entry : boost::filesystem::directory_iterator(shots + "/photo-library"))
    if (entry.path().filename().string().rfind("IMG_TOUR_", 0) == 0) {
      ++added;
      EXPECT_TRUE(boost::filesystem::exists(bed.sharePath() + "/Camera/" + entry.path().filename().string()));
    }
  EXPECT_EQ(added, 1);
}

TEST(ApplicationTour, AWrongPasswordFailsTheTourAtTheDevices) {
  HALVIO_REQUIRE_PRIVATE_NETWORK();
  LocalBed::Options small;
  small.largeFileMegabytes = 1;
  LocalBed bed(small);
  bed.start();
  TempDir home("halvio-app");
  writeFile(home.path() + "/wrong", "not-the-password\n", 0600);
  CommandResult run = runCommandWithEnv(
      {HALVIO_APP_PROGRAM, "--cloud-url", bed.cloudUrl(), "--ca-file", bed.caFile(), "--user", bed.options().user,
       "--password-file", home.path() + "/wrong", "--network", "online", "--tour", home.path() + "/tour"},
      {"QT_QPA_PLATFORM=offscreen", "HALVIO_HOME=" + home.path(), "XDG_RUNTIME_DIR=" + home.path(),
       "HALVIO_TOUR_STEP_LIMIT_MS=4000"},
      "", std::chrono::seconds(150));
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find("FAILED devices"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace halvio::test
