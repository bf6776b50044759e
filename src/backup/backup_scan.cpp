// Scanning the photo library and keeping the two photo maps: what the active
// user has uploaded and what is still to upload.

#include <algorithm>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "backup/asset_helper.h"
#include "backup/assets_loader.h"
#include "backup/backup_manager.h"
#include "backup/backup_states.h"
#include "backup/detail/announce.h"
#include "model/db/db_helper.h"
#include "model/model.h"
#include "platform/log.h"

using halvio::backup_detail::announce;

namespace {
using AssetLock = boost::lock_guard<boost::recursive_mutex>;
}  // namespace

void BackupManager::doRescan() {
  changeState(std::unique_ptr<State>(new ScanningState(*this)));
  m_loader->update();
}

void BackupManager::onAssetsLoaded(AssetsMap& library) {
  if (closing()) return;
  std::string backupUrl;
  bool useCellular = false;
  // The database is read and the maps are made without the asset lock,
  // which the photos tab takes to read them; they are swapped in under it.
  AssetsMap uploaded;
  AssetsMap toUpload;
  std::vector<std::string> leftOut = m_library->leftOut();
  std::vector<std::string> waiting = m_library->stillWritten();
  {
    std::lock_guard<std::mutex> record(m_recordMutex);
    sortLibrary(library, readUploadedAssets(), uploaded, toUpload);
    AssetLock lock(m_assetMutex);
    m_listed = true;
    m_libraryProblem.clear();
    m_leftOut.swap(leftOut);
    m_waiting.swap(waiting);
    m_toUpload.swap(toUpload);
    m_uploaded.swap(uploaded);
    announce("assetsChanged", assetsChanged, *this, m_uploaded, static_cast<unsigned long>(m_toUpload.size()));
    backupUrl = m_backupUrl;
    useCellular = m_useCellular;
  }
  decideAfterScan(backupUrl, useCellular);
}

void BackupManager::onLibraryFailed(const std::string& reason) {
  if (closing()) return;
  std::string backupUrl;
  {
    // Nothing is known of the library now: the next re-evaluation rescans.
    AssetLock lock(m_assetMutex);
    m_listed = false;
    m_libraryProblem = reason;
    m_leftOut.clear();
    m_waiting.clear();
    m_toUpload.clear();
    m_uploaded.clear();
    announce("assetsChanged", assetsChanged, *this, m_uploaded, 0ul);
    backupUrl = m_backupUrl;
  }
  // A backup that is off has nothing to fail: it stays off, whatever the
  // library. One that is on fails with the folder and the cause.
  if (backupUrl.empty()) {
    changeState(std::unique_ptr<State>(new BackupDisabledState(*this)));
  } else {
    changeState(std::unique_ptr<State>(new ErrorState(*this, Error(1, -1, reason))));
  }
}

void BackupManager::onLibraryChanged() {
  // The periodic refresh: only while the devices may be used (signed in, or
  // an offline view that reaches them at home) and not busy, so that it
  // never breaks into a scan, a connect or an upload.
  if (closing()) return;
  const boost::shared_ptr<Model> model = Model::existing();
  if (!model || !model->devicesUsable()) return;
  const State::Value value = state();
  if (value == State::Scanning || value == State::ConnectingToDevice || value == State::Uploading) {
    // Photos held back until they settle are listed once the backup is done
    // (complete()), not left to the next periodic listing; without them the
    // periodic listing leaves a busy backup alone.
    if (waitingCount() != 0) m_listingDue = true;
    return;
  }
  // A failure of the device or the folder is tried again on the photos
  // tab's schedule (ten seconds, then twice as long each time up to five
  // minutes), by Retry, when the device answers anyone, or when the photo
  // folder's watcher sees a change; this periodic listing would try it every
  // time, so the wait would never grow. A photo library that could not be
  // listed is the exception: listing it again is how it is seen back.
  if (value == State::Error && libraryProblem().empty()) return;
  rescan();
}

AssetsMap BackupManager::readUploadedAssets() {
  AssetsMap recorded;
  try {
    DbHelper db(nullptr);
    PhotoRecords records;
    db.getUploadedPhotos(records, true);
    for (const auto& entry : records) {
      recorded.insert(std::make_pair(entry.first, boost::make_shared<Asset>(entry.second.name.c_str(), entry.second.date)));
    }
  } catch (const std::exception& e) {
    HALVIO_LOG("Backup: cannot read the uploaded photos: " << halvio::quotedForLog(e.what()));
    recorded.clear();
  }
  return recorded;
}

void BackupManager::sortLibrary(const AssetsMap& library, const AssetsMap& recorded, AssetsMap& uploaded,
                                AssetsMap& toUpload) {
  // Database rows of photos no longer in the library drop out here.
  for (const auto& entry : library) {
    const AssetPtr& photo = entry.second;
    const bool known = recorded.count(entry.first) != 0 || recorded.count(std::string(photo->helper().url())) != 0;
    (known ? uploaded : toUpload).insert(entry);
  }
}

void BackupManager::markAssetUploaded(const std::string& name) {
  // The database's write (a commit that waits for the disk) is done without
  // the asset lock, which the photos tab takes to read the maps.
  std::lock_guard<std::mutex> recording(m_recordMutex);
  PhotoRecord record;
  {
    AssetLock lock(m_assetMutex);
    const auto found = m_toUpload.find(name);
    if (found == m_toUpload.end()) return;
    record = PhotoRecord{found->second->name(), found->second->date()};
  }
  try {
    writeRecord(record);
  } catch (const std::exception& e) {
    // The photo still counts as uploaded until the next scan.
    HALVIO_LOG("Backup: cannot record the upload of " << halvio::quotedForLog(name) << ": "
                                                      << halvio::quotedForLog(e.what()));
  }
  AssetLock lock(m_assetMutex);
  const auto found = m_toUpload.find(name);
  if (found == m_toUpload.end()) return;  // a scan or a reset came between
  m_uploaded.insert(*found);
  announce("assetUploaded", assetUploaded, *this, found->second);
  m_toUpload.erase(found);
  forgetLoggedFailure();  // the backup works: a failure after this is news
  announce("assetsChanged", assetsChanged, *this, m_uploaded, static_cast<unsigned long>(m_toUpload.size()));
}

bool BackupManager::recordUpload(const PhotoRecord& photo) {
  std::lock_guard<std::mutex> recording(m_recordMutex);
  try {
    writeRecord(photo);
  } catch (const std::exception& e) {
    HALVIO_LOG("Backup: cannot record the upload of " << halvio::quotedForLog(photo.name) << ": "
                                                      << halvio::quotedForLog(e.what()));
    return false;
  }
  AssetLock lock(m_assetMutex);
  const auto found = m_toUpload.find(photo.name);
  if (found == m_toUpload.end()) return true;  // recorded before the scan, or read by it
  m_uploaded.insert(*found);
  announce("assetUploaded", assetUploaded, *this, found->second);
  m_toUpload.erase(found);
  forgetLoggedFailure();
  announce("assetsChanged", assetsChanged, *this, m_uploaded, static_cast<unsigned long>(m_toUpload.size()));
  return true;
}

void BackupManager::writeRecord(const PhotoRecord& photo) {
  // One database for every record of the manager, not one opened (schema
  // read and checked) per photo. After a failure it is opened again, which
  // also moves a file found damaged aside.
  try {
    if (!m_records) m_records.reset(new DbHelper(nullptr));
    m_records->addUploadedPhoto(photo);
  } catch (...) {
    m_records.reset();
    throw;
  }
}

bool BackupManager::isUploaded(const std::string& name) const {
  AssetLock lock(m_assetMutex);
  return m_uploaded.count(name) != 0;
}

void BackupManager::dropFromUpload(const std::string& name) {
  AssetLock lock(m_assetMutex);
  if (m_toUpload.erase(name) == 0) return;
  announce("assetsChanged", assetsChanged, *this, m_uploaded, static_cast<unsigned long>(m_toUpload.size()));
}

void BackupManager::waitForListing(const std::string& name) {
  m_listingDue = true;
  AssetLock lock(m_assetMutex);
  if (m_toUpload.erase(name) == 0) return;
  if (std::find(m_waiting.begin(), m_waiting.end(), name) == m_waiting.end()) m_waiting.push_back(name);
  announce("assetsChanged", assetsChanged, *this, m_uploaded, static_cast<unsigned long>(m_toUpload.size()));
}

std::size_t BackupManager::waitingCount() const {
  AssetLock lock(m_assetMutex);
  return m_waiting.size();
}

std::vector<std::string> BackupManager::leftOut() const {
  AssetLock lock(m_assetMutex);
  return m_leftOut;
}
