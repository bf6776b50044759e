// The photo backup killed with SIGKILL at each moment of an upload, against
// the device's real smbd (NT1) on 127.0.0.2: a child process backs up three
// photos and is killed by a hook when the second upload reaches the moment;
// a second child starts the backup again on the same data folder. Whatever
// the moment, the device then holds each photo once, whole, under its own
// name, and no temporary file; the database records all three and the list
// of uploads under way is empty.
//
// Each step runs in a process of its own made by fork() from a test process
// that has started no thread (smbd is a child process), so nothing a thread
// held is left locked in the child.
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

#include <boost/filesystem.hpp>

#include "backup_bed.h"
#include "model/db/db_helper.h"
#include "backup_test_support.h"
#include "model/device_connect_bed.h"
#include "peers/smbd_server.h"
#include "smb/asio_connection.h"
#include "smb/close.h"
#include "smb/nt_create.h"
#include "smb/smb_file.h"
#include "backup/temporary_files.h"
#include "support/forked_child.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

using S = BackupManager::State;
using Point = BackupManager::UploadPoint;

constexpr unsigned kPhotos = 3;

std::string photoName(unsigned i) { return "IMG_000" + std::to_string(i) + ".JPG"; }
std::string photoBytes(unsigned i) { return randomBytes(300000 + 1000 * i, 70 + i); }  // several SMB writes

// The names in a local folder, sorted.
std::vector<std::string> namesOnTheShare(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : boost::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class BackupKillTest : public ::testing::Test {
 protected:
  using Bed = OnlineDeviceBed;

  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    SmbdOptions options = Bed::smbdOptions(SmbdShare{"photos", {}, false, {"store dos attributes = yes"}});
    m_smbd.reset(new SmbdServer(options));
    m_folder = m_smbd->sharePath() + "/Backup";
    ASSERT_EQ(0, ::mkdir(m_folder.c_str(), 0777));
    m_smbd->start();
  }

  // In a child: signs in on the data folder home, makes the manager over the
  // three photos with settings and turns the backup on.
  static boost::shared_ptr<BackupManager> startBackup(Bed& bed, const std::string& home,
                                                      const BackupManager::Settings& settings,
                                                      unsigned photos = kPhotos) {
    ::setenv("HALVIO_HOME", home.c_str(), 1);  // the bed's own home is left unused
    Model* model = bed.signIn();
    if (model->state() != ModelState::Online) ::_exit(5);
    {
      DbHelper db(nullptr);
      db.setBackupUrl(BackupBed::kBackupUrl, "alice");
    }
    auto library = std::make_shared<FakePhotoLibrary>();
    for (unsigned i = 1; i <= photos; ++i) library->add(photoName(i), 1600000000 + i, photoBytes(i));
    Model::setBackupManagerFactory([library, settings] { return BackupManager::create(library, settings); });
    boost::shared_ptr<BackupManager> manager = BackupManager::of(*model);
    if (!eventually([&] { return manager->state() == S::BackupDisabled; })) ::_exit(6);
    return manager;
  }

  // In a child: the manager of startBackup, with the backup turned on into
  // url; says how it settled ("completed", or the error's message) and how
  // many entries the list of uploads under way keeps, then ends by SIGKILL
  // (no sanitizer's report at exit, its threads not joined, decides how it
  // ended).
  static void backUpAndReport(const std::string& home, const std::string& url, int state,
                              const std::function<void(const std::string&)>& say) {
    Bed bed;
    boost::shared_ptr<BackupManager> manager = startBackup(bed, home, {});
    BackupRecorder recorder(*manager);
    manager->setBackupUrl(url, false);
    const bool settled = recorder.settlesIn(state);
    say(!settled ? "not settled" : state == S::BackupCompleted ? "completed" : "failed");
    say("leftovers " + std::to_string(manager->leftoverCount()));
    ::kill(::getpid(), SIGKILL);
  }

  // Runs startBackup in a child and kills it when the upload of victim
  // reaches point (none: while its temporary file is half written).
  static ChildEnd killedAt(const std::string& home, const std::string& victim, std::optional<Point> point) {
    return inChild([&](const auto& say) {
      Bed bed;
      BackupManager::Settings settings;
      // The records of the run wait for its end: at every moment the photos
      // before the victim are whole under their names, not recorded yet.
      settings.recordWait = std::chrono::hours(1);
      std::string current;  // the photo being uploaded, on the task worker
      BackupManager* self = nullptr;
      settings.uploadPoint = [&](Point reached) {
        if (point && reached == *point && self && self->state() == S::Uploading && current == victim) {
          say("killed");
          ::kill(::getpid(), SIGKILL);
        }
      };
      boost::shared_ptr<BackupManager> manager = startBackup(bed, home, settings);
      self = manager.get();
      boost::signals2::scoped_connection started =
          manager->uploadStarted.connect([&](BackupManager&, AssetPtr photo) { current = photo->name(); });
      boost::signals2::scoped_connection writing =
          manager->uploadProgress.connect([&](BackupManager&, AssetPtr photo, float fraction) {
            if (!point && photo->name() == victim && fraction >= 0.5f) {
              say("killed");
              ::kill(::getpid(), SIGKILL);
            }
          });
      manager->setBackupUrl(BackupBed::kBackupUrl, false);
      BackupRecorder recorder(*manager);
      recorder.settlesIn(S::BackupCompleted);
      say("never killed");
      ::_exit(3);
    });
  }

  // In a child: turns on the backup of manager (its try's limit 2 s) while
  // smbd is frozen, and says how the try ended: failed, within a generous
  // bound (one exchange's own limit, 15 s, is far beyond it), its cause
  // naming the limit and waitedFor, and how many entries stay; then ends by
  // SIGKILL.
  static void reportFrozenTry(BackupManager& manager, const std::string& waitedFor,
                              const std::function<void(const std::string&)>& say) {
    BackupRecorder recorder(manager);
    const auto began = std::chrono::steady_clock::now();
    manager.setBackupUrl(BackupBed::kBackupUrl, false);
    const bool failed = recorder.settlesIn(S::Error);
    const auto took = std::chrono::steady_clock::now() - began;
    say(failed ? "failed" : "not failed");
    say(took < std::chrono::seconds(12) ? "within the limit" : "past the limit");
    const std::string cause = manager.lastError().message;
    say(cause.find(waitedFor) != std::string::npos && cause.find("2 s") != std::string::npos
            ? "says what it waited for"
            : "says: " + cause);
    say("leftovers " + std::to_string(manager.leftoverCount()));
    ::kill(::getpid(), SIGKILL);
  }

  // A next start on the data folder home backs up the three photos, each
  // once, and keeps no entry.
  void nextStartBacksUpAll(const std::string& home) {
    const ChildEnd back =
        inChild([&](const auto& say) { backUpAndReport(home, BackupBed::kBackupUrl, S::BackupCompleted, say); });
    EXPECT_EQ("completed\nleftovers 0\n", back.said);
    EXPECT_EQ((std::vector<std::string>{photoName(1), photoName(2), photoName(3)}), namesOnTheShare(m_folder));
  }

  // Lets smbd's process group go on when it ends (a case that froze it).
  struct Thawed {
    pid_t group;
    ~Thawed() { ::kill(-group, SIGCONT); }
  };

  std::unique_ptr<SmbdServer> m_smbd;
  std::string m_folder;
};

TEST_F(BackupKillTest, EachPhotoIsOnTheDeviceOnceAndNoTemporaryStaysWhereverTheProcessDied) {
  struct Row {
    const char* moment;
    std::optional<Point> point;  // none: while the temporary file is written
    // The empty temporary file the device made stays: its line cannot tell
    // it from a file another client made under that name since.
    bool emptyFileStays = false;
    unsigned victim = 2;  // the photo whose upload the kill cuts
    // A photo added before the next start: with all three recorded only an
    // upload's connect settles what the list keeps.
    bool photoAdded = false;
  };
  // The photos before the victim are whole under their names with their
  // records waiting for the run's one commit (their entries in the list).
  const std::vector<Row> rows = {
      {"the temporary file named in the list, not made yet", Point::TemporaryListed},
      {"the temporary file made, its creation time not in the list yet", Point::TemporaryMade, true},
      {"while the temporary file is written", std::nullopt},
      {"the temporary file whole", Point::Whole},
      {"the final name in the list, the rename not taken", Point::RenameListed},
      {"the rename taken, the final file still hidden, nothing recorded", Point::Renamed},
      {"the last photo renamed, none of the three recorded", Point::Renamed, false, 3},
      {"the three photos recorded in one commit, their entries still in the list", Point::Recorded, false, 3, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.moment);
    TempDir home("h75kill");
    ::setenv("HALVIO_HOME", home.path().c_str(), 1);
    for (const std::string& name : namesOnTheShare(m_folder)) boost::filesystem::remove(m_folder + "/" + name);

    const ChildEnd killed = killedAt(home.path(), photoName(row.victim), row.point);
    ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL) << killed.said;
    EXPECT_EQ("killed\n", killed.said);

    const ChildEnd restarted = inChild([&](const auto& say) {
      Bed bed;
      boost::shared_ptr<BackupManager> manager =
          startBackup(bed, home.path(), {}, row.photoAdded ? kPhotos + 1 : kPhotos);
      BackupRecorder recorder(*manager);
      manager->setBackupUrl(BackupBed::kBackupUrl, false);
      const bool completed = recorder.settlesIn(S::BackupCompleted);
      say(completed ? "completed" : "not completed: " + manager->lastError().message);
      say("leftovers " + std::to_string(manager->leftoverCount()));
      // Its work is done and reported: it ends as the first one did, so
      // that no sanitizer's report at exit (its threads are not joined)
      // changes how it ended.
      ::kill(::getpid(), SIGKILL);
    });
    ASSERT_TRUE(WIFSIGNALED(restarted.status) && WTERMSIG(restarted.status) == SIGKILL) << restarted.said;
    EXPECT_EQ("completed\nleftovers 0\n", restarted.said);

    std::vector<std::string> expected;
    if (row.emptyFileStays) {
      expected.push_back("." + photoName(row.victim) + ".tmp");
      EXPECT_EQ("", readFile(m_folder + "/." + photoName(row.victim) + ".tmp"));
    }
    const unsigned photos = row.photoAdded ? kPhotos + 1 : kPhotos;
    for (unsigned i = 1; i <= photos; ++i) expected.push_back(photoName(i));
    EXPECT_EQ(expected, namesOnTheShare(m_folder)) << "each photo once, no temporary file";
    expected.erase(std::remove(expected.begin(), expected.end(), "." + photoName(row.victim) + ".tmp"),
                   expected.end());
    for (unsigned i = 1; i <= photos; ++i) {
      EXPECT_TRUE(readFile(m_folder + "/" + photoName(i)) == photoBytes(i)) << photoName(i);
    }
    EXPECT_EQ(expected, BackupBed::recordedUploads());
    EXPECT_FALSE(boost::filesystem::exists(home.path() + "/documents/backup-leftovers"))
        << readFile(home.path() + "/documents/backup-leftovers");
  }
}

}  // namespace
}  // namespace halvio::test

namespace halvio::test {
namespace {

// A temporary file half written when the process died stays on the device
// the backup no longer uses only until that device answers: the next start
// chooses another folder while the device does not answer (the entry
// stays), then the device answers and the file goes, though its photo was
// backed up elsewhere meanwhile (the file is known by the creation time the
// list carries).
TEST_F(BackupKillTest, AHalfWrittenTemporaryGoesOnceItsDeviceAnswersWhateverFolderTheBackupUsesNow) {
  TempDir home("h82moved");
  ::setenv("HALVIO_HOME", home.path().c_str(), 1);
  const std::string other = m_smbd->sharePath() + "/Other";
  ASSERT_EQ(0, ::mkdir(other.c_str(), 0777));
  const std::string otherUrl = "smb://dev-a/photos/Other";

  const ChildEnd killed = killedAt(home.path(), photoName(2), std::nullopt);
  ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL) << killed.said;
  ASSERT_EQ("killed\n", killed.said);
  ASSERT_EQ((std::vector<std::string>{"." + photoName(2) + ".tmp", photoName(1)}), namesOnTheShare(m_folder));

  // The device does not answer; another folder is chosen: the entry stays.
  ASSERT_TRUE(m_smbd->stop());
  const ChildEnd away = inChild([&](const auto& say) { backUpAndReport(home.path(), otherUrl, S::Error, say); });
  // The half-written file's entry, and the first photo's, whole under its
  // name with its record waiting for the run's commit.
  EXPECT_EQ("failed\nleftovers 2\n", away.said);
  EXPECT_NE(std::string::npos, readFile(home.path() + "/documents/backup-leftovers").find("/Backup/." + photoName(2)));

  // Meanwhile the photo went up elsewhere (another device): it is recorded.
  {
    DbHelper db(nullptr);
    db.addUploadedPhoto(PhotoRecord{photoName(2), boost::posix_time::from_time_t(1600000000 + 2)});
  }
  m_smbd->start();
  const ChildEnd back = inChild([&](const auto& say) { backUpAndReport(home.path(), otherUrl, S::BackupCompleted, say); });
  EXPECT_EQ("completed\nleftovers 0\n", back.said);
  EXPECT_EQ((std::vector<std::string>{photoName(1)}), namesOnTheShare(m_folder)) << "the half-written file is gone";
  // The first photo, whole in the folder no longer used but not recorded
  // (its record waited for the run's commit), goes to the folder of now too,
  // as a photo whose record a kill cut short always has.
  EXPECT_EQ((std::vector<std::string>{photoName(1), photoName(3)}), namesOnTheShare(other))
      << "only what was not recorded";
  EXPECT_TRUE(readFile(other + "/" + photoName(3)) == photoBytes(3));
  EXPECT_FALSE(boost::filesystem::exists(home.path() + "/documents/backup-leftovers"));
}


// The device answers the try's connect, then its smbd freezes (SIGSTOP):
// the settling of an upload a stop cut short shares the try's limit (a
// short one here; each exchange's own limit is longer), and the try ends
// with it, saying what it waited for; the entry waits for the next try,
// which settles it once the device answers again.
TEST_F(BackupKillTest, SettlingEndsWithinTheTrysLimitAndSaysWhatItWaitedFor) {
  TempDir home("h90limit");
  ::setenv("HALVIO_HOME", home.path().c_str(), 1);
  const ChildEnd killed = killedAt(home.path(), photoName(2), std::nullopt);
  ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL) << killed.said;
  const std::string temporary = "." + photoName(2) + ".tmp";
  ASSERT_EQ((std::vector<std::string>{temporary, photoName(1)}), namesOnTheShare(m_folder));

  const pid_t smbd = m_smbd->pid();
  ASSERT_EQ(::getpgid(smbd), smbd) << "smbd leads a process group of its own";
  {
    const Thawed thawed{smbd};
    ASSERT_EQ(0, ::kill(-smbd, SIGSTOP));
    const ChildEnd frozenTry = inChild([&](const auto& say) {
      Bed bed;
      BackupManager::Settings settings;
      settings.deviceConnectLimit = std::chrono::seconds(2);
      // The first entry is the first photo's, whole under its name with its
      // record waiting for the run's commit: the try waits for it.
      reportFrozenTry(*startBackup(bed, home.path(), settings), "." + photoName(1) + ".tmp", say);
    });
    EXPECT_EQ("failed\nwithin the limit\nsays what it waited for\nleftovers 2\n", frozenTry.said);
  }
  nextStartBacksUpAll(home.path());
}

}  // namespace
}  // namespace halvio::test

namespace halvio::test {
namespace {

// The settling an upload runs before each photo, once the run's connection
// answered, shares one limit too: smbd freezes (SIGSTOP) right there, with
// two entries of the backup folder in the list; the try ends within the
// limit (each exchange's own limit is far longer, and there are two),
// saying what it waited for, and both entries wait for the next try, which
// settles them once the device answers again.
TEST_F(BackupKillTest, SettlingBeforeAnUploadEndsWithinTheTrysLimitAndSaysWhatItWaitedFor) {
  TempDir home("h90upload");
  ::setenv("HALVIO_HOME", home.path().c_str(), 1);
  const pid_t smbd = m_smbd->pid();
  ASSERT_EQ(::getpgid(smbd), smbd) << "smbd leads a process group of its own";
  const Thawed thawed{smbd};
  const std::string first = "." + photoName(2) + ".tmp";
  const ChildEnd frozenTry = inChild([&](const auto& say) {
    Bed bed;
    BackupManager::Settings settings;
    settings.deviceConnectLimit = std::chrono::seconds(2);
    BackupManager* self = nullptr;
    bool froze = false;
    settings.uploadPoint = [&](Point reached) {
      if (reached != Point::FolderAnswered || froze || !self) return;
      froze = true;
      // What a stop left in the backup folder (the device made both files).
      for (unsigned i : {2u, 3u}) {
        halvio::backup::LeftoverEntry entry;
        entry.temporaryUrl = std::string(BackupBed::kBackupUrl) + "/." + photoName(i) + ".tmp";
        entry.photo = photoName(i);
        entry.date = boost::posix_time::from_time_t(1600000000 + i);
        entry.size = photoBytes(i).size();
        entry.created = boost::posix_time::from_time_t(1600000000);
        if (!self->listLeftover(entry).empty()) ::_exit(8);
      }
      if (::kill(-smbd, SIGSTOP) != 0) ::_exit(9);
    };
    boost::shared_ptr<BackupManager> manager = startBackup(bed, home.path(), settings);
    self = manager.get();
    reportFrozenTry(*manager, first, say);
  });
  ::kill(-smbd, SIGCONT);
  EXPECT_EQ("failed\nwithin the limit\nsays what it waited for\nleftovers 2\n", frozenTry.said);
  nextStartBacksUpAll(home.path());
}

}  // namespace
}  // namespace halvio::test

namespace halvio::test {
namespace {

// A temporary file the device refuses to delete for a while (another SMB
// session holds it open sharing no delete) stays in the list while the
// backup goes on; once that session lets it go, the file goes by itself:
// the test does nothing more than wait, and nothing else talks to the
// device (the backup is done).
TEST_F(BackupKillTest, ATemporaryTheDeviceRefusedForAWhileGoesByItselfOnceReleased) {
  TempDir home("h90again");
  ::setenv("HALVIO_HOME", home.path().c_str(), 1);
  const std::string held = "." + photoName(2) + ".tmp";
  writeFile(m_folder + "/" + held, "another session holds this");
  const std::string account = "smb://" + m_smbd->user() + ":" + m_smbd->password() + "@" + m_smbd->address();
  const ChildEnd child = inChild([&](const auto& say) {
    // The other session's open, sharing reading only.
    com_tobrant::AsioConnection other(account + "/photos");
    other.connect();
    com_tobrant::SMBNTCreateRequest open(L"Backup\\" + std::wstring(held.begin(), held.end()),
                                         com_tobrant::nt_create::kGenericRead, com_tobrant::nt_create::kShareRead,
                                         com_tobrant::nt_create::kFileOpen, 0);
    open.send(other);
    Bed bed;
    BackupManager::Settings settings;
    settings.settleAgain.first = std::chrono::seconds(1);
    settings.settleAgain.most = std::chrono::seconds(2);
    boost::shared_ptr<BackupManager> manager = startBackup(bed, home.path(), settings);
    // The file as the upload named it, by the time the device made it.
    com_tobrant::SMBFile file((account + "/photos/Backup/" + held).c_str(), false);
    const std::shared_ptr<com_tobrant::SMBFile> listed = halvio::backup::listedExactly(file);
    if (!listed) ::_exit(8);
    halvio::backup::LeftoverEntry entry;
    entry.temporaryUrl = std::string(BackupBed::kBackupUrl) + "/" + held;
    entry.photo = photoName(2);
    entry.date = boost::posix_time::from_time_t(1600000000 + 2);
    entry.size = photoBytes(2).size();
    entry.created = listed->created();
    if (!manager->listLeftover(entry).empty()) ::_exit(9);
    manager->setBackupUrl(BackupBed::kBackupUrl, false);
    // All three up (the entry settled again and again meanwhile, its file
    // refused), however slow the machine.
    say(eventually([&] { return manager->state() == S::BackupCompleted && manager->toUploadCount() == 0; },
                   std::chrono::seconds(90))
            ? "completed"
            : "not completed");
    say("leftovers " + std::to_string(manager->leftoverCount()));
    com_tobrant::SMBCloseRequest(open.reply().fid).send(other);
    other.disconnect();
    say(eventually([&] { return manager->leftoverCount() == 0; }, std::chrono::seconds(30)) ? "settled by itself"
                                                                                         : "still listed");
    ::kill(::getpid(), SIGKILL);
  });
  EXPECT_EQ("completed\nleftovers 1\nsettled by itself\n", child.said);
  EXPECT_EQ((std::vector<std::string>{photoName(1), photoName(2), photoName(3)}), namesOnTheShare(m_folder));
  EXPECT_FALSE(boost::filesystem::exists(home.path() + "/documents/backup-leftovers"));
}

}  // namespace
}  // namespace halvio::test
