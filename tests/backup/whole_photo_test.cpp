// A photo is sent only when whole, against the device's real smbd (NT1) and
// the Linux photo library of a signed-in Model: a JPEG whose copy paused
// longer than the settle time (its end marker not written yet) waits for the
// rest and goes up whole, once; a photo written to after the listing that
// chose it is not sent as it is then, but as the next listing sees it
// settled. The record carries the size and the write time sent.
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>

#include <boost/filesystem.hpp>

#include "backup_bed.h"
#include "backup_test_support.h"
#include "model/db/db_helper.h"
#include "model/device_connect_bed.h"
#include "peers/smbd_server.h"
#include "platform/linux_photo_library.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

using S = BackupManager::State;
using Bed = OnlineDeviceBed;

// Bytes that start and end as a JPEG does.
std::string jpegBytes(std::size_t size, unsigned seed) {
  std::string bytes = randomBytes(size, seed);
  bytes[0] = '\xFF';
  bytes[1] = '\xD8';
  bytes[size - 2] = '\xFF';
  bytes[size - 1] = '\xD9';
  return bytes;
}

void append(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

std::int64_t modifiedNanoseconds(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

class WholePhotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    m_smbd.reset(new SmbdServer(Bed::smbdOptions(SmbdShare{"photos", {}, false, {}})));
    m_folder = m_smbd->sharePath() + "/Backup";
    ASSERT_EQ(0, ::mkdir(m_folder.c_str(), 0777));
    m_smbd->start();
    m_pictures = m_temp.path() + "/Pictures";
    ASSERT_EQ(0, ::mkdir(m_pictures.c_str(), 0755));
  }

  void TearDown() override {
    Model::setBackupManagerFactory(nullptr);
    if (m_smbd) m_smbd->stop();
  }

  // Signs in and makes the manager over the Linux library of m_pictures
  // (settled after a second; no periodic listing within the test).
  void start(BackupManager::Settings settings = {}) {
    m_model = m_bed.signIn();
    ASSERT_EQ(ModelState::Online, m_model->state());
    LinuxPhotoLibrary::Settings library;
    library.folder = m_pictures;
    library.settleTime = std::chrono::seconds(1);
    library.rescanInterval = std::chrono::hours(24);
    library.unfinishedJpegTime = m_unfinishedJpegTime;
    auto photos = std::make_shared<LinuxPhotoLibrary>(library);
    Model::setBackupManagerFactory([photos, settings] { return BackupManager::create(photos, settings); });
    m_manager = BackupManager::of(*m_model);
    ASSERT_TRUE(eventually([&] { return m_manager->state() == S::BackupDisabled; }));
    m_recorder.reset(new BackupRecorder(*m_manager));
    m_manager->setBackupUrl(BackupBed::kBackupUrl, false);
  }

  // Waits until the backup has stored name and has nothing left.
  bool backedUp(const std::string& name) {
    return eventually(
        [&] {
          return m_manager->state() == S::BackupCompleted && m_manager->toUploadCount() == 0 &&
                 m_manager->waitingCount() == 0 && m_manager->isUploaded(name);
        },
        std::chrono::seconds(30));
  }

  int finishedOk(const std::string& name) {
    int n = 0;
    for (const std::string& event : m_recorder->events()) n += event == "finished " + name + " ok";
    return n;
  }

  PhotoRecord record(const std::string& name) {
    DbHelper db(nullptr);
    PhotoRecords records;
    db.getUploadedPhotos(records, true);
    const auto found = records.find(name);
    return found == records.end() ? PhotoRecord{} : found->second;
  }

  std::vector<std::string> namesOnTheDevice() {
    std::vector<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(m_folder))
      names.push_back(entry.path().filename().string());
    return names;
  }

  // Waits until the backup has recorded name with size bytes and has
  // nothing left.
  bool recordedWith(const std::string& name, std::uint64_t size) {
    return eventually(
        [&] {
          return m_manager->state() == S::BackupCompleted && m_manager->toUploadCount() == 0 &&
                 m_manager->waitingCount() == 0 && record(name).size == size;
        },
        std::chrono::seconds(30));
  }

  std::chrono::seconds m_unfinishedJpegTime{std::chrono::minutes(10)};
  TempDir m_temp{"halvio-whole"};
  std::string m_pictures;
  std::unique_ptr<SmbdServer> m_smbd;
  std::string m_folder;
  Bed m_bed;
  Model* m_model = nullptr;
  boost::shared_ptr<BackupManager> m_manager;
  std::unique_ptr<BackupRecorder> m_recorder;
};

// A JPEG of 24,087 bytes copied in two parts: 5,000 bytes, then a pause far
// longer than the settle time (its write time 9 s back), then the rest. The
// backup turned on in the pause sends nothing of it and says it is left; the
// rest comes, and the photo goes up whole by itself, once, recorded with the
// size and the write time sent.
TEST_F(WholePhotoTest, AJpegWhoseCopyPausedGoesUpWholeOnceTheRestHasCome) {
  const std::string photo = "SLOW_0001.JPG";
  const std::string path = m_pictures + "/" + photo;
  const std::string bytes = jpegBytes(24087, 1);
  writeFileModifiedAt(path, bytes.substr(0, 5000), std::time(nullptr) - 9);
  start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(m_recorder->settlesIn(S::BackupCompleted)) << m_manager->lastError().message;
  EXPECT_EQ(1u, m_manager->waitingCount()) << "the cut photo is left, not backed up";
  EXPECT_EQ(0u, m_manager->toUploadCount());
  EXPECT_TRUE(namesOnTheDevice().empty()) << "nothing of the cut photo on the device";
  EXPECT_TRUE(BackupBed::recordedUploads().empty());

  // The rest comes into the same file: the library sees it (no watch of the
  // folder reports a write into a file it holds) and the backup lists it
  // once it has settled.
  append(path, bytes.substr(5000));
  ASSERT_TRUE(backedUp(photo)) << "state " << m_manager->state() << " " << m_manager->lastError().message;
  EXPECT_EQ(bytes, readFile(m_folder + "/" + photo)) << "the photo on the device is whole";
  EXPECT_EQ(std::vector<std::string>{photo}, namesOnTheDevice());
  EXPECT_EQ(1, finishedOk(photo)) << "sent once";
  const PhotoRecord recorded = record(photo);
  EXPECT_EQ(bytes.size(), recorded.size);
  EXPECT_EQ(modifiedNanoseconds(path), recorded.modified);
}

// A photo written to after the listing that chose it (the moment the
// upload reaches the device, before it opens the photo): its temporary file
// goes, nothing of it is recorded, the backup is not in error, and the photo
// goes up as the next listing sees it once settled, with that size.
TEST_F(WholePhotoTest, APhotoWrittenToAfterItsListingGoesUpAsTheNextListingSeesIt) {
  const std::string photo = "IMG_0001.JPG";
  const std::string path = m_pictures + "/" + photo;
  const std::string first = jpegBytes(6000, 2);
  const std::string grown = first + jpegBytes(3000, 3);
  writeFileModifiedAt(path, first, std::time(nullptr) - 60);
  std::mutex mutex;
  bool written = false;
  BackupManager::Settings settings;
  settings.uploadPoint = [&](BackupManager::UploadPoint point) {
    if (point != BackupManager::UploadPoint::FolderAnswered) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (std::exchange(written, true)) return;
    writeFile(path, grown);
  };
  start(settings);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(backedUp(photo)) << "state " << m_manager->state() << " " << m_manager->lastError().message;
  EXPECT_EQ(grown, readFile(m_folder + "/" + photo));
  EXPECT_EQ(std::vector<std::string>{photo}, namesOnTheDevice()) << "no temporary file left";
  EXPECT_EQ(1, finishedOk(photo));
  for (int state : m_recorder->states()) EXPECT_NE(S::Error, state) << "a photo being written is no failure";
  EXPECT_EQ(grown.size(), record(photo).size);
  EXPECT_EQ(modifiedNanoseconds(path), record(photo).modified);
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
  return st.st_ino;
}

// A photo whose copy paused long enough to be sent cut (a video, which has
// no end to wait for; a JPEG whose end marker never came within the time a
// JPEG is waited for) is recorded with the size sent. The rest comes, a
// listing sees it: the photo is sent again over the backup's own copy, in
// one step, under its name; the record then holds the whole size and write
// time, and nothing else on the device is touched.
TEST_F(WholePhotoTest, APhotoSentCutIsSentAgainWholeOverItsOwnCopyOnce) {
  struct Case {
    const char* photo;
    std::string bytes;
  };
  m_unfinishedJpegTime = std::chrono::seconds(1);
  const std::vector<Case> cases = {{"CLIP_0001.MP4", randomBytes(40000, 7)}, {"SLOW_0002.JPG", jpegBytes(24087, 8)}};
  const std::string other = "IMG_0009.JPG";
  const std::string otherBytes = jpegBytes(3000, 9);
  writeFileModifiedAt(m_pictures + "/" + other, otherBytes, std::time(nullptr) - 60);
  for (const Case& c : cases) writeFileModifiedAt(m_pictures + "/" + c.photo, c.bytes.substr(0, 5000), std::time(nullptr) - 9);
  start();
  if (HasFatalFailure()) return;
  for (const Case& c : cases) ASSERT_TRUE(recordedWith(c.photo, 5000)) << c.photo << " sent cut first";
  ASSERT_TRUE(backedUp(other));
  const ino_t otherInode = inodeOf(m_folder + "/" + other);

  // The rest of each comes (9 s later in the copy's own time), and the
  // periodic listing (or the folder's watch) takes the photos again.
  for (const Case& c : cases) append(m_pictures + "/" + c.photo, c.bytes.substr(5000));
  for (const Case& c : cases) ASSERT_EQ(1, finishedOk(c.photo));
  m_recorder->clear();
  m_manager->rescan();
  for (const Case& c : cases) {
    ASSERT_TRUE(recordedWith(c.photo, c.bytes.size())) << c.photo << " state " << m_manager->state() << " "
                                                       << m_manager->lastError().message;
    EXPECT_EQ(c.bytes, readFile(m_folder + "/" + c.photo)) << c.photo << " whole under its name";
    EXPECT_EQ(modifiedNanoseconds(m_pictures + "/" + c.photo), record(c.photo).modified);
    EXPECT_EQ(1, finishedOk(c.photo)) << "cut, then once whole over the cut copy";
  }
  std::vector<std::string> names = namesOnTheDevice();
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"CLIP_0001.MP4", other, "SLOW_0002.JPG"}), names)
      << "no second copy, no temporary or visible name left";
  EXPECT_EQ(otherBytes, readFile(m_folder + "/" + other));
  EXPECT_EQ(otherInode, inodeOf(m_folder + "/" + other)) << "nothing else replaced";
  EXPECT_EQ((std::vector<std::string>{"CLIP_0001.MP4", other, "SLOW_0002.JPG"}), BackupBed::recordedUploads());
  EXPECT_EQ(0u, m_manager->leftoverCount());

  // Listed again: nothing more is sent.
  m_recorder->clear();
  m_manager->rescan();
  ASSERT_TRUE(m_recorder->settlesIn(S::BackupCompleted));
  for (const Case& c : cases) EXPECT_EQ(0, finishedOk(c.photo)) << c.photo;
}

// What the device holds under the photo's name is not the copy this backup
// sent (another size: changed on the device), or the photo was whole when
// it was sent and was edited since: it is left as it is, nothing is sent,
// the record stays, and the backup is complete.
TEST_F(WholePhotoTest, APhotoWhoseCopyIsNotTheOneSentOrThatWasWholeIsNotSentAgain) {
  m_unfinishedJpegTime = std::chrono::seconds(1);  // the edited JPEG no longer ends with its marker
  const std::string changedCopy = "CLIP_0002.MP4";
  const std::string changedBytes = randomBytes(30000, 10);
  const std::string edited = "IMG_0003.JPG";
  const std::string editedBytes = jpegBytes(6000, 11);
  writeFileModifiedAt(m_pictures + "/" + changedCopy, changedBytes.substr(0, 5000), std::time(nullptr) - 9);
  writeFileModifiedAt(m_pictures + "/" + edited, editedBytes, std::time(nullptr) - 60);
  start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(recordedWith(changedCopy, 5000));
  ASSERT_TRUE(recordedWith(edited, editedBytes.size()));
  const std::string onDevice = randomBytes(7000, 12);
  writeFile(m_folder + "/" + changedCopy, onDevice);
  append(m_pictures + "/" + changedCopy, changedBytes.substr(5000));
  // Edited after it was whole: a few bytes more at its end (an editor's
  // trailer), its start unchanged.
  append(m_pictures + "/" + edited, "edited");
  const std::int64_t editedRecord = record(edited).modified;
  ASSERT_EQ(1, finishedOk(changedCopy));
  ASSERT_EQ(1, finishedOk(edited));
  m_recorder->clear();
  m_manager->rescan();
  // Both are held back until they settle, then listed and looked at.
  ASSERT_TRUE(eventually(
      [&] {
        return m_manager->state() == S::BackupCompleted && m_manager->waitingCount() == 0 &&
               m_manager->toUploadCount() == 0 && finishedOk(changedCopy) == 1 && finishedOk(edited) == 1;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(onDevice, readFile(m_folder + "/" + changedCopy)) << "a copy the backup did not send is never replaced";
  EXPECT_EQ(editedBytes, readFile(m_folder + "/" + edited)) << "an edited photo is never sent again";
  std::vector<std::string> names = namesOnTheDevice();
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{changedCopy, edited}), names);
  // Each was looked at once (the device's copy read), nothing sent.
  EXPECT_EQ(1, finishedOk(changedCopy));
  EXPECT_EQ(1, finishedOk(edited));
  EXPECT_EQ(5000u, record(changedCopy).size);
  EXPECT_EQ(editedRecord, record(edited).modified);
  EXPECT_EQ(0u, m_manager->toUploadCount());

  // Listed again, the same version: not queued again.
  m_recorder->clear();
  m_manager->rescan();
  ASSERT_TRUE(m_recorder->settlesIn(S::BackupCompleted));
  EXPECT_EQ(0, finishedOk(changedCopy));
  for (const std::string& event : m_recorder->events()) EXPECT_NE("started " + changedCopy, event);
  EXPECT_EQ(0u, m_manager->toUploadCount());
}

}  // namespace
}  // namespace halvio::test
