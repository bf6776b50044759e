#include "model/model.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/thread/locks.hpp>

#include "cloud/halvio_client.h"
#include "model/db/db_helper.h"
#include "model/device.h"
#include "model/device_order.h"
#include "model/model_backup.h"
#include "model/model_states.h"
#include "model/tasks_queue.h"
#include "p2p/p2p_manager.h"
#include "platform/log.h"

namespace {

// The process-wide Model and what belongs to it beyond its own fields.
struct Globals {
  boost::recursive_mutex modelMutex;  // guards model; held while a Model is made
  boost::shared_ptr<Model> model;

  // The same Model once it is fully made. Devices made while other locks are
  // held (list merges, catalogue saves) reach the Model through this leaf
  // lock, so they never wait on modelMutex, which is held around the first
  // load of the devices.
  boost::mutex readyMutex;  // guards ready; nothing else is taken under it
  boost::shared_ptr<Model> ready;

  boost::mutex factoryMutex;  // guards the two factories
  Model::P2PManagerFactory p2pFactory;
  Model::BackupManagerFactory backupFactory;

  boost::mutex peerMutex;  // guards the kept peer credentials
  std::string peerUserName;
  std::string peerPassword;

  boost::mutex queuesMutex;  // guards deviceQueues
  std::map<std::string, boost::shared_ptr<TasksQueue>> deviceQueues;
};

Globals& globals() {
  static Globals* g = new Globals();  // never destroyed: devices may outlive main
  return *g;
}

}  // namespace

// ---- Process-wide instance ---------------------------------------------------

Model* Model::instance() {
  Globals& g = globals();
  {
    boost::lock_guard<boost::mutex> readyLock(g.readyMutex);
    if (g.ready) return g.ready.get();
  }
  boost::lock_guard<boost::recursive_mutex> lock(g.modelMutex);
  // Also the way back in for the devices made while the Model loads them.
  if (g.model) return g.model.get();
  boost::shared_ptr<Model> model(new Model());
  model->m_self = model;
  g.model = model;
  model->loadDevices();
  boost::lock_guard<boost::mutex> readyLock(g.readyMutex);
  g.ready = model;
  return model.get();
}

void Model::destroyInstance() {
  Globals& g = globals();
  boost::shared_ptr<Model> last;
  boost::shared_ptr<Model> lastReady;
  {
    boost::lock_guard<boost::recursive_mutex> lock(g.modelMutex);
    if (!g.model) return;
    {
      boost::lock_guard<boost::mutex> queuesLock(g.queuesMutex);
      g.deviceQueues.clear();
    }
    {
      boost::lock_guard<boost::mutex> readyLock(g.readyMutex);
      lastReady.swap(g.ready);
    }
    last.swap(g.model);
  }
  // The Model (and with it its devices) may end here, outside the lock, so
  // that a device's destruction can never wait on a thread asking for the
  // instance.
}

boost::shared_ptr<Model> Model::existing() {
  Globals& g = globals();
  {
    boost::lock_guard<boost::mutex> readyLock(g.readyMutex);
    if (g.ready) return g.ready;
  }
  boost::lock_guard<boost::recursive_mutex> lock(g.modelMutex);
  return g.model;
}

Model::State::Value Model::currentState() {
  boost::shared_ptr<Model> model = existing();
  return model ? model->state() : State::Initial;
}

void Model::setP2PManagerFactory(P2PManagerFactory factory) {
  Globals& g = globals();
  boost::lock_guard<boost::mutex> lock(g.factoryMutex);
  g.p2pFactory = std::move(factory);
}

Model::P2PManagerFactory Model::p2pManagerFactory() {
  Globals& g = globals();
  boost::lock_guard<boost::mutex> lock(g.factoryMutex);
  return g.p2pFactory;
}

void Model::setBackupManagerFactory(BackupManagerFactory factory) {
  Globals& g = globals();
  boost::lock_guard<boost::mutex> lock(g.factoryMutex);
  g.backupFactory = std::move(factory);
}

// ---- Construction ------------------------------------------------------------

Model::Model()
    : m_error(0, 0),
      m_tasks(TasksQueue::create()),
      m_db(new DbHelper(nullptr)),
      m_cloud(new HalvioClient(cloudSettings())) {
  setState(State::Initial);
}

Model::~Model() {
  boost::shared_ptr<ModelBackup> backup;
  {
    boost::lock_guard<boost::mutex> lock(m_backupMutex);
    backup = m_backup;
  }
  if (backup) {
    // Ordered end: back to Init (a running upload stops at its next progress
    // report), then the backup's queue is drained and its loader joined while
    // the Model is still whole.
    backup->reset();
    backup->shutdown();
  }
  // Work still waiting on the Model's own queue would find a Model half gone.
  m_tasks->clear();
}

void Model::loadDevices() {
  try {
    std::vector<boost::shared_ptr<Device>> stored;
    m_db->getDevices(stored);
    sortDevices(stored);
    boost::lock_guard<boost::recursive_mutex> lock(m_devicesMutex);
    m_devices = std::move(stored);
    for (const auto& device : m_devices) device->loadShares();
    devicesChanged(m_devices);
  } catch (const std::exception& e) {
    // The Model still comes up, with the devices read so far (none here).
    HALVIO_LOG("Model: cannot load the stored devices: " << halvio::quotedForLog(e.what()));
  }
}

// ---- State switch ------------------------------------------------------------

boost::shared_ptr<Model::State> Model::stateObject() const {
  boost::lock_guard<boost::mutex> lock(m_stateMutex);
  return m_state;
}

boost::shared_ptr<Model::State> Model::makeState(State::Value value) {
  switch (value) {
    case State::Cached:
      return boost::shared_ptr<State>(new CachedState(*this));
    case State::Login:
      return boost::shared_ptr<State>(new LoginState(*this));
    case State::Online:
      return boost::shared_ptr<State>(new OnlineState(*this));
    case State::Logout:
      return boost::shared_ptr<State>(new LogoutState(*this));
    case State::Initial:
    default:
      return boost::shared_ptr<State>(new InitialState(*this));
  }
}

void Model::setState(State::Value value) {
  boost::shared_ptr<State> next;
  std::uint64_t switchNumber = 0;
  {
    // Exit, install and number the switch under one lock, so concurrent
    // switches are ordered; the old state object lives on while a caller of
    // one of its operations still holds it.
    boost::lock_guard<boost::mutex> lock(m_stateMutex);
    if (m_state) m_state->exit(value);
    next = makeState(value);
    m_state = next;
    m_stateValue.store(value);
    switchNumber = ++m_switchCount;
  }
  // enter may run for the whole device-list refresh and the peer-network
  // sign-in, and may itself switch the state: no lock here.
  next->enter();

  boost::lock_guard<boost::recursive_mutex> announceLock(m_announceMutex);
  // A later switch that was announced already wins: announcing this older
  // value now would leave subscribers believing in a state that is gone.
  if (switchNumber < m_lastAnnounced) return;
  m_lastAnnounced = switchNumber;
  stateChanged(value);
}

// ---- Error record ------------------------------------------------------------

void Model::setError(std::int64_t code, std::int32_t type, const std::string& cause) {
  Error error(code, type, cause);
  boost::lock_guard<boost::mutex> lock(m_errorMutex);
  m_error = error;
}

Model::Error Model::lastError() const {
  boost::lock_guard<boost::mutex> lock(m_errorMutex);
  return m_error;
}

std::string Model::lastRefreshError() const {
  boost::lock_guard<boost::mutex> lock(m_errorMutex);
  return m_refreshError;
}

std::map<std::string, std::string> Model::notStored() const {
  boost::lock_guard<boost::mutex> lock(m_errorMutex);
  return m_notStored;
}

void Model::noteStored(const std::string& what, const std::string& error) {
  boost::lock_guard<boost::mutex> lock(m_errorMutex);
  if (error.empty()) {
    m_notStored.erase(what);
  } else {
    m_notStored[what] = error;
  }
}

bool Model::hasActiveUser() {
  try {
    DbHelper db(nullptr);
    return db.hasActiveUser();
  } catch (const std::exception& e) {
    // Callers run on tunnel threads and inside state switches; an unreadable
    // database means no user is known.
    HALVIO_LOG("Model: cannot read the active user: " << halvio::quotedForLog(e.what()));
    return false;
  }
}

// ---- Devices -----------------------------------------------------------------

std::vector<boost::shared_ptr<Device>> Model::devices() const {
  boost::lock_guard<boost::recursive_mutex> lock(m_devicesMutex);
  return m_devices;
}

boost::shared_ptr<Device> Model::findDevice(const char* id) const {
  if (!id) return boost::shared_ptr<Device>();
  const std::string wanted(id);
  boost::lock_guard<boost::recursive_mutex> lock(m_devicesMutex);
  for (const auto& device : m_devices) {
    if (device->id() == wanted) return device;
  }
  return boost::shared_ptr<Device>();
}

boost::shared_ptr<TasksQueue> Model::taskQueueForDevice(const Device& device) {
  Globals& g = globals();
  boost::lock_guard<boost::mutex> lock(g.queuesMutex);
  boost::shared_ptr<TasksQueue>& queue = g.deviceQueues[device.id()];
  if (!queue) queue = TasksQueue::create();
  return queue;
}

// ---- Kept peer-network credentials --------------------------------------------

std::string Model::peerUserName() {
  Globals& g = globals();
  boost::lock_guard<boost::mutex> lock(g.peerMutex);
  return g.peerUserName;
}

std::string Model::peerPassword() {
  Globals& g = globals();
  boost::lock_guard<boost::mutex> lock(g.peerMutex);
  return g.peerPassword;
}

void Model::setPeerCredentials(const std::string& user, const std::string& password) {
  Globals& g = globals();
  boost::lock_guard<boost::mutex> lock(g.peerMutex);
  g.peerUserName = user;
  g.peerPassword = password;
}

// ---- Network side --------------------------------------------------------------

void Model::setConnectionType(ConnectionType_t type) {
  m_connectionType.store(type);
  stateObject()->onConnectionTypeChanged(type);
}

boost::shared_ptr<ModelBackup> Model::backup(const BackupManagerFactory& fallback) {
  boost::lock_guard<boost::mutex> lock(m_backupMutex);
  if (!m_backup) {
    BackupManagerFactory factory;
    {
      Globals& g = globals();
      boost::lock_guard<boost::mutex> factoryLock(g.factoryMutex);
      factory = g.backupFactory;
    }
    if (factory) m_backup = factory();
    if (!m_backup && fallback) m_backup = fallback();
    if (!m_backup) throw std::logic_error("Model: no photo backup to make");
    m_backup->rescan();
  }
  return m_backup;
}
