// Connecting the backup device: the device whose key is the backup URL's host.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "backup/backup_manager.h"
#include "backup/backup_states.h"
#include "backup/leftover_file.h"
#include "backup/leftover_list.h"
#include "backup/leftover_settle.h"
#include "backup/photo_names.h"
#include "backup/smb_photo_upload.h"
#include "backup/temporary_files.h"
#include "model/device_locked_shares.h"
#include "model/share.h"
#include "model/tasks_queue.h"
#include "model/device.h"
#include "model/model.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/printable_text.h"
#include "platform/seconds_text.h"
#include "platform/url.h"
#include "platform/write_all.h"

void BackupManager::doConnectBackupDevice() {
  endRun();  // a new try begins with a new session
  const std::string url = backupUrl();
  const boost::shared_ptr<Device> device = backupDevice();
  // Read before the try is announced: a connect another asker started that
  // ends from here on is this try's connect too.
  const std::uint64_t connectsEnded = device ? device->connectsEnded() : 0;
  changeState(std::unique_ptr<State>(new ConnectingToDeviceState(*this)));
  if (!device) {
    changeState(std::unique_ptr<State>(new BackupDisabledState(*this)));
    return;
  }
  // The try's limit holds for all it does before the upload: the connect,
  // then the settling of the uploads a stop cut short.
  const TryEnd tryEnd = std::chrono::steady_clock::now() + m_settings.deviceConnectLimit;
  const bool connected = connectWithinLimit(*device, tryEnd, connectsEnded);
  if (closing()) return;
  // Turned off while it connected: off, whatever the connect did.
  if (backupUrl().empty()) {
    changeState(std::unique_ptr<State>(new BackupDisabledState(*this)));
    return;
  }
  if (connected) {
    watchAnswers();
    // The device answers: what failed uploads could not remove goes first,
    // within what is left of the try's limit. The limit reached, the try
    // ends there, saying what it waited for; the rest waits for the next.
    std::string waited;
    removeLeftovers(LeftoverScope::Everywhere, tryEnd, &waited);
    if (closing()) return;
    if (!waited.empty()) {
      endTryIn(url, std::unique_ptr<State>(new ErrorState(*this, Error(2, 3, waited))));
      return;
    }
    if (!endTryIn(url, std::unique_ptr<State>(new BackupCompletedState(*this)))) return;
    uploadNextAsset();
  } else {
    // A connect still under way at the limit says so (the cause the device
    // still holds is its last try's, kept beside the wait); else the
    // device's own words for why it could not be connected.
    const std::string cause =
        device->state() == Device::Connecting
            ? device->name() + " did not connect within " + halvio::secondsText(m_settings.deviceConnectLimit) + " s"
            : device->connectError();
    endTryIn(url, std::unique_ptr<State>(new ErrorState(*this, Error(2, 3, cause))));
  }
}

boost::shared_ptr<Device> BackupManager::backupDevice() const {
  std::string scheme, user, password, host, port, path;
  Url::parse(backupUrl(), scheme, user, password, host, port, path);
  const boost::shared_ptr<Model> model = Model::existing();
  if (!model || host.empty()) return boost::shared_ptr<Device>();
  return model->findDevice(host.c_str());
}

bool BackupManager::connectWithinLimit(Device& device, TryEnd deadline, std::uint64_t endedBefore) {
  // A device that is busy with a connection of its own (or, while the Model is
  // online, still waiting for the peer-network sign-in) is given time up to
  // the limit; so is the connect this try asks for, however long the device
  // takes over it (a silent cloud, a tunnel that does not answer): the try
  // ends at the limit, and the device's connect goes on by itself. The
  // connect is asked for once the device is disconnected: asked while it
  // disconnects, it would be queued behind the disconnect, and the
  // Disconnected the disconnect ends in would pass for its failure. Any
  // other device that stays unconnected has failed.
  // The device's state changes, counted as they come: a connect that began
  // and ended between two looks is seen.
  // A connect that someone else asked for (a folder screen, the shares
  // screen) and that ended since the try began is this try's connect too:
  // one connect in flight per device, its result everyone's. Ended
  // unconnected, it is the try's failure, never a reason to connect again
  // at once (which doubled every check of the device after a failure).
  const auto changes = std::make_shared<std::atomic<int>>(0);
  const boost::signals2::scoped_connection counting =
      device.stateChanged.connect([changes](Device&) { ++*changes; });
  int askedAt = -1;  // the count of changes when this try asked for a connect
  for (;;) {
    if (device.isConnected()) return true;
    const Device::State now = device.state();
    if (now == Device::Disconnected) {
      if (askedAt >= 0 && changes->load() > askedAt) return false;  // the connect asked for ended unconnected
      if (askedAt < 0 && device.connectsEnded() != endedBefore) return false;  // another's ended so
      if (askedAt < 0) {
        // Counted before asking: the connect's own changes come after.
        const int before = changes->load();
        if (device.connect(false)) askedAt = before;
      }
    } else if (now != Device::Connecting && now != Device::Disconnecting) {
      const boost::shared_ptr<Model> model = Model::existing();
      const bool signingIn = now == Device::SignedOut && model && model->devicesUsable();
      if (!signingIn) return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (waitForClosing(std::chrono::milliseconds(50))) return false;
  }
}

void BackupManager::watchAnswers() {
  if (const boost::shared_ptr<Model> model = Model::existing()) watchAnswers(model->devices());
}

void BackupManager::watchAnswers(const std::vector<boost::shared_ptr<Device>>& devices) {
  // Called from the Model's devicesChanged too, with its device list locked:
  // nothing here asks the Model for anything.
  const boost::shared_ptr<Model> model = Model::existing();
  if (!model || closing()) return;
  // The backup device, and every device an entry of the list names: each
  // entry waits for its own device's answer.
  std::set<std::string> keys;
  if (const std::string key = halvio::backup::hostOfUrl(backupUrl()); !key.empty()) keys.insert(key);
  for (const halvio::backup::LeftoverEntry& entry : leftovers()) {
    const std::string key = halvio::backup::hostOfUrl(entry.temporaryUrl);
    if (!key.empty()) keys.insert(key);
  }
  const boost::weak_ptr<BackupManager> self = weak_from_this();
  typedef boost::signals2::signal<void(Device&)>::slot_type AnswerSlot;
  std::lock_guard<std::mutex> lock(m_leftoverMutex);
  if (!m_devicesChanged.connected()) {
    // A device the list names may join the Model's list later (a sign-in).
    typedef boost::signals2::signal<void(const std::vector<boost::shared_ptr<Device>>&)>::slot_type ListSlot;
    m_devicesChanged = model->devicesChanged.connect(
        ListSlot([this](const std::vector<boost::shared_ptr<Device>>& now) { watchAnswers(now); }).track(self));
  }
  for (const boost::shared_ptr<Device>& device : devices) {
    if (!device || !keys.count(device->id())) continue;
    boost::signals2::scoped_connection& answers = m_answers[device->id()];
    if (answers.connected()) continue;
    answers = device->smbAnswered.connect(
        AnswerSlot([this](Device& answered) { onDeviceAnswered(answered); }).track(self));
  }
}

void BackupManager::onDeviceAnswered(Device& device) {
  if (closing()) return;
  // Only the backup device's answer helps a backup that failed.
  if (device.id() == halvio::backup::hostOfUrl(backupUrl())) m_backupDeviceAnswered = true;
  {
    // The backup's own work answers while its tasks run (its connects, its
    // leftovers on other devices): it needs nothing more, and must never
    // start another try, which would answer again.
    std::lock_guard<std::mutex> lock(m_runMutex);
    if (m_running != 0) return;
  }
  const auto now = std::chrono::steady_clock::now();
  {
    // However often others connect, at most one try per interval.
    std::lock_guard<std::mutex> lock(m_leftoverMutex);
    if (m_lastAnswerTask && now - *m_lastAnswerTask < kAnswerInterval) return;
    m_lastAnswerTask = now;
  }
  queueTask(&BackupManager::doAfterAnswer, kAnsweredTask, TasksQueue::ReplaceSameName);
}

void BackupManager::doAfterAnswer() {
  removeLeftovers();
  if (m_backupDeviceAnswered.exchange(false) && state() == State::Error) retry();
}

void BackupManager::doSettleAgain() {
  // Within a try's limit: the queue's next try never waits longer for it.
  removeLeftovers(LeftoverScope::Everywhere, std::chrono::steady_clock::now() + m_settings.deviceConnectLimit);
}

void BackupManager::reportSettled(const std::vector<halvio::backup::LeftoverEntry>& before) {
  const std::vector<halvio::backup::LeftoverEntry> left = leftovers();
  std::set<std::string> hosts;
  for (const halvio::backup::LeftoverEntry& entry : before) hosts.insert(halvio::backup::hostOfUrl(entry.temporaryUrl));
  for (const std::string& host : hosts) {
    const bool kept = std::any_of(left.begin(), left.end(), [&host](const halvio::backup::LeftoverEntry& entry) {
      return halvio::backup::hostOfUrl(entry.temporaryUrl) == host;
    });
    m_settleAgain.settled(host, kept);
  }
}

namespace {

using halvio::backup::LeftoverEntry;

// The file that keeps the list across runs, one entry a line, in the
// Documents folder.
std::string leftoversFile() { return halvio::documentsDirectory() + "/backup-leftovers"; }

using halvio::backup::withoutCredentials;

}  // namespace

void BackupManager::loadLeftovers() {
  // Within the bounds of a list, whatever the file holds: a line that is not
  // one this program writes is never acted on, logged once (with how many
  // alike) and gone from the list with its next write (just below); a file
  // longer than any list is moved aside once its start is read.
  const halvio::backup::LeftoverRead read = halvio::backup::readLeftoverFile(leftoversFile());
  halvio::backup::logLeftoverRead(read, "Backup", leftoversFile());
  std::lock_guard<std::mutex> lock(m_leftoverMutex);
  for (const LeftoverEntry& entry : read.entries) {
    const auto same = std::find_if(m_leftovers.begin(), m_leftovers.end(), [&](const LeftoverEntry& kept) {
      return kept.temporaryUrl == entry.temporaryUrl;
    });
    if (same != m_leftovers.end()) {
      *same = entry;  // the later line is the later step
    } else if (m_leftovers.size() < kMaxLeftovers) {
      m_leftovers.push_back(entry);
    }
  }
  if (read.changed()) {
    const std::string why = saveLeftovers(halvio::backup::ListWrite::LaterStep);
    if (!why.empty())
      HALVIO_LOG("Backup: cannot write the list of uploads under way: " << halvio::quotedForLog(why));
  }
}

std::string BackupManager::saveLeftovers(halvio::backup::ListWrite write) {
  // Called with m_leftoverMutex held.
  std::string why = halvio::backup::writeLeftoverFile(leftoversFile(), m_leftovers, write);
  if (why.empty()) m_leftoversUnsaved = false;
  return why;
}

void BackupManager::saveForgottenLeftovers() {
  std::lock_guard<std::mutex> lock(m_leftoverMutex);
  if (!m_leftoversUnsaved) return;
  const std::string why = saveLeftovers(halvio::backup::ListWrite::LaterStep);
  if (!why.empty())
    HALVIO_LOG("Backup: cannot write the list of uploads under way: " << halvio::quotedForLog(why));
}

std::string BackupManager::listLeftover(const LeftoverEntry& given) {
  LeftoverEntry entry = given;
  entry.temporaryUrl = withoutCredentials(entry.temporaryUrl);
  entry.finalUrl = entry.finalUrl.empty() ? std::string() : withoutCredentials(entry.finalUrl);
  if (halvio::backup::leftoverLine(entry).size() > halvio::backup::kMaxLeftoverLineBytes)
    return "the photo's name and folder are too long for its lines";
  std::lock_guard<std::mutex> lock(m_leftoverMutex);
  const std::vector<LeftoverEntry> before = m_leftovers;
  const auto same = std::find_if(m_leftovers.begin(), m_leftovers.end(), [&](const LeftoverEntry& kept) {
    return kept.temporaryUrl == entry.temporaryUrl;
  });
  halvio::backup::ListWrite write = halvio::backup::ListWrite::LaterStep;
  if (same != m_leftovers.end()) {
    if (*same == entry) return std::string();
    write = halvio::backup::listWriteOf(*same, entry);
    *same = entry;
  } else {
    write = halvio::backup::ListWrite::NamesNewFile;
    // A full list cannot take another upload: the oldest entry goes only
    // when it is a temporary file alone (nothing but a file to remove).
    if (m_leftovers.size() >= kMaxLeftovers) {
      const auto plain = std::find_if(m_leftovers.begin(), m_leftovers.end(),
                                      [](const LeftoverEntry& kept) { return kept.finalUrl.empty(); });
      if (plain == m_leftovers.end()) return "the list of uploads under way is full";
      m_leftovers.erase(plain);
    }
    m_leftovers.push_back(entry);
    // A line that gives neither the device's creation time nor a final name
    // is never acted on by a later start (it cannot tell the file from one
    // another client made): it is kept for this run only, and reaches the
    // disk with the write that gives the creation time, before the file's
    // first byte.
    if (entry.created.is_special() && entry.finalUrl.empty()) return std::string();
  }
  const std::string why = saveLeftovers(write);
  if (!why.empty()) m_leftovers = before;
  return why;
}

void BackupManager::forgetLeftover(const std::string& temporaryUrl) {
  const std::string kept = withoutCredentials(temporaryUrl);
  std::lock_guard<std::mutex> lock(m_leftoverMutex);
  const auto end = std::remove_if(m_leftovers.begin(), m_leftovers.end(),
                                  [&](const LeftoverEntry& entry) {
                                    return entry.temporaryUrl == kept || entry.temporaryUrl == temporaryUrl;
                                  });
  if (end == m_leftovers.end()) return;
  m_leftovers.erase(end, m_leftovers.end());
  // Not written: the entry comes back at the next start, where what the
  // device shows makes it go again.
  const std::string why = saveLeftovers(halvio::backup::ListWrite::LaterStep);
  if (!why.empty())
    HALVIO_LOG("Backup: cannot write the list of uploads under way: " << halvio::quotedForLog(why));
}

void BackupManager::forgetRecordedLeftover(const std::string& temporaryUrl) {
  const std::string kept = withoutCredentials(temporaryUrl);
  std::lock_guard<std::mutex> lock(m_leftoverMutex);
  const auto end = std::remove_if(m_leftovers.begin(), m_leftovers.end(),
                                  [&](const LeftoverEntry& entry) { return entry.temporaryUrl == kept; });
  if (end == m_leftovers.end()) return;
  m_leftovers.erase(end, m_leftovers.end());
  m_leftoversUnsaved = true;
}

void BackupManager::dropLeftover(const std::string& temporaryUrl, const std::string& why) {
  HALVIO_LOG("Backup: dropped " << halvio::quotedForLog(halvio::redact(temporaryUrl))
                                << " from the list of uploads under way, never touched: "
                                << halvio::quotedForLog(why));
  forgetLeftover(temporaryUrl);
}

std::size_t BackupManager::leftoverCount() const {
  std::lock_guard<std::mutex> lock(m_leftoverMutex);
  return m_leftovers.size();
}

std::vector<LeftoverEntry> BackupManager::leftovers() const {
  std::lock_guard<std::mutex> lock(m_leftoverMutex);
  return m_leftovers;
}

std::string BackupManager::overLimit(const std::string& device, const std::string& waitedFor) const {
  return device + " did not answer within " + halvio::secondsText(m_settings.deviceConnectLimit) + " s: " + waitedFor;
}

std::string BackupManager::actingFolderUrl(const LeftoverEntry& entry, const std::string& backup) const {
  if (!backup.empty() && halvio::backup::isInFolder(entry.temporaryUrl, backup)) return backup;
  // Another folder: the share's own credentials when the Model keeps some.
  return halvio::backup::shareFolderUrl(entry.temporaryUrl);
}

std::size_t BackupManager::removeLeftovers(LeftoverScope where, std::optional<TryEnd> until,
                                           std::string* waited) {
  // Called before every upload: with nothing listed it costs nothing.
  const std::vector<LeftoverEntry> entries = leftovers();
  if (entries.empty()) return 0;
  const std::string folder = backupUrl();
  const boost::shared_ptr<Model> model = Model::existing();
  if (!model) return leftoverCount();
  // The account's records, read once (only when an entry asks).
  std::optional<AssetsMap> recorded;
  PhotoRecords records;
  const auto isRecorded = [&recorded, &records](const std::string& photo) {
    if (!recorded) recorded = readUploadedAssets(&records);
    return recorded->count(photo) != 0;
  };
  bool limitReached = false;
  const std::set<std::string> waitingForRecord = entriesWaitingForRecord();
  for (const LeftoverEntry& entry : entries) {
    if (limitReached) break;
    // An upload of this run whose record waits for the next commit: whole
    // under its final name, nothing to settle.
    if (waitingForRecord.count(entry.temporaryUrl) != 0) continue;
    // A line that cannot prove which file it made (an older form, one
    // written before the file was made), or that names no device of the
    // account, goes untouched.
    std::string rejected = halvio::backup::leftoverRejection(entry, folder);
    if (rejected.empty()) rejected = halvio::backup::deviceRejection(entry);
    if (!rejected.empty()) {
      dropLeftover(entry.temporaryUrl, rejected);
      continue;
    }
    // Each entry waits for its own device to answer, whatever folder or
    // device the backup uses now: a device that is not connected is never
    // connected for it.
    const std::string key = halvio::backup::hostOfUrl(entry.temporaryUrl);
    const boost::shared_ptr<Device> device = model->findDevice(key.c_str());
    if (!device || !device->isConnected()) continue;
    halvio::backup::LeftoverFacts facts;
    facts.folderUrl = actingFolderUrl(entry, folder);
    facts.inBackupFolder = !folder.empty() && halvio::backup::isInFolder(entry.temporaryUrl, folder);
    if (where == LeftoverScope::BackupFolder && !facts.inBackupFolder) continue;
    facts.recorded = isRecorded(entry.photo);
    if (const auto record = records.find(entry.photo); record != records.end()) facts.recordedSize = record->second.size;
    if (until) {
      // The try's time is up (the devices answered, slowly): the rest waits.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      facts.timeLeft = left;
    }
    std::string failure;
    const bool settled = halvio::backup::settleLeftover(*this, entry, facts, failure);
    if (until && !settled && std::chrono::steady_clock::now() >= *until) {
      // The limit came while the device was asked: the try ends with it.
      const std::string settling =
          "settling " + halvio::backup::fileNameOfUrl(entry.temporaryUrl) + " (an upload that did not end)";
      if (waited) *waited = overLimit(device->name(), failure.empty() ? settling : failure);
      limitReached = true;  // nothing more this try
    }
    bool logIt = false;
    {
      std::lock_guard<std::mutex> lock(m_leftoverMutex);
      if (settled || failure.empty()) {
        m_settleFailures.erase(entry.temporaryUrl);
      } else if (m_settleFailures[entry.temporaryUrl] != failure) {
        m_settleFailures[entry.temporaryUrl] = failure;
        logIt = true;
      }
    }
    if (logIt) HALVIO_LOG("Backup: " << halvio::quotedForLog(failure));
    if (settled) forgetLeftover(entry.temporaryUrl);
  }
  reportSettled(entries);
  return leftoverCount();
}
