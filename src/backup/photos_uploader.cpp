// The background photo uploader: a multipart POST of each photo it takes to the
// device's upload address, on a thread of its own.

#include "backup/photos_uploader.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>

#include "backup/asset_helper.h"
#include "backup/detail/announce.h"
#include "cloud/halvio_client.h"
#include "cloud/http_client.h"
#include "model/device.h"
#include "model/model.h"
#include "platform/log.h"
#include "platform/url.h"
#include "smb/smb_file.h"
#include "smb/smb_share.h"

using halvio::backup_detail::announce;

namespace {

// It reads errno, so it must come straight after the call that failed, before another call can
// change it.
[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// The private folder of the body files: a fresh 0700 folder below parent.
std::string makePrivateFolder(std::string parent) {
  // An empty parent falls back to TMPDIR, and a TMPDIR that is unset or empty falls back to /tmp.
  if (parent.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    parent = tmp && *tmp ? tmp : "/tmp";
  }
  std::string path = parent + "/halvio-upload-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so it needs a writable copy that ends in
  // a zero byte.
  std::vector<char> buffer(path.begin(), path.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) throwErrno("cannot make the upload folder below " + parent);
  return std::string(buffer.data());  // mkdtemp makes it 0700
}

// One body file: made 0600 with mkstemp, removed (and closed) by the
// destructor, whatever happened to it.
class BodyFile {
 public:
  explicit BodyFile(const std::string& folder) {
    std::string pattern = folder + "/upload-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = ::mkstemp(buffer.data());
    if (fd < 0) throwErrno("cannot make the upload body file");
    m_path = buffer.data();
    m_file = ::fdopen(fd, "w+b");
    if (!m_file) {
      // The destructor does not run when the constructor throws, so the descriptor and the file
      // are given up here. Both calls may change errno, so the cause is kept and put back for
      // throwErrno.
      const int code = errno;
      ::close(fd);
      ::unlink(m_path.c_str());
      errno = code;
      throwErrno("cannot open the upload body file");
    }
  }
  ~BodyFile() {
    std::fclose(m_file);
    ::unlink(m_path.c_str());
  }
  // A copy would close the same stream and unlink the same path a second time.
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  void write(const char* data, std::size_t size) {
    if (size != 0 && std::fwrite(data, 1, size, m_file) != size) throwErrno("cannot write the upload body file");
    // The running total becomes the body length postPhoto declares, so every byte of the body has
    // to pass through write.
    m_size += size;
  }
  void write(const std::string& text) { write(text.data(), text.size()); }
  // Flushes and rewinds for reading.
  std::FILE* finish() {
    // fwrite may only have filled the buffer, so a full disk can first show here. The rewind lets
    // the post read from the first byte.
    if (std::fflush(m_file) != 0) throwErrno("cannot write the upload body file");
    std::rewind(m_file);
    return m_file;
  }
  std::uint64_t size() const { return m_size; }

 private:
  std::string m_path;
  std::FILE* m_file = nullptr;
  std::uint64_t m_size = 0;
};

bool isHttps(const std::string& url) { return url.size() >= 8 && ::strncasecmp(url.c_str(), "https://", 8) == 0; }

// The upload address without its digest and time stamp, for the log.
std::string addressForLog(const std::string& url) {
  const std::size_t start = url.find("://");
  const std::size_t end = url.find('/', start == std::string::npos ? 0 : start + 3);
  return halvio::redact(url.substr(0, end));
}

std::int64_t secondsSince1970(const boost::posix_time::ptime& date) {
  // A special date (not a date, or infinity) has no seconds to count, so it is sent as 0.
  if (date.is_special()) return 0;
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  return (date - epoch).total_seconds();
}

}  // namespace

// The upload thread works on its own copy of these. The shared manager pointer keeps the
// BackupManager alive for as long as the thread runs.
struct PhotosUploader::Job {
  AssetPtr photo;
  DeviceInfo device;
  std::string backupUrl;
  boost::shared_ptr<BackupManager> manager;
};

// ---- Pure parts -------------------------------------------------------------------

std::string httpStatusMessage(int status) {
  struct Reason {
    int status;
    const char* text;
  };
  static const Reason reasons[] = {
      {400, "bad request"},          {401, "unauthorized"},          {403, "forbidden"},
      {404, "not found"},            {405, "method not allowed"},    {408, "request timed out"},
      {409, "conflict"},             {413, "request too large"},     {415, "unsupported media type"},
      {500, "internal server error"}, {501, "unimplemented"},        {502, "bad gateway"},
      {503, "service unavailable"},  {504, "gateway timed out"},     {507, "insufficient storage"},
  };
  const char* text = nullptr;
  for (const Reason& reason : reasons)
    if (reason.status == status) text = reason.text;
  // A status outside the table is named by its hundreds: 418 gives 4 and so "418: client error",
  // 599 gives "599: server error".
  if (!text) {
    const int kind = status / 100;
    text = kind == 1 ? "informational" : kind == 2 ? "success" : kind == 3 ? "redirected" : kind == 4 ? "client error"
                                                                                           : "server error";
  }
  return std::to_string(status) + ": " + text;
}

bool acceptsPhotoPosts(const DeviceInfo& info) {
  // An owner or a router model passes before the firmware is looked at. For the others 6.2 passes
  // and 6.1 does not.
  if (info.isOwner || isRouterModel(info)) return true;
  return info.firmware.major == 6 && info.firmware.minor >= 2;
}

std::string multipartHead(const std::string& devicePath, const std::string& fileName) {
  const std::string boundary = PhotosUploader::kBoundary;
  // The empty line after each part's headers starts its content. The head ends right after the one
  // of the file part, so the photo's bytes must follow directly, and multipartTail after them.
  return "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"path\"\r\n\r\n" + devicePath + "\r\n" +
         "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
         "\"\r\n" + "Content-Type: application/octet-stream\r\n\r\n";
}

std::string multipartTail(std::int64_t createdSeconds) {
  const std::string boundary = PhotosUploader::kBoundary;
  // The leading line break ends the photo's bytes and is not part of them. The time goes out in
  // milliseconds: 1700000000 seconds become "1700000000000". The two dashes after the last
  // boundary end the whole body.
  return "\r\n--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"fileinfo\"\r\n\r\n" +
         "lastmodified=\"" + std::to_string(createdSeconds * 1000) + "\"\r\n" + "--" + boundary + "--\r\n";
}

// ---- The uploader -----------------------------------------------------------------

PhotosUploader::PhotosUploader(Settings settings)
    : m_settings(std::move(settings)),
      m_folder(makePrivateFolder(m_settings.temporaryParent)),
      m_client(new HalvioClient(m_settings.cloud)) {}

PhotosUploader::~PhotosUploader() {
  // Set before the join, so that bodySent answers false from its next call on and new offers are
  // turned down.
  m_stopping = true;
  {
    // Held so that no offer replaces m_thread during the join. The client and the folder are used
    // by that thread, so both are given up only after it has ended.
    std::lock_guard<std::mutex> offers(m_offerMutex);
    if (m_thread.joinable()) m_thread.join();
  }
  try {
    m_client->logout();
  } catch (const std::exception&) {
  }
  boost::system::error_code ignored;
  boost::filesystem::remove_all(m_folder, ignored);
}

bool PhotosUploader::uploadAsset(BackupManager& manager, const std::string& backupUrl, AssetPtr photo,
                                 AssetUploadCallback completion) {
  HALVIO_LOG("virtual bool PhotosUploader::uploadAsset(BackupManager &, const std::string &, AssetPtr, "
             "AssetUploadCallback)");
  if (!photo || m_stopping) return false;
  // Held for the whole offer: offers run one after another, and only one at a time joins or
  // replaces m_thread. m_mutex is taken inside it for short moments, never the other way round.
  std::lock_guard<std::mutex> offers(m_offerMutex);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A set m_current means an upload is under way. The photo and the completion of this second
    // offer are not kept, though the answer is true.
    if (m_current) {
      HALVIO_LOG("Aplready uploading photo: " << halvio::quotedForLog(m_current->name()));
      return true;  // the running upload's completion queues the next run
    }
  }
  std::string scheme, user, password, host, port, path;
  Url::parse(backupUrl, scheme, user, password, host, port, path);
  const boost::shared_ptr<Model> model = Model::existing();
  const boost::shared_ptr<Device> device = model ? model->findDevice(host.c_str()) : nullptr;
  if (!device) return false;
  DeviceInfo info = device->info();
  std::string address;
  // Without a local address the device's record is refreshed once. info is a copy, so it has to be
  // read again after that.
  if (!info.getLocalAddress(address)) {
    try {
      model->updateDeviceInfo(*device);
    } catch (const std::exception& e) {
      HALVIO_LOG("Backup: cannot refresh the record of " << halvio::quotedForLog(host) << ": "
                                                         << halvio::quotedForLog(e.what()));
      return false;
    }
    info = device->info();
    if (!info.getLocalAddress(address)) return false;
  }
  if (address.empty() || !acceptsPhotoPosts(info)) return false;

  // The previous transfer has handed its photo back; its thread is ending.
  if (m_thread.joinable()) m_thread.join();
  // The join above also means that a late taskProgress or taskCompleted of the old thread cannot
  // touch the photo set below. It rules out offers from the upload thread itself, such as from
  // inside a completion, since a thread cannot join itself.
  Job job{photo, info, backupUrl, manager.shared_from_this()};
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_devicePath is the cached path of m_backupUrl alone. Another backup folder empties it, and
    // uploadPhoto asks for it again.
    if (backupUrl != m_backupUrl) {
      m_backupUrl = backupUrl;
      m_devicePath.clear();
    }
    m_completion = std::move(completion);
    m_manager = job.manager;
    m_current = photo;  // taken here, so that a second offer is answered "already uploading"
  }
  m_thread = std::thread([this, job] {
    // An exception that left the thread's function would end the program.
    try {
      uploadPhoto(job);
    } catch (const std::exception& e) {
      HALVIO_LOG("Backup: the upload thread failed: " << halvio::quotedForLog(e.what()));
    }
  });
  return true;
}

// Writes the whole multipart body to a file, signs in when needed and posts it. Both ways out go
// through taskCompleted, which frees m_current for the next offer.
void PhotosUploader::uploadPhoto(const Job& job) {
  announce("uploadStarted", job.manager->uploadStarted, *job.manager, job.photo);
  Error outcome;
  try {
    std::string devicePath;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      devicePath = m_devicePath;
    }
    if (devicePath.empty()) {
      const boost::shared_ptr<Model> model = Model::existing();
      if (!model) throw std::runtime_error("Not signed in");
      // Asked without m_mutex held, so that taskProgress and new offers do not wait for the
      // answer.
      devicePath = model->devicePath(job.backupUrl);
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_backupUrl == job.backupUrl) m_devicePath = devicePath;
    }
    if (!enoughFreeSpace(job)) {
      // Type 2 counts as a failure in taskCompleted: uploadFinished reports false and the client
      // signs out.
      taskCompleted(Error(2, 1, "No more photos"));
      return;
    }

    AssetHelper& helper = job.photo->helper();
    // Lives until the end of the try block, so the file outlasts the post and is gone before
    // taskCompleted runs.
    BodyFile body(m_folder);
    body.write(multipartHead(devicePath, job.photo->name()));
    {
      std::istream& in = helper.open();
      // Asked after open: LibraryAssetHelper then answers from the reader it has open, so the size
      // belongs to the very bytes read below.
      const std::uint64_t size = helper.size();
      std::uint64_t copied = 0;
      char piece[1024];
      while (copied < size) {
        // Never asks for more than is left: 2500 bytes are read as 1024, 1024 and 452.
        in.read(piece, static_cast<std::streamsize>(std::min<std::uint64_t>(sizeof piece, size - copied)));
        const std::streamsize got = in.gcount();
        if (got <= 0) break;  // nothing more to read: the offset would not move
        body.write(piece, static_cast<std::size_t>(got));
        copied += static_cast<std::uint64_t>(got);
      }
      helper.close();
      // A photo that ends early is given up here, before anything is posted, so the device never
      // gets it cut.
      if (copied < size) throw std::runtime_error("The photo " + job.photo->name() + " could not be read completely");
    }
    body.write(multipartTail(secondsSince1970(job.photo->date())));
    std::FILE* file = body.finish();

    // The sign-in is kept from one photo to the next; taskCompleted drops it after an error or
    // when no more photos follow.
    if (m_client->connectionState() != HalvioClient::Connected) {
      const std::pair<std::string, std::string> account =
          m_settings.accountCredentials ? m_settings.accountCredentials() : std::pair<std::string, std::string>();
      if (!m_client->login(account.first, account.second))
        throw std::runtime_error("Sign-in failed: " + m_client->lastLoginError());
    }
    const std::string url = m_client->uploadUrl(job.device);
    HALVIO_LOG("Upload photo to: " << halvio::quotedForLog(addressForLog(url)));
    outcome = postPhoto(url, file, body.size());
  } catch (const std::exception& e) {
    HALVIO_LOG("Exception " << halvio::quotedForLog(e.what()));
    // Type 1 stands for what failed before the post; postPhoto reports its own failures as type 4.
    outcome = Error(1, -1, e.what());
  }
  // The copy loop may have thrown with the photo still open. A second close does no harm to
  // LibraryAssetHelper.
  job.photo->helper().close();
  taskCompleted(outcome);
}

// Free space of the backup folder's share over SMB, on the device's LAN
// address. A failure of the check is logged and the upload goes on.
bool PhotosUploader::enoughFreeSpace(const Job& job) {
  try {
    std::string scheme, user, password, host, port, path;
    Url::parse(job.backupUrl, scheme, user, password, host, port, path);
    std::string address;
    job.device.getLocalAddress(address);
    const std::pair<std::string, std::string> account =
        m_settings.accountCredentials ? m_settings.accountCredentials() : std::pair<std::string, std::string>();
    const std::string url = Url::compose("smb", account.first, account.second, address, "", path);
    com_tobrant::SMBFile folder(url.c_str(), true);
    com_tobrant::SMBShare share(folder.connection(true));
    const com_tobrant::SMBShareSizeInfo info = share.getSizeInfo();
    // In long double: the product of what the server reports may pass 2^64.
    const long double freeBytes = static_cast<long double>(info.freeAllocationUnits) *
                                  info.sectorsPerAllocationUnit * info.bytesPerSector;
    // An exact fit is enough: 1000 free units of 8 sectors of 512 bytes hold a photo of 4096000
    // bytes.
    return freeBytes >= static_cast<long double>(job.photo->helper().size());
  } catch (const std::exception& e) {
    HALVIO_LOG("Error requesting free space: " << halvio::quotedForLog(e.what()));
    return true;
  }
}

Error PhotosUploader::postPhoto(const std::string& url, std::FILE* body, std::uint64_t size) {
  http::options options;
  options.timeout = m_settings.timeout;
  options.caFile = m_settings.caFile;
  http::client client(0, options);
  client.headers["Content-Type"] = std::string("multipart/form-data; boundary=") + kBoundary;
  // The account's credentials never travel in clear: the device's own
  // address is plain http and is authorised by its digest.
  if (isHttps(url)) client.headers["Authorization"] = m_client->authorization();
  client.bodyFile = body;
  client.bodyFileLength = size;
  // Called with the bytes sent so far. An empty total counts as done, which avoids dividing by
  // zero.
  client.bodySent = [this](std::uint64_t sent, std::uint64_t total) {
    if (m_stopping) return false;
    taskProgress(total == 0 ? 1.0f : static_cast<float>(sent) / static_cast<float>(total));
    return true;
  };
  int status = 0;
  try {
    client.request(url);
    status = client.response.readStatusCode();
  } catch (const std::exception& e) {
    // The status is still 0 when the request failed before one could be read.
    return Error(4, status, e.what());
  }
  // Only 200 is a success: a 201 comes back as an error with the text "201: success".
  if (status != 200) return Error(4, status, httpStatusMessage(status));
  return Error();
}

void PhotosUploader::taskProgress(float fraction) {
  AssetPtr photo;
  boost::shared_ptr<BackupManager> manager;
  {
    // The pointers are copied under the lock and announced after it, so a listener may call back
    // into the uploader without a deadlock.
    std::lock_guard<std::mutex> lock(m_mutex);
    photo = m_current;
    manager = m_manager;
  }
  if (photo && manager) announce("uploadProgress", manager->uploadProgress, *manager, photo, fraction);
}

void PhotosUploader::taskCompleted(const Error& error) {
  AssetPtr photo;
  AssetUploadCallback completion;
  boost::shared_ptr<BackupManager> manager;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first call for an upload takes the photo. When sessionInvalid has ended it already, the
    // thread's own call finds nothing and stops here, so the completion runs only once.
    if (!m_current) {
      HALVIO_LOG("Notification from previous session?");
      return;
    }
    photo = std::move(m_current);
    m_current.reset();
    completion = std::move(m_completion);
    m_completion.clear();
    manager = std::move(m_manager);
    m_manager.reset();
  }
  HALVIO_LOG("Finish backup " << halvio::quotedForLog(photo->name()));
  if (error.type != 0) m_client->logout();  // the next photo signs in again
  if (manager) announce("uploadFinished", manager->uploadFinished, *manager, photo, error.type == 0);
  bool more = false;
  if (completion) {
    try {
      // The completion says whether another photo follows. If it throws, more stays false and the
      // run is wound up.
      more = completion(photo, &error);
    } catch (const std::exception& e) {
      HALVIO_LOG("Backup: the completion of " << halvio::quotedForLog(photo->name())
                                              << " failed: " << halvio::quotedForLog(e.what()));
    }
  }
  std::function<void()> handler;
  if (more) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // With more photos to come the handler runs only if backgroundEventsFinished came before it
    // was set. The flag is used up with it.
    if (m_backgroundEventsFinished && m_backgroundHandler) {
      m_backgroundEventsFinished = false;
      handler = std::move(m_backgroundHandler);
      m_backgroundHandler = nullptr;
    }
  } else {
    // Nothing follows, so the handler runs now, whether or not the background events have been
    // reported as finished.
    handler = takeBackgroundHandler();
    m_client->logout();
  }
  if (handler) handler();
}

void PhotosUploader::sessionInvalid(const std::string& reason) { taskCompleted(Error(1, -1, reason)); }

void PhotosUploader::backgroundEventsFinished() {
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_backgroundEventsFinished = true;
    // With no handler yet, the flag stays set for taskCompleted to find.
    if (m_backgroundHandler) {
      m_backgroundEventsFinished = false;
      handler = std::move(m_backgroundHandler);
      m_backgroundHandler = nullptr;
    }
  }
  if (handler) handler();
}

void PhotosUploader::setBackgroundCompletionHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_backgroundHandler = std::move(handler);
}

std::function<void()> PhotosUploader::takeBackgroundHandler() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Moved out under the lock, so a handler is run at most once, and by the caller after the lock
  // is released.
  std::function<void()> handler = std::move(m_backgroundHandler);
  m_backgroundHandler = nullptr;
  return handler;
}
