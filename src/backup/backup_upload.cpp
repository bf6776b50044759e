// Uploading the next photo: picking it, handing it to the uploader hook or the
// SMB upload step, and turning the outcome into the manager's state.

#include <boost/system/system_error.hpp>
#include <boost/thread/locks.hpp>

#include "backup/asset_helper.h"
#include "backup/backup_manager.h"
#include "backup/backup_run.h"
#include "backup/backup_states.h"
#include "backup/detail/announce.h"
#include "backup/smb_photo_upload.h"
#include "model/device.h"
#include "platform/log.h"
#include "smb/smb_error.h"

using halvio::backup_detail::announce;

namespace {
using Lock = boost::lock_guard<boost::recursive_mutex>;
}  // namespace

void BackupManager::doUploadNextAsset() {
  AssetPtr photo;
  State::Value before = State::Init;
  std::string url;
  {
    // The state is read again under the locks it is switched with, so a run
    // queued before a reset or an error does nothing.
    Lock assets(m_assetMutex);
    Lock states(m_stateMutex);
    before = m_state->value();
    if (before != State::Uploading && before != State::BackupCompleted) return;
    // Turned off while the try connected: off, never a failure.
    url = m_backupUrl;
    if (url.empty()) {
      changeState(std::unique_ptr<State>(new BackupDisabledState(*this)));
      return;
    }
    if (!m_toUpload.empty()) {
      photo = m_toUpload.begin()->second;
      changeState(std::unique_ptr<State>(new UploadingState(*this, photo)));
    }
  }
  if (!photo) {
    endRun();
    if (before == State::Uploading) complete();
    return;
  }
  if (Uploader* hook = uploader()) {
    if (hook->uploadAsset(*this, url, photo, uploaderCompletion())) return;
  }
  uploadOverSmb(photo, url);
}

void BackupManager::uploadOverSmb(const AssetPtr& photo, const std::string& backupUrl) {
  const UploadStep& step = m_settings.uploadStep ? m_settings.uploadStep : UploadStep(&halvio::backup::uploadPhotoOverSmb);
  Error outcome;
  bool cancelled = false;
  bool gone = false;
  bool changed = false;
  try {
    outcome = step(*this, photo, backupUrl, progressReporter(photo));
  } catch (const PhotoChangedError& e) {
    // Not whole yet, or edited: a listing takes it once it has settled.
    HALVIO_LOG("Backup: " << halvio::quotedForLog(e.what()));
    changed = true;
  } catch (const PhotoGoneError& e) {
    // Not a failure of the backup: the photo is no longer the user's to back
    // up. The next one goes up; the next scan lists the library as it is.
    HALVIO_LOG("Backup: " << halvio::quotedForLog(e.what()));
    gone = true;
  } catch (const com_tobrant::SMBError& e) {
    outcome = Error(3, e.code(), namingTheDevice(e.what()));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::system::errc::operation_canceled) {
      cancelled = true;
    } else {
      // The link to the device failed ("read: Connection reset by peer"):
      // the device is named, as the user knows it.
      outcome = Error(1, -1, namingTheDevice(e.what()));
    }
  } catch (const std::exception& e) {
    outcome = Error(1, -1, e.what());
  }
  photo->helper().close();
  // A failed or stopped upload ends the run: the next try connects afresh.
  if (closing() || cancelled || outcome.type != 0) endRun();
  if (closing()) return;
  if (gone) {
    dropFromUpload(photo->name());
    uploadNextAsset();
    return;
  }
  if (changed) {
    waitForListing(photo->name());
    uploadNextAsset();
    return;
  }
  if (cancelled) {
    // Turned off or moved meanwhile: the setting decided the state already.
    endTryIn(backupUrl, std::unique_ptr<State>(new BackupDisabledState(*this)));
    return;
  }
  if (outcome.type != 0) {
    // A device that froze under the upload fails it long after the backup
    // was turned off: no failure of a folder no longer backed up to.
    endTryIn(backupUrl, std::unique_ptr<State>(new ErrorState(*this, outcome)));
    return;
  }
  {
    Lock states(m_stateMutex);
    if (m_state->value() == State::Uploading) static_cast<UploadingState&>(*m_state).setSuccess();
  }
  markAssetUploaded(photo->name());
  uploadNextAsset();
}

bool BackupManager::endTryIn(const std::string& url, std::unique_ptr<State> next) {
  // Under the lock the URL is set with: a change either comes first (and is
  // seen here) or after (and its own state replaces next).
  Lock assets(m_assetMutex);
  Lock states(m_stateMutex);
  if (m_backupUrl != url) return false;
  changeState(std::move(next));
  return true;
}

std::shared_ptr<halvio::backup::BackupRun> BackupManager::backupRun(const std::string& backupUrl) {
  std::lock_guard<std::mutex> lock(m_backupRunMutex);
  if (!m_backupRun || m_backupRun->backupUrl != backupUrl)
    m_backupRun = std::make_shared<halvio::backup::BackupRun>(backupUrl);
  return m_backupRun;
}

void BackupManager::endRun() {
  std::shared_ptr<halvio::backup::BackupRun> ended;
  {
    std::lock_guard<std::mutex> lock(m_backupRunMutex);
    ended.swap(m_backupRun);
  }
  // The last holder disconnects its connection (logoff, close), outside the lock.
  flushRecords();
  saveForgottenLeftovers();
}

std::string BackupManager::namingTheDevice(const std::string& what) const {
  // A refusal or a failed link says nothing of where ("Logon failure"): the
  // device is named, as the user knows it, unless the text names it already.
  const boost::shared_ptr<Device> device = backupDevice();
  if (!device || device->name().empty() || what.find(device->name()) != std::string::npos) return what;
  return device->name() + ": " + what;
}

BackupManager::ProgressReporter BackupManager::progressReporter(const AssetPtr& photo) {
  return [this, photo](std::uint64_t written, std::uint64_t total) {
    if (closing() || state() != State::Uploading) return false;
    // A photo of no bytes is whole as soon as its write starts.
    const float fraction = total == 0 ? 1.0f : static_cast<float>(written) / static_cast<float>(total);
    announce("uploadProgress", uploadProgress, *this, photo, fraction);
    return true;
  };
}

AssetUploadCallback BackupManager::uploaderCompletion() {
  const boost::weak_ptr<BackupManager> weak = weak_from_this();
  return [weak](AssetPtr photo, const Error* error) {
    const boost::shared_ptr<BackupManager> self = weak.lock();
    if (!self || !photo) return false;
    if (error && error->type != 0) {
      self->changeState(std::unique_ptr<State>(new ErrorState(*self, *error)));
      return false;
    }
    self->markAssetUploaded(photo->name());
    self->uploadNextAsset();
    Lock assets(self->m_assetMutex);
    return !self->m_toUpload.empty();
  };
}
