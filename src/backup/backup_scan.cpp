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
  {
    AssetLock lock(m_assetMutex);
    m_listingUnderWay = true;
  }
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
    // The uploads waiting for their record are recorded first, so that the
    // listing finds them recorded.
    flushRecordsLocked();
    PhotoRecords records;
    const AssetsMap recorded = readUploadedAssets(&records);
    std::map<std::string, halvio::PhotoVersion> leftAsSent;
    {
      AssetLock lock(m_assetMutex);
      leftAsSent = m_leftAsSent;
    }
    std::map<std::string, PhotoRecord> sendAgain;
    sortLibrary(library, recorded, records, leftAsSent, uploaded, toUpload, sendAgain);
    AssetLock lock(m_assetMutex);
    m_sendAgain.swap(sendAgain);
    m_listingUnderWay = false;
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
    m_listingUnderWay = false;
    m_listed = false;
    m_libraryProblem = reason;
    m_leftOut.clear();
    m_waiting.clear();
    m_toUpload.clear();
    m_uploaded.clear();
    m_sendAgain.clear();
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

AssetsMap BackupManager::readUploadedAssets(PhotoRecords* kept) {
  AssetsMap recorded;
  try {
    DbHelper db(nullptr);
    PhotoRecords records;
    db.getUploadedPhotos(records, true);
    for (const auto& entry : records) {
      recorded.insert(std::make_pair(entry.first, boost::make_shared<Asset>(entry.second.name.c_str(), entry.second.date)));
    }
    if (kept) kept->swap(records);
  } catch (const std::exception& e) {
    HALVIO_LOG("Backup: cannot read the uploaded photos: " << halvio::quotedForLog(e.what()));
    recorded.clear();
    if (kept) kept->clear();
  }
  return recorded;
}

void BackupManager::sortLibrary(const AssetsMap& library, const AssetsMap& recorded, const PhotoRecords& records,
                                const std::map<std::string, halvio::PhotoVersion>& leftAsSent, AssetsMap& uploaded,
                                AssetsMap& toUpload, std::map<std::string, PhotoRecord>& sendAgain) {
  // Database rows of photos no longer in the library drop out here.
  for (const auto& entry : library) {
    const AssetPtr& photo = entry.second;
    const std::string url = photo->helper().url();
    const bool known = recorded.count(entry.first) != 0 || recorded.count(url) != 0;
    if (known) {
      auto record = records.find(entry.first);
      if (record == records.end()) record = records.find(url);
      const halvio::PhotoVersion now = photo->helper().listedVersion();
      // Another size than the one sent (a record that knows it): a copy
      // that paused may have been sent cut. Looked at on the device, once
      // a version: the upload tells (leaveAsSent otherwise).
      if (record != records.end() && record->second.size != 0 && record->second.modified != 0 && now.size != 0 &&
          now.size != record->second.size) {
        const auto left = leftAsSent.find(entry.first);
        if (left == leftAsSent.end() || left->second != now) {
          sendAgain.insert(std::make_pair(entry.first, record->second));
          toUpload.insert(entry);
          continue;
        }
      }
    }
    (known ? uploaded : toUpload).insert(entry);
  }
}

std::optional<PhotoRecord> BackupManager::sentBefore(const std::string& name) const {
  AssetLock lock(m_assetMutex);
  const auto found = m_sendAgain.find(name);
  if (found == m_sendAgain.end()) return std::nullopt;
  return found->second;
}

void BackupManager::leaveAsSent(const std::string& name, const halvio::PhotoVersion& now) {
  AssetLock lock(m_assetMutex);
  m_sendAgain.erase(name);
  m_leftAsSent[name] = now;
  const auto found = m_toUpload.find(name);
  if (found == m_toUpload.end()) return;
  m_uploaded.insert(*found);
  m_toUpload.erase(found);
  announce("assetsChanged", assetsChanged, *this, m_uploaded, static_cast<unsigned long>(m_toUpload.size()));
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
  m_sendAgain.erase(photo.name);
  const auto found = m_toUpload.find(photo.name);
  if (found == m_toUpload.end()) return true;  // recorded before the scan, or read by it
  m_uploaded.insert(*found);
  announce("assetUploaded", assetUploaded, *this, found->second);
  m_toUpload.erase(found);
  forgetLoggedFailure();
  announce("assetsChanged", assetsChanged, *this, m_uploaded, static_cast<unsigned long>(m_toUpload.size()));
  return true;
}

void BackupManager::recordAfterRename(const PhotoRecord& photo, const std::string& temporaryUrl) {
  {
    std::lock_guard<std::mutex> recording(m_recordMutex);
    if (m_waitingRecords.empty()) m_firstRecordWaits = std::chrono::steady_clock::now();
    m_waitingRecords.emplace_back(photo, halvio::backup::withoutCredentials(temporaryUrl));
    AssetLock lock(m_assetMutex);
    m_sendAgain.erase(photo.name);
    const auto found = m_toUpload.find(photo.name);
    if (found != m_toUpload.end()) {
      m_uploaded.insert(*found);
      announce("assetUploaded", assetUploaded, *this, found->second);
      m_toUpload.erase(found);
      forgetLoggedFailure();
      announce("assetsChanged", assetsChanged, *this, m_uploaded, static_cast<unsigned long>(m_toUpload.size()));
    }
    if (m_waitingRecords.size() < m_settings.recordBatch &&
        std::chrono::steady_clock::now() - m_firstRecordWaits < m_settings.recordWait)
      return;
    flushRecordsLocked();
  }
  saveForgottenLeftovers();
}

void BackupManager::flushRecords() {
  {
    std::lock_guard<std::mutex> recording(m_recordMutex);
    if (m_waitingRecords.empty()) return;
    flushRecordsLocked();
  }
  saveForgottenLeftovers();
}

void BackupManager::flushRecordsLocked() {
  std::vector<std::pair<PhotoRecord, std::string>> waiting;
  waiting.swap(m_waitingRecords);
  if (waiting.empty()) return;
  std::vector<PhotoRecord> records;
  records.reserve(waiting.size());
  for (const auto& entry : waiting) records.push_back(entry.first);
  try {
    if (!m_records) m_records.reset(new DbHelper(nullptr));
    m_records->addUploadedPhotos(records);
  } catch (const std::exception& e) {
    m_records.reset();
    // Their entries stay: the next answer of the device records them.
    HALVIO_LOG("Backup: cannot record the upload of " << records.size() << " photos (the first "
                                                      << halvio::quotedForLog(records.front().name)
                                                      << "): " << halvio::quotedForLog(e.what()));
    return;
  }
  reached(UploadPoint::Recorded);
  for (const auto& entry : waiting) forgetRecordedLeftover(entry.second);
}

std::set<std::string> BackupManager::entriesWaitingForRecord() {
  std::set<std::string> urls;
  std::lock_guard<std::mutex> recording(m_recordMutex);
  for (const auto& entry : m_waitingRecords) urls.insert(entry.second);
  return urls;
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
