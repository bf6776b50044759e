// The background photo uploader against the device's HTTP double on
// 127.0.0.2 (its direct upload address, digest checked against the tokens of
// the account service double) for a signed-in Model: the multipart body byte
// for byte, the headers, the photos it declines, the completion called once
// on success and on failure, and the body file gone afterwards.
// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <fstream>
#include <random>

#include <boost/filesystem.hpp>

#include "backup/assets_loader.h"
#include "backup/photos_uploader.h"
#include "backup_bed.h"
#include "backup_test_support.h"
#include "doubles/device_http/device_http_double.h"
#include "model/device_connect_bed.h"
#include "peers/smbd_server.h"
#include "platform/linux_photo_library.h"
#include "support/netns.h"

namespace halvio::test {
namespace {

using Bed = OnlineDeviceBed;

// Posts photos through PhotosUploader and compares what the HTTP double received with what the
// test's callback and the manager's recorder saw. A fixture test first fills m_library and adjusts
// m_upload, then calls start(), which builds the double, signs in and creates the manager,
// recorder and uploader in that order. loadLibrary() turns the library into assets, uploadAsset()
// takes one of them, and Completions collects the outcome for the test to wait on. The last two
// tests check plain rule functions and need no fixture. This constant is the share's path on the
// device, which the posted form has to carry in place of the share name.
constexpr const char* kSharePath = "/mnt/HD/HD_a2/photos";

// The form the device expects, written out from the wire format.
std::string expectedBody(const std::string& path, const std::string& name, const std::string& bytes,
                         const std::string& milliseconds) {
  // Three parts in fixed order: path, file, fileinfo. The CR LF before each following boundary
  // belongs to the delimiter, not to the photo's bytes, and the closing boundary carries two extra
  // dashes.
  return "--BackupBoundary123321\r\n"
         "Content-Disposition: form-data; name=\"path\"\r\n"
         "\r\n" +
         path +
         "\r\n"
         "--BackupBoundary123321\r\n"
         "Content-Disposition: form-data; name=\"file\"; filename=\"" +
         name +
         "\"\r\n"
         "Content-Type: application/octet-stream\r\n"
         "\r\n" +
         bytes +
         "\r\n"
         "--BackupBoundary123321\r\n"
         "Content-Disposition: form-data; name=\"fileinfo\"\r\n"
         "\r\n"
         "lastmodified=\"" +
         milliseconds +
         "\"\r\n"
         "--BackupBoundary123321--\r\n";
}

// Gives bare names in no particular order. A missing folder throws, so an empty result means the
// folder exists and holds nothing.
std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : boost::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// What the manager's completion was called with.
struct Completions {
  std::mutex mutex;
  std::condition_variable cond;
  // One entry per call in order of arrival, so a duplicate completion shows up as an extra entry.
  std::vector<std::pair<std::string, Error>> calls;

  // The returned function keeps a plain pointer to this object, which must therefore outlive the
  // upload. The value of more is simply what the uploader gets back from the call.
  AssetUploadCallback callback(bool more = false) {
    return [this, more](AssetPtr photo, const Error* error) {
      std::lock_guard<std::mutex> lock(mutex);
      // A null photo is kept as an empty name and a null error as a default Error, whose type the
      // tests read as 0 for success.
      calls.emplace_back(photo ? photo->name() : "", error ? *error : Error());
      cond.notify_all();
      return more;
    };
  }
  bool waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    // Satisfied by count calls in total, including earlier ones. Fifteen seconds leaves room for
    // the uploader's own five-second timeout to be reported as a failure.
    return cond.wait_for(lock, std::chrono::seconds(15), [&] { return calls.size() >= count; });
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  }
};

// Holds everything one upload needs. Changes to m_upload belong before start(), since the double
// is built from it there.
class PhotosUploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVIO_REQUIRE_PRIVATE_NETWORK();
    m_upload.address = Bed::kDeviceAddress;
    m_upload.port10000 = DeviceHttpDouble::Port10000::Refused;  // the bed's own double serves it
    m_upload.shares = {DeviceShare{"photos", kSharePath}};
    // The double checks digests against the account double's tokens, so both have to share one
    // registry.
    m_upload.tokens = m_bed.cloud().tokenRegistry();
  }

  void TearDown() override {
    // Must come first: m_completions is declared after m_uploader and would otherwise be destroyed
    // before it, while a transfer could still call back into it.
    m_uploader.reset();  // waits for its transfer
    // The factory is static and would carry over into the next test. m_model is null when the test
    // ended before signing in, and then no factory was set.
    if (m_model) Model::setBackupManagerFactory(nullptr);
  }

  // Starts the device's upload address, signs in, makes the manager (no
  // backup folder: it stays idle) and the uploader; record changes the
  // device's cloud record.
  void start(const std::function<void(DeviceInfo&)>& record = {}) {
    m_device.reset(new DeviceHttpDouble(m_upload));
    m_model = m_bed.signIn();
    ASSERT_EQ(ModelState::Online, m_model->state());
    boost::shared_ptr<Device> device = m_model->findDevice(Bed::kDeviceId);
    ASSERT_TRUE(device);
    DeviceInfo info = device->info();
    info.lanAddress = Bed::kDeviceAddress;
    info.isOwner = true;
    // Runs after the defaults, so it can overrule the address and the ownership.
    if (record) record(info);
    device->setInfo(info);
    std::shared_ptr<PhotoLibrary> library = m_library;
    // A test that clears m_library gets a manager over an empty library, so the manager never sees
    // that test's photos.
    if (!library) library = std::make_shared<FakePhotoLibrary>();
    // Has to be in place before BackupManager::of asks for the model's manager. The lambda holds
    // its own reference to the library.
    Model::setBackupManagerFactory([library] { return BackupManager::create(library); });
    m_manager = BackupManager::of(*m_model);
    // Waiting here keeps the manager's start-up states out of the recorder attached next.
    ASSERT_TRUE(eventually([&] { return m_manager->state() == BackupManager::State::BackupDisabled; }));
    m_recorder.reset(new BackupRecorder(*m_manager));

    PhotosUploader::Settings settings;
    settings.cloud = Model::cloudSettings();
    // The uploader signs in with these credentials, whatever user and password a backup URL
    // contains.
    settings.accountCredentials = [] { return std::make_pair(std::string("alice"), std::string(Bed::kPassword)); };
    settings.temporaryParent = m_temp.path();
    settings.timeout = std::chrono::milliseconds(5000);
    m_uploader.reset(new PhotosUploader(settings));
  }

  // The library's photos as the loader hands them on (with their readers).
  AssetsMap loadLibrary(std::shared_ptr<PhotoLibrary> library = nullptr) {
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    AssetsMap photos;
    AssetsLoader loader(
        [&](AssetsMap& map) {
          std::lock_guard<std::mutex> lock(mutex);
          photos = map;
          done = true;
          cond.notify_all();
        },
        library ? library : m_library, [](const std::string&) {});
    loader.update();
    std::unique_lock<std::mutex> lock(mutex);
    // The failure callback does nothing, so a failed scan shows only as this wait running out,
    // with photos still empty.
    cond.wait_for(lock, std::chrono::seconds(15), [&] { return done; });
    // Released before stop(), so that a callback still running can take the mutex and finish.
    lock.unlock();
    loader.stop();
    return photos;
  }

  Bed m_bed;
  TempDir m_temp{"h26uploader"};
  DeviceHttpDouble::Options m_upload;
  std::unique_ptr<DeviceHttpDouble> m_device;
  std::shared_ptr<FakePhotoLibrary> m_library = std::make_shared<FakePhotoLibrary>();
  // Not owned here; null until start() has signed in.
  Model* m_model = nullptr;
  boost::shared_ptr<BackupManager> m_manager;
  std::unique_ptr<BackupRecorder> m_recorder;
  std::unique_ptr<PhotosUploader> m_uploader;
  Completions m_completions;
};

TEST_F(PhotosUploaderTest, PostsTheMultipartFormByteForByteWithoutSendingTheAccountInClear) {
  // CR LF and "--" inside the photo change nothing.
  const std::string bytes = randomBytes(2500, 1) + "\r\n--\r\n\r\n" + randomBytes(100, 2);
  // The time is in seconds; the form carries milliseconds, so 1600000100 becomes "1600000100000"
  // below.
  m_library->add("IMG_0001.JPG", 1600000100, bytes);
  start();
  AssetsMap photos = loadLibrary();
  ASSERT_EQ(1u, photos.size());
  // The body file exists, private, while it is sent.
  std::string bodyFiles;
  // Declared after bodyFiles and so disconnected before that string goes away.
  boost::signals2::scoped_connection watch =
      m_manager->uploadProgress.connect([&](BackupManager&, AssetPtr, float) {
        // Only the first progress call that finds a file records anything; later ones would repeat
        // it.
        if (!bodyFiles.empty()) return;
        for (const std::string& name : entriesOf(m_uploader->temporaryFolder())) {
          struct stat st;
          ::stat((m_uploader->temporaryFolder() + "/" + name).c_str(), &st);
          // The first seven characters are the fixed prefix "upload-"; the rest of the name
          // varies. The mode is printed in decimal, so octal 0600 appears as 384. A second file
          // would add another entry and fail the comparison.
          bodyFiles += name.substr(0, 7) + " " + std::to_string(st.st_mode & 0777) + ";";
        }
      });

  ASSERT_TRUE(m_uploader->uploadAsset(*m_manager, BackupBed::kBackupUrl, photos.begin()->second, m_completions.callback()));
  ASSERT_TRUE(m_completions.waitFor(1));
  EXPECT_EQ(0, m_completions.calls[0].second.type) << m_completions.calls[0].second.message;

  const std::vector<DeviceUpload> uploads = m_device->uploads();
  ASSERT_EQ(1u, uploads.size());
  const HttpRequestRecord& request = uploads[0].request;
  EXPECT_EQ("POST", request.method);
  // Zero means the target starts with this text; what follows is not compared.
  EXPECT_EQ(0u, request.target.find("/lfsuploadln.cgi/")) << request.target;
  EXPECT_TRUE(uploads[0].digestAccepted);
  EXPECT_EQ("multipart/form-data; boundary=BackupBoundary123321", request.header("Content-Type"));
  // The path is the share's place on the device's disk plus the folder from the backup URL, here
  // "/mnt/HD/HD_a2/photos/Backup".
  const std::string expected = expectedBody(std::string(kSharePath) + "/Backup", "IMG_0001.JPG", bytes, "1600000100000");
  EXPECT_EQ(std::to_string(expected.size()), request.header("Content-Length"));
  // Compared as a bool so that a failure prints 300 bytes instead of the whole binary body.
  EXPECT_TRUE(request.body == expected) << request.body.substr(0, 300);
  ASSERT_TRUE(uploads[0].formRead);
  ASSERT_EQ(3u, uploads[0].parts.size());
  EXPECT_EQ("IMG_0001.JPG", uploads[0].parts[1].fileName);
  EXPECT_TRUE(uploads[0].parts[1].data == bytes);
  // Plain http to the device: its digest authorises the post; the account's
  // Basic credentials are not sent in clear.
  EXPECT_FALSE(request.hasHeader("Authorization"));

  EXPECT_EQ("upload- 384;", bodyFiles);  // 0600
  struct stat folder;
  ASSERT_EQ(0, ::stat(m_uploader->temporaryFolder().c_str(), &folder));
  EXPECT_EQ(0700u, folder.st_mode & 0777);
  // Nothing waits between the completion and this check, so the body file has to be removed before
  // the callback runs.
  EXPECT_TRUE(entriesOf(m_uploader->temporaryFolder()).empty());
  const std::vector<float> progress = m_recorder->progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(1.0f, progress.back());
  EXPECT_EQ((std::vector<std::string>{"started IMG_0001.JPG", "finished IMG_0001.JPG ok"}), m_recorder->events());
}

TEST_F(PhotosUploaderTest, ShareCredentialsInTheBackupUrlAreNeverUsedForTheAccount) {
  m_library->add("IMG_0001.JPG", 1600000100, "photo");
  start();
  AssetsMap photos = loadLibrary();
  // The account service knows only alice's password: a sign-in with the
  // share's user and password would fail the photo.
  const std::string url = std::string("smb://") + Bed::kSmbUser + ":share-only@dev-a/photos/Backup";
  ASSERT_TRUE(m_uploader->uploadAsset(*m_manager, url, photos.begin()->second, m_completions.callback()));
  ASSERT_TRUE(m_completions.waitFor(1));
  EXPECT_EQ(0, m_completions.calls[0].second.type) << m_completions.calls[0].second.message;
  ASSERT_EQ(1u, m_device->uploads().size());
  // Searches the raw request, headers included, for the password from the URL.
  EXPECT_EQ(std::string::npos, m_device->uploads()[0].request.raw.find("share-only"));
}

TEST_F(PhotosUploaderTest, TheCompletionIsCalledOnceOnSuccessAndOnFailureAndNoBodyFileStays) {
  m_library->add("IMG_0001.JPG", 1600000100, randomBytes(70000, 3));
  m_library->add("IMG_0002.JPG", 1600000200, randomBytes(1000, 4));
  m_upload.uploadStatus = 507;
  start();
  AssetsMap photos = loadLibrary();
  // The lookups by name below would insert an empty entry for a missing photo, so the size is
  // settled first.
  ASSERT_EQ(2u, photos.size());
  // The callback returns true here, and even so a failed photo must be reported only once.
  ASSERT_TRUE(m_uploader->uploadAsset(*m_manager, BackupBed::kBackupUrl, photos["IMG_0001.JPG"], m_completions.callback(true)));
  ASSERT_TRUE(m_completions.waitFor(1));
  // waitFor returns at the first call; the pause gives a wrong second one time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(1u, m_completions.count());
  const Error failure = m_completions.calls[0].second;
  EXPECT_EQ(4, failure.type);
  // The HTTP status is passed on in code and again at the start of the message.
  EXPECT_EQ(507, failure.code);
  EXPECT_EQ("507: insufficient storage", failure.message);
  EXPECT_TRUE(entriesOf(m_uploader->temporaryFolder()).empty());

  // The next photo signs the uploader's client in again and goes through.
  m_device.reset();
  m_upload.uploadStatus = 200;
  // Uses the same address as before, which is why the old double is destroyed first.
  m_device.reset(new DeviceHttpDouble(m_upload));
  ASSERT_TRUE(m_uploader->uploadAsset(*m_manager, BackupBed::kBackupUrl, photos["IMG_0002.JPG"], m_completions.callback()));
  ASSERT_TRUE(m_completions.waitFor(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(2u, m_completions.count());
  EXPECT_EQ("IMG_0002.JPG", m_completions.calls[1].first);
  EXPECT_EQ(0, m_completions.calls[1].second.type) << m_completions.calls[1].second.message;
  // The new double counts only its own posts, so the refused photo is not included.
  EXPECT_EQ(1u, m_device->uploads().size());
  EXPECT_TRUE(entriesOf(m_uploader->temporaryFolder()).empty());
  EXPECT_EQ((std::vector<std::string>{"started IMG_0001.JPG", "finished IMG_0001.JPG failed", "started IMG_0002.JPG",
                                      "finished IMG_0002.JPG ok"}),
            m_recorder->events());
}

TEST_F(PhotosUploaderTest, ASecondPhotoOfferedDuringAnUploadIsTakenAndLeftAlone) {
  m_library->add("IMG_0001.JPG", 1600000100, "first");
  m_library->add("IMG_0002.JPG", 1600000200, "second");
  // Keeps the first post in flight while the second photo is offered.
  m_upload.uploadDelay = std::chrono::milliseconds(500);
  start();
  AssetsMap photos = loadLibrary();
  ASSERT_TRUE(m_uploader->uploadAsset(*m_manager, BackupBed::kBackupUrl, photos["IMG_0001.JPG"], m_completions.callback()));
  // True here means only that the offer was accepted: the photo gets neither a post nor a
  // completion call, as the counts below show.
  EXPECT_TRUE(m_uploader->uploadAsset(*m_manager, BackupBed::kBackupUrl, photos["IMG_0002.JPG"], m_completions.callback()));
  ASSERT_TRUE(m_completions.waitFor(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(1u, m_completions.count());
  EXPECT_EQ("IMG_0001.JPG", m_completions.calls[0].first);
  ASSERT_EQ(1u, m_device->uploads().size());
  EXPECT_NE(std::string::npos, m_device->uploads()[0].request.body.find("first"));
}

TEST_F(PhotosUploaderTest, DevicesAwayFromHomeOrOfTheWrongKindAreDeclined) {
  struct Row {
    const char* what;
    std::function<void(DeviceInfo&)> record;
  };
  const std::vector<Row> rows = {
      {"away from home", [](DeviceInfo& info) { info.lanAddress = ""; }},
      {"firmware 6.1, not owned", [](DeviceInfo& info) { info.isOwner = false; info.firmware = {6, 1, 9}; }},
      {"firmware 7.0, not owned", [](DeviceInfo& info) { info.isOwner = false; info.firmware = {7, 0, 0}; }},
  };
  m_library->add("IMG_0001.JPG", 1600000100, "photo");
  start();
  AssetsMap photos = loadLibrary();
  boost::shared_ptr<Device> device = m_model->findDevice(Bed::kDeviceId);
  // Each row starts from this copy, so the changes of one row do not carry over into the next. The
  // device is owned here, which the two firmware rows have to undo.
  const DeviceInfo original = device->info();
  for (const Row& row : rows) {
    DeviceInfo info = original;
    row.record(info);
    device->setInfo(info);
    // Declining is the return value alone: no completion, no post and no started or finished
    // event, as checked after the loop.
    EXPECT_FALSE(m_uploader->uploadAsset(*m_manager, BackupBed::kBackupUrl, photos.begin()->second, m_completions.callback()))
        << row.what;
  }
  EXPECT_FALSE(m_uploader->uploadAsset(*m_manager, "smb://no-such-device/photos/Backup", photos.begin()->second,
                                       m_completions.callback()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(0u, m_completions.count());
  EXPECT_TRUE(m_device->uploads().empty());
  EXPECT_TRUE(m_recorder->events().empty());
}

TEST_F(PhotosUploaderTest, InstalledInTheManagerItTakesEveryPhotoInsteadOfSmb) {
  // The device's smbd, for the manager's connect; no photo may arrive there.
  SmbdOptions smbd;
  smbd.address = Bed::kDeviceAddress;
  smbd.user = Bed::kSmbUser;
  smbd.password = Bed::kPassword;
  smbd.share = SmbdShare{"photos", {}, false, {}};
  SmbdServer server(smbd);
  const std::string folder = server.sharePath() + "/Backup";
  // The backup folder is created before the server starts, so it is there when the manager
  // connects.
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0777));
  server.start();
  std::vector<std::string> bytes;
  for (unsigned i = 1; i <= 3; ++i) {
    // Size and seed differ for each photo (40001, 40002 and 40003 bytes), so swapped contents
    // would be noticed.
    bytes.push_back(randomBytes(40000 + i, i));
    m_library->add("IMG_000" + std::to_string(i) + ".JPG", 1600000000 + i, bytes.back());
  }
  start();
  // Installed before the backup URL is set, because the URL sets the copying going and the first
  // photo must already find the uploader.
  m_manager->setUploader(m_uploader.get());
  m_manager->setBackupUrl(BackupBed::kBackupUrl, false);
  ASSERT_TRUE(m_recorder->settlesIn(BackupManager::State::BackupCompleted))
      << ::testing::PrintToString(m_recorder->states()) << m_manager->lastError().message;
  // The manager has only a plain pointer, and TearDown destroys the uploader while the manager
  // still exists.
  m_manager->setUploader(nullptr);

  const std::vector<DeviceUpload> uploads = m_device->uploads();
  ASSERT_EQ(3u, uploads.size());
  for (unsigned i = 0; i < 3; ++i) {
    ASSERT_TRUE(uploads[i].formRead);
    ASSERT_EQ(3u, uploads[i].parts.size());
    // Uploads are expected in the order of the names; index 0 belongs to IMG_0001.JPG.
    EXPECT_EQ("IMG_000" + std::to_string(i + 1) + ".JPG", uploads[i].parts[1].fileName);
    EXPECT_TRUE(uploads[i].parts[1].data == bytes[i]);
  }
  EXPECT_TRUE(entriesOf(folder).empty()) << "nothing went over SMB";
  // The manager records photos sent by the uploader just as finished ones, although it copied none
  // itself.
  EXPECT_EQ((std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG"}), BackupBed::recordedUploads());
  EXPECT_TRUE(entriesOf(m_uploader->temporaryFolder()).empty());
}

TEST_F(PhotosUploaderTest, APhotoThatCannotBeReadEndsTheCopyAndFailsWithoutAPost) {
  TempDir pictures("h26pictures");
  const std::string path = pictures.path() + "/DSC_0001.JPG";
  // The temporary stream closes at the end of this statement, so no later write can disturb the
  // time set next.
  std::ofstream(path, std::ios::binary) << randomBytes(5000, 9);
  timeval old[2] = {{1600000000, 0}, {1600000000, 0}};  // settled: the library lists it
  ::utimes(path.c_str(), old);
  LinuxPhotoLibrary::Settings settings;
  settings.folder = pictures.path();
  // Makes start() give the manager an empty library; the real folder goes to loadLibrary() alone.
  m_library.reset();
  start();
  std::shared_ptr<PhotoLibrary> library = std::make_shared<LinuxPhotoLibrary>(settings);
  AssetsMap photos = loadLibrary(library);
  ASSERT_EQ(1u, photos.size());
  ASSERT_EQ(0, ::unlink(path.c_str()));  // gone after the scan: every read gives nothing
  // Still true: the photo is accepted before it is read, and the read failure arrives through the
  // completion.
  ASSERT_TRUE(m_uploader->uploadAsset(*m_manager, BackupBed::kBackupUrl, photos.begin()->second, m_completions.callback()));
  ASSERT_TRUE(m_completions.waitFor(1));
  const Error error = m_completions.calls[0].second;
  EXPECT_EQ(1, error.type);
  EXPECT_EQ("The photo DSC_0001.JPG could not be read completely", error.message);
  // The photo has to be copied completely before the post begins, so the device sees no partial
  // upload.
  EXPECT_TRUE(m_device->uploads().empty());
  EXPECT_TRUE(entriesOf(m_uploader->temporaryFolder()).empty());
}

TEST(PhotosUploaderRules, WhichDevicesTakePhotoPosts) {
  struct Row {
    bool owner;
    const char* model;
    DeviceInfo::Firmware firmware;
    bool accepted;
  };
  // An owner's device is accepted at every version listed. Without ownership, the first model
  // passes from 6.2 up to but not including 7.0, while the other model passes even at 2.0.
  const Row rows[] = {
      {false, "NX200", {6, 1, 0}, false},  {false, "NX200", {6, 2, 0}, true},  {false, "NX200", {6, 9, 0}, true},
      {false, "NX200", {6, 10, 0}, true},  // 6.10 is after 6.2 (numbers, not text)
      {false, "NX200", {7, 0, 0}, false},  {false, "NX200", {5, 9, 0}, false}, {true, "NX200", {7, 0, 0}, true},
      {true, "NX200", {1, 0, 0}, true},    {false, "Router", {2, 0, 0}, true},
  };
  // Only these three fields are set. The home address is tested separately, through uploadAsset.
  for (const Row& row : rows) {
    DeviceInfo info;
    info.isOwner = row.owner;
    info.model = row.model;
    info.firmware = row.firmware;
    EXPECT_EQ(row.accepted, acceptsPhotoPosts(info))
        << row.owner << " " << row.model << " " << row.firmware.major << "." << row.firmware.minor;
  }
}

TEST(PhotosUploaderRules, StatusMessagesAsTheTransferServiceWordsThem) {
  EXPECT_EQ("507: insufficient storage", httpStatusMessage(507));
  EXPECT_EQ("403: forbidden", httpStatusMessage(403));
  // A status without wording of its own falls back to its class: 418 reads as a client error, 599
  // as a server error.
  EXPECT_EQ("418: client error", httpStatusMessage(418));
  EXPECT_EQ("599: server error", httpStatusMessage(599));
}

}  // namespace
}  // namespace halvio::test
