// Connecting the backup device: the device whose key is the backup URL's host.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "backup/backup_manager.h"
#include "backup/backup_states.h"
#include "backup/temporary_files.h"
#include "model/tasks_queue.h"
#include "model/device.h"
#include "model/model.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/url.h"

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

// The file that keeps the remembered temporary files across runs, one URL a
// line, in the Documents folder.
std::string leftoversFile() { return halvio::documentsDirectory() + "/backup-leftovers"; }

// The URL without its password (the device's credentials come from the
// Model when it is used).
std::string withoutPassword(const std::string& url) {
  std::string scheme, user, password, host, port, path;
  const bool hasPath = Url::parse(url, scheme, user, password, host, port, path);
  if (password.empty()) return url;
  return Url::compose(scheme, user, "", host, port, hasPath ? Url::decode(path) : std::string());
}

}  // namespace

void BackupManager::loadLeftovers() {
  std::ifstream in(leftoversFile());
  std::string line;
  std::lock_guard<std::mutex> lock(m_leftoverMutex);
  while (m_leftovers.size() < kMaxLeftovers && std::getline(in, line)) {
    if (!line.empty() && std::find(m_leftovers.begin(), m_leftovers.end(), line) == m_leftovers.end())
      m_leftovers.push_back(line);
  }
}

void BackupManager::saveLeftovers() {
  // Called with m_leftoverMutex held. Written whole under another name,
  // then renamed: a crash leaves the old list or the new one.
  const std::string path = leftoversFile();
  if (m_leftovers.empty()) {
    ::unlink(path.c_str());
    return;
  }
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    ::chmod(temporary.c_str(), 0600);
    for (const std::string& url : m_leftovers) out << url << "\n";
    if (!out.flush()) {
      HALVIO_LOG("Backup: cannot keep the list of temporary files to remove in " << path);
      return;
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    HALVIO_LOG("Backup: cannot keep the list of temporary files to remove in " << path);
}

void BackupManager::rememberLeftover(const std::string& url) {
  const std::string kept = withoutPassword(url);
  std::lock_guard<std::mutex> lock(m_leftoverMutex);
  if (std::find(m_leftovers.begin(), m_leftovers.end(), kept) != m_leftovers.end()) return;
  if (m_leftovers.size() >= kMaxLeftovers) m_leftovers.erase(m_leftovers.begin());
  m_leftovers.push_back(kept);
  saveLeftovers();
}

std::size_t BackupManager::leftoverCount() const {
  std::lock_guard<std::mutex> lock(m_leftoverMutex);
  return m_leftovers.size();
}

std::size_t BackupManager::removeLeftovers() {
  std::vector<std::string> all;
  {
    std::lock_guard<std::mutex> lock(m_leftoverMutex);
    all = m_leftovers;
  }
  for (const std::string& url : all) {
    if (!halvio::backup::removeLeftover(url)) continue;
    std::lock_guard<std::mutex> lock(m_leftoverMutex);
    m_leftovers.erase(std::remove(m_leftovers.begin(), m_leftovers.end(), url), m_leftovers.end());
    saveLeftovers();
  }
  return leftoverCount();
}
