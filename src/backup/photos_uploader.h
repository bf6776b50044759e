#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "backup/backup_manager.h"
#include "cloud/cloud_settings.h"
#include "cloud/device_info.h"

class HalvioClient;

// The implementation of the backup manager's uploader hook: posts each photo
// it takes as a multipart form to the device's upload address over HTTP,
// instead of writing it over SMB. It takes a photo only when the backup device
// is on the local network and is of a kind that accepts such posts (owned by
// the user, a router, or firmware 6.2 to 6.x); otherwise it declines and the
// manager uses SMB. Nothing in this program installs one.
//
// The body is built in a private temporary file (made with mkstemp, 0600, in a
// 0700 folder of its own) and removed on every path. The transfer runs on a
// thread of the uploader's own, so it goes on while the rest of the program
// works; that thread reports through the session entry points below, as the
// platform's transfer service would. The Authorization header (the account's
// credentials) is sent only over https: the device's own address is plain
// http and is authorised by its digest alone.
//
// Threads: uploadAsset runs on the manager's task worker; the entry points
// may be called from any thread. One lock guards the current photo, the
// completion and the background flags; it is never held while a signal is
// emitted, the completion runs or the network is used; uploadAsset calls are
// serialised by a lock of their own. The destructor stops a running transfer
// at its next piece and waits for the thread; take the uploader out of the
// manager (setUploader(nullptr)) before destroying it.
class PhotosUploader : public BackupManager::Uploader {
 public:
  struct Settings {
    // Where the uploader's own cloud client reaches the account service.
    CloudSettings cloud;
    // The signed-in account's user name and password (the application's).
    std::function<std::pair<std::string, std::string>()> accountCredentials;
    // Parent of the uploader's private folder; empty: $TMPDIR, else /tmp.
    std::string temporaryParent;
    // The POST's time limit and CA bundle.
    std::chrono::milliseconds timeout{60000};
    std::string caFile;
  };

  static constexpr const char* kBoundary = "BackupBoundary123321";

  explicit PhotosUploader(Settings settings);
  ~PhotosUploader();
  PhotosUploader(const PhotosUploader&) = delete;
  PhotosUploader& operator=(const PhotosUploader&) = delete;

  bool uploadAsset(BackupManager& manager, const std::string& backupUrl, AssetPtr photo,
                   AssetUploadCallback completion) override;

  // Session entry points: the fraction of the body sent; the end of the
  // current transfer (type 0: success); the session failing as a whole; the
  // end of the session's background events.
  void taskProgress(float fraction);
  void taskCompleted(const Error& error);
  void sessionInvalid(const std::string& reason);
  void backgroundEventsFinished();

  // The handler the system hands over when it relaunches the application for
  // the session's events (the application delegate's); called once, on a
  // thread of the uploader's, when those events are done.
  void setBackgroundCompletionHandler(std::function<void()> handler);

  // The private folder of the body files.
  const std::string& temporaryFolder() const { return m_folder; }

 private:
  struct Job;
  void uploadPhoto(const Job& job);
  Error postPhoto(const std::string& url, std::FILE* body, std::uint64_t size);
  bool enoughFreeSpace(const Job& job);
  std::function<void()> takeBackgroundHandler();

  const Settings m_settings;
  std::string m_folder;
  std::unique_ptr<HalvioClient> m_client;

  std::mutex m_mutex;                      // guards the fields below
  AssetPtr m_current;                      // the photo being uploaded; empty when idle
  AssetUploadCallback m_completion;
  boost::shared_ptr<BackupManager> m_manager;
  std::string m_backupUrl;
  std::string m_devicePath;                // dropped when the backup URL changes
  bool m_backgroundEventsFinished = false;
  std::function<void()> m_backgroundHandler;

  std::atomic<bool> m_stopping{false};
  std::mutex m_offerMutex;  // serialises uploadAsset; guards m_thread with the destructor's join
  std::thread m_thread;     // the transfer thread; joined by the next uploadAsset and the destructor
};

// "status: reason" for an HTTP status, as the transfer service words it
// (507 gives "507: insufficient storage").
std::string httpStatusMessage(int status);

// Whether a device's record lets it take photo posts: owned by the user, a
// router, or firmware 6.2 up to 6.x (numbers compared, not text).
bool acceptsPhotoPosts(const DeviceInfo& info);

// The multipart body's bytes before and after the photo's bytes.
std::string multipartHead(const std::string& devicePath, const std::string& fileName);
std::string multipartTail(std::int64_t createdSeconds);
