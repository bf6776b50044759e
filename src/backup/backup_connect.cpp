// Connecting the backup device: the device whose key is the backup URL's host.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "backup/backup_manager.h"
#include "backup/backup_states.h"
#include "backup/leftover_list.h"
#include "backup/photo_names.h"
#include "backup/smb_photo_upload.h"
#include "backup/temporary_files.h"
#include "model/tasks_queue.h"
#include "model/device.h"
#include "model/model.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/printable_text.h"
#include "platform/url.h"
#include "platform/write_all.h"

void BackupManager::doConnectBackupDevice() {
  changeState(std::unique_ptr<State>(new ConnectingToDeviceState(*this)));
  const boost::shared_ptr<Device> device = backupDevice();
  if (!device) {
    changeState(std::unique_ptr<State>(new BackupDisabledState(*this)));
    return;
  }
  const bool connected = connectWithinLimit(*device);
  if (closing()) return;
  if (connected) {
    watchAnswers(*device);
    // The device answers: what failed uploads could not remove goes first.
    removeLeftovers();
    changeState(std::unique_ptr<State>(new BackupCompletedState(*this)));
    uploadNextAsset();
  } else {
    // The device's own words for why it could not be connected, when it has them.
    changeState(std::unique_ptr<State>(new ErrorState(*this, Error(2, 3, device->connectError()))));
  }
}

boost::shared_ptr<Device> BackupManager::backupDevice() const {
  std::string scheme, user, password, host, port, path;
  Url::parse(backupUrl(), scheme, user, password, host, port, path);
  const boost::shared_ptr<Model> model = Model::existing();
  if (!model || host.empty()) return boost::shared_ptr<Device>();
  return model->findDevice(host.c_str());
}

bool BackupManager::connectWithinLimit(Device& device) {
  // A device that is busy with a connection of its own (or, while the Model is
  // online, still waiting for the peer-network sign-in) is given time up to
  // the limit; any other device that stays unconnected has failed.
  const auto deadline = std::chrono::steady_clock::now() + m_settings.deviceConnectLimit;
  for (;;) {
    device.connect(true);
    if (device.isConnected()) return true;
    const Device::State now = device.state();
    const boost::shared_ptr<Model> model = Model::existing();
    const bool signingIn = now == Device::SignedOut && model && model->state() == ModelState::Online;
    if (now != Device::Connecting && now != Device::Disconnecting && !signingIn) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (waitForClosing(std::chrono::milliseconds(50))) return false;
  }
}

void BackupManager::watchAnswers(Device& device) {
  std::lock_guard<std::mutex> lock(m_leftoverMutex);
  if (m_answering == &device && m_answers.connected()) return;
  const boost::weak_ptr<BackupManager> self = weak_from_this();
  typedef boost::signals2::signal<void(Device&)>::slot_type AnswerSlot;
  m_answers = device.smbAnswered.connect(AnswerSlot([this](Device&) { onDeviceAnswered(); }).track(self));
  m_answering = &device;
}

void BackupManager::onDeviceAnswered() {
  if (closing()) return;
  {
    // The backup's own work answers while its tasks run (its connects): it
    // needs nothing more, and must never start another try, which would
    // answer again.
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
  queueTask(&BackupManager::doAfterAnswer, "device answered task", TasksQueue::ReplaceSameName);
}

void BackupManager::doAfterAnswer() {
  removeLeftovers();
  if (state() == State::Error) retry();
}

namespace {

using halvio::backup::LeftoverEntry;

// The file that keeps the list across runs, one entry a line, in the
// Documents folder.
std::string leftoversFile() { return halvio::documentsDirectory() + "/backup-leftovers"; }

using halvio::backup::withoutPassword;

}  // namespace

void BackupManager::loadLeftovers() {
  std::ifstream in(leftoversFile(), std::ios::binary);
  std::string line;
  std::size_t dropped = 0;
  std::lock_guard<std::mutex> lock(m_leftoverMutex);
  while (std::getline(in, line)) {
    const std::optional<LeftoverEntry> entry = halvio::backup::parseLeftoverLine(line);
    if (!entry) {
      // Not a line this program writes: never acted on, logged once, and
      // gone from the list with its next write (just below).
      HALVIO_LOG("Backup: dropped a line of " << leftoversFile()
                                              << " that is not one of the backup's own: "
                                              << halvio::printableText(line.substr(0, 300)));
      ++dropped;
      continue;
    }
    const auto same = std::find_if(m_leftovers.begin(), m_leftovers.end(), [&](const LeftoverEntry& kept) {
      return kept.temporaryUrl == entry->temporaryUrl;
    });
    if (same != m_leftovers.end()) {
      *same = *entry;  // the later line is the later step
    } else if (m_leftovers.size() < kMaxLeftovers) {
      m_leftovers.push_back(*entry);
    }
  }
  if (dropped != 0) {
    const std::string why = saveLeftovers();
    if (!why.empty()) HALVIO_LOG("Backup: cannot write the list of uploads under way: " << why);
  }
}

std::string BackupManager::saveLeftovers() {
  // Called with m_leftoverMutex held.
  return halvio::backup::writeLeftoverFile(leftoversFile(), m_leftovers);
}

std::string BackupManager::listLeftover(const LeftoverEntry& given) {
  LeftoverEntry entry = given;
  entry.temporaryUrl = withoutPassword(entry.temporaryUrl);
  entry.finalUrl = entry.finalUrl.empty() ? std::string() : withoutPassword(entry.finalUrl);
  std::lock_guard<std::mutex> lock(m_leftoverMutex);
  const std::vector<LeftoverEntry> before = m_leftovers;
  const auto same = std::find_if(m_leftovers.begin(), m_leftovers.end(), [&](const LeftoverEntry& kept) {
    return kept.temporaryUrl == entry.temporaryUrl;
  });
  if (same != m_leftovers.end()) {
    if (*same == entry) return std::string();
    *same = entry;
  } else {
    // A full list cannot take another upload: the oldest entry goes only
    // when it is a temporary file alone (nothing but a file to remove).
    if (m_leftovers.size() >= kMaxLeftovers) {
      const auto plain = std::find_if(m_leftovers.begin(), m_leftovers.end(),
                                      [](const LeftoverEntry& kept) { return kept.finalUrl.empty(); });
      if (plain == m_leftovers.end()) return "the list of uploads under way is full";
      m_leftovers.erase(plain);
    }
    m_leftovers.push_back(entry);
  }
  const std::string why = saveLeftovers();
  if (!why.empty()) m_leftovers = before;
  return why;
}

void BackupManager::forgetLeftover(const std::string& temporaryUrl) {
  const std::string kept = withoutPassword(temporaryUrl);
  std::lock_guard<std::mutex> lock(m_leftoverMutex);
  const auto end = std::remove_if(m_leftovers.begin(), m_leftovers.end(),
                                  [&](const LeftoverEntry& entry) {
                                    return entry.temporaryUrl == kept || entry.temporaryUrl == temporaryUrl;
                                  });
  if (end == m_leftovers.end()) return;
  m_leftovers.erase(end, m_leftovers.end());
  // Not written: the entry comes back at the next start, where what the
  // device shows makes it go again.
  const std::string why = saveLeftovers();
  if (!why.empty()) HALVIO_LOG("Backup: cannot write the list of uploads under way: " << why);
}

void BackupManager::dropLeftover(const std::string& temporaryUrl, const std::string& why) {
  HALVIO_LOG("Backup: dropped " << halvio::printableText(halvio::redact(temporaryUrl))
                                << " from the list of uploads under way, never touched: " << why);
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

std::size_t BackupManager::removeLeftovers() {
  const std::string folder = backupUrl();
  // Which folder is the signed-in account's is known once it is handed
  // over; until then nothing is touched, and nothing dropped.
  if (folder.empty()) return leftoverCount();
  // A line of the older form says only that the backup wrote that name:
  // it is acted on only when the name is the temporary name of a photo the
  // library holds, as for the temporary files earlier uploads left.
  std::vector<std::string> photos = photoNames();
  for (std::string& photo : photos) photo = halvio::backup::deviceName(photo);
  const auto ofALibraryPhoto = [&photos](const std::string& url) {
    const std::string name = halvio::backup::fileNameOfUrl(url);
    return std::any_of(photos.begin(), photos.end(), [&name](const std::string& photo) {
      return halvio::backup::isTemporaryNameOf(name, photo);
    });
  };
  for (const LeftoverEntry& entry : leftovers()) {
    std::string rejected = halvio::backup::leftoverRejection(entry, folder);
    if (rejected.empty() && entry.photo.empty() && !ofALibraryPhoto(entry.temporaryUrl))
      rejected = "not the temporary name of a photo of the library";
    if (!rejected.empty()) {
      dropLeftover(entry.temporaryUrl, rejected);
      continue;
    }
    const bool done = entry.finalUrl.empty() ? halvio::backup::removeLeftover(entry.temporaryUrl)
                                             : halvio::backup::finishLeftover(*this, entry);
    if (done) forgetLeftover(entry.temporaryUrl);
  }
  return leftoverCount();
}
