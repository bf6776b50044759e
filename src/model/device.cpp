#include "model/device.h"

#include <exception>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/locks.hpp>

#include "model/device_impl.h"
#include "model/media_server_client.h"
#include "model/model.h"
#include "model/tasks_queue.h"
#include "platform/log.h"

namespace {

// The device whose event-queue task the current thread is running, if any.
thread_local const Device::_impl* t_eventWorkerOf = nullptr;

class EventWorkerMark {
 public:
  explicit EventWorkerMark(const Device::_impl* device) : m_previous(t_eventWorkerOf) {
    t_eventWorkerOf = device;
  }
  ~EventWorkerMark() { t_eventWorkerOf = m_previous; }
  EventWorkerMark(const EventWorkerMark&) = delete;
  EventWorkerMark& operator=(const EventWorkerMark&) = delete;

 private:
  const Device::_impl* m_previous;
};

// Shared by a waiting dispatcher and its task: whoever ends last frees it, so
// an interrupted waiter leaves nothing dangling.
struct DispatchWait {
  boost::mutex mutex;
  boost::condition_variable cond;
  bool done = false;

  void release() {
    {
      boost::lock_guard<boost::mutex> lock(mutex);
      done = true;
    }
    cond.notify_all();
  }
};

// Releases the waiter when the task has run, and also when the task is
// dropped unrun (its function object destroyed), so no waiter hangs.
struct DispatchRelease {
  boost::shared_ptr<DispatchWait> wait;
  ~DispatchRelease() { wait->release(); }
};

}  // namespace

// ---- Device::_impl --------------------------------------------------------------

Device::_impl::_impl(Device& owner, const std::string& id, const std::string& name,
                     const char* address, const boost::posix_time::ptime& accessTime)
    : m_owner(owner),
      m_id(id),
      m_eventQueue(TasksQueue::create()),
      m_dbQueue(TasksQueue::create()),
      m_mediaQueue(TasksQueue::create()),
      m_machine(*this),
      m_accessTime(accessTime),
      m_address(address ? address : ""),
      m_lastAddress(m_address),
      m_name(name.empty() ? id : name),
      m_modelLink(boost::make_shared<ModelLink>()) {
  m_info.lanAddress = "-1";
  m_info.online = 3;
  m_info.userName = id;
  subscribeToModel();
}

Device::_impl::~_impl() {
  m_eventQueue->clear();
  m_dbQueue->clear();
  m_mediaQueue->clear();
  {
    boost::lock_guard<boost::recursive_mutex> lock(m_modelLink->mutex);
    m_modelLink->target = nullptr;
  }
  m_modelSubscription.disconnect();
}

void Device::_impl::subscribeToModel() {
  m_modelLink->target = this;
  boost::shared_ptr<ModelLink> link = m_modelLink;
  // A device made while no Model exists (a refresh or task still running
  // after the application released it) must not make a new one.
  const boost::shared_ptr<Model> model = Model::existing();
  if (!model) return;
  // The slot runs only while this Model emits: it may hold it plainly.
  Model* const owner = model.get();
  m_modelSubscription = model->stateChanged.connect([link, owner](Model::State::Value value) {
    if (value != Model::State::Cached || owner->reachesDevicesOffline()) return;
    boost::lock_guard<boost::recursive_mutex> lock(link->mutex);
    if (!link->target) return;
    try {
      link->target->dispatch_event(DeviceEvent{DeviceEvent::disconnect_finished, 0}, false);
    } catch (const std::exception& e) {
      // A device not (or no longer) owned by a shared pointer cannot queue.
      HALVIO_LOG("Device: cannot post disconnect_finished: " << halvio::quotedForLog(e.what()));
    }
  });
}

void Device::_impl::addEventTask(std::function<void()> fn, const std::string& name, int flags) {
  const _impl* self = this;
  m_eventQueue->addTask(
      [self, fn = std::move(fn)]() {
        EventWorkerMark mark(self);
        fn();
      },
      name, flags);
}

bool Device::_impl::onEventWorker() const {
  return t_eventWorkerOf == this;
}

void Device::_impl::dispatch_event(const DeviceEvent& event, bool wait) {
  if (onEventWorker()) {
    m_machine.process(event);
    return;
  }
  boost::shared_ptr<Device> device = m_owner.shared_from_this();
  boost::shared_ptr<DispatchWait> waiter;
  boost::shared_ptr<DispatchRelease> dropGuard;
  if (wait) {
    waiter = boost::make_shared<DispatchWait>();
    dropGuard.reset(new DispatchRelease{waiter});
  }
  // A queued connect is no longer queued once it has run, or when it was
  // dropped unrun (the guard goes with the task): Device::connect queues the
  // next one then.
  boost::shared_ptr<void> connectDropped;
  if (event.kind == DeviceEvent::start_connect)
    connectDropped.reset(static_cast<void*>(nullptr), [device](void*) { device->impl().m_connectQueued = false; });
  const std::uint64_t connectsEndedAtAsk = m_connectsEnded.load();
  addEventTask(
      [device, event, waiter, dropGuard, connectDropped, connectsEndedAtAsk]() {
        // A connect that ended since this one was asked for answers it.
        const bool answered = event.kind == DeviceEvent::start_connect &&
                              device->impl().m_connectsEnded.load() != connectsEndedAtAsk;
        try {
          if (!answered) device->impl().m_machine.process(event);
        } catch (...) {
          if (event.kind == DeviceEvent::start_connect) device->impl().m_connectQueued = false;
          if (waiter) waiter->release();
          throw;
        }
        if (event.kind == DeviceEvent::start_connect) device->impl().m_connectQueued = false;
        if (waiter) waiter->release();
      },
      "Dispatch event");
  connectDropped.reset();  // only the queued task holds it now
  dropGuard.reset();  // only the queued task holds it now
  if (!wait) return;
  boost::unique_lock<boost::mutex> lock(waiter->mutex);
  while (!waiter->done) waiter->cond.wait(lock);  // an interruption point
}

bool Device::_impl::settleQueuedEvents(std::chrono::milliseconds limit) {
  boost::shared_ptr<DispatchWait> waiter = boost::make_shared<DispatchWait>();
  boost::shared_ptr<DispatchRelease> dropGuard(new DispatchRelease{waiter});
  // The queue is serial: once this task runs, everything before it has.
  addEventTask([dropGuard]() {}, "Settle events");
  dropGuard.reset();  // only the queued task holds it now
  boost::unique_lock<boost::mutex> lock(waiter->mutex);
  if (limit == std::chrono::milliseconds::max()) {
    while (!waiter->done) waiter->cond.wait(lock);  // an interruption point
    return true;
  }
  const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + limit;
  while (!waiter->done) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    waiter->cond.timed_wait(lock, boost::posix_time::milliseconds(left.count()));  // an interruption point
  }
  return true;
}

// Effects of the machine.

void Device::_impl::announce() {
  m_owner.stateChanged(m_owner);
}

void Device::_impl::forgetAddress() {
  boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
  m_address.clear();
}

void Device::_impl::forgetLanAddress() {
  boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
  m_info.resetLocalAddress();
}

bool Device::_impl::modelOnline() {
  // Signed in, or an offline view that reaches the devices at home.
  return Model::devicesUsableNow();
}

// Guarded fields.

std::string Device::_impl::address() const {
  boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
  return m_address;
}

std::string Device::_impl::name() const {
  boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
  return m_name;
}

DeviceInfo Device::_impl::info() const {
  boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
  return m_info;
}

namespace {

// A record's LAN address that names one ("-1": not known, "": searched,
// nothing found).
bool namesLanAddress(const std::string& address) { return !address.empty() && address != "-1"; }

}  // namespace

void Device::_impl::setInfo(const DeviceInfo& info) {
  boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
  if (!info.alias.empty()) m_name = info.alias;
  m_info = info;
  m_info.userName = m_id;  // the id of a device never changes
  if (namesLanAddress(info.lanAddress)) m_lastLanAddress = info.lanAddress;
}

std::string Device::_impl::lastLanAddress() const {
  boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
  return m_lastLanAddress;
}

std::string Device::_impl::lastAddress() const {
  boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
  return m_lastAddress;
}

void Device::_impl::restoreLastAddress(const std::string& address) {
  boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
  m_lastAddress = address;
  // A tunnel address is no place on the local network to try.
  if (m_lastLanAddress.empty() && namesLanAddress(address) && !MediaServerClient::isTunnelAddress(address))
    m_lastLanAddress = address;
}

void Device::_impl::setLanAddress(const std::string& address) {
  boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
  m_info.lanAddress = address;
  if (namesLanAddress(address)) m_lastLanAddress = address;
  if (m_failedLanAddress == address) m_failedLanAddress.clear();
}

bool Device::_impl::lanCheckFailedAt(const std::string& address) const {
  boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
  return !address.empty() && m_failedLanAddress == address;
}

void Device::_impl::noteLanCheckFailed(const std::string& address) {
  boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
  m_failedLanAddress = address;
}

namespace {

bool operator==(const DeviceInfo::Firmware& a, const DeviceInfo::Firmware& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch;
}

// The record's field takes after's value when after differs from before.
template <typename T>
void takeChange(const T& before, const T& after, T& current) {
  if (!(after == before)) current = after;
}

}  // namespace

void Device::_impl::applyInfoChanges(const DeviceInfo& before, const DeviceInfo& after) {
  boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
  if (after.alias != before.alias) {
    m_info.alias = after.alias;
    if (!after.alias.empty()) m_name = after.alias;
  }
  takeChange(before.model, after.model, m_info.model);
  takeChange(before.cloudId, after.cloudId, m_info.cloudId);
  takeChange(before.serial, after.serial, m_info.serial);
  takeChange(before.lanAddress, after.lanAddress, m_info.lanAddress);
  if (after.lanAddress != before.lanAddress && namesLanAddress(after.lanAddress))
    m_lastLanAddress = after.lanAddress;
  takeChange(before.smbUser, after.smbUser, m_info.smbUser);
  takeChange(before.firmware, after.firmware, m_info.firmware);
  takeChange(before.isOwner, after.isOwner, m_info.isOwner);
  takeChange(before.online, after.online, m_info.online);
}

void Device::_impl::setOnlineState(std::int32_t value) {
  boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
  m_info.online = value;
}

boost::posix_time::ptime Device::_impl::accessTime() const {
  boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
  return m_accessTime;
}

void Device::_impl::setAccessTime(const boost::posix_time::ptime& time) {
  boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
  m_accessTime = time;
}

// ---- Device ---------------------------------------------------------------------

Device::Device(const std::string& id, const std::string& name, const char* address,
               const boost::posix_time::ptime& accessTime)
    : m_impl(new _impl(*this, id, name, address, accessTime)) {}

Device::~Device() = default;

const std::string& Device::id() const { return m_impl->m_id; }
std::string Device::ip() const { return m_impl->address(); }
std::string Device::lastAddress() const { return m_impl->lastAddress(); }
void Device::restoreLastAddress(const std::string& address) { m_impl->restoreLastAddress(address); }
std::string Device::name() const { return m_impl->name(); }

Device::State Device::state() const {
  return static_cast<State>(m_impl->m_machine.stateValue());
}

std::int32_t Device::connectionType() const { return m_impl->m_machine.connectionType(); }

DeviceInfo Device::info() const { return m_impl->info(); }

void Device::setInfo(const DeviceInfo& info) {
  m_impl->setInfo(info);
  infoChanged(*this);
}

void Device::setOnlineState(std::int32_t value) {
  m_impl->setOnlineState(value);
  infoChanged(*this);
}

boost::posix_time::ptime Device::accessTime() const { return m_impl->accessTime(); }
void Device::setAccessTime(const boost::posix_time::ptime& time) { m_impl->setAccessTime(time); }

bool Device::connect(bool wait) {
  State current = state();
  if (wait && current == SignedOut && !m_impl->onEventWorker()) {
    // The sign-in result may still wait on the event queue behind other work.
    if (!m_impl->settleQueuedEvents(kQueuedEventsWait)) {
      HALVIO_LOG("Device " << halvio::quotedForLog(id()) << ": events still queued after "
                           << std::chrono::duration_cast<std::chrono::seconds>(kQueuedEventsWait).count()
                           << " s; the device counts as signed out");
    }
    current = state();
  }
  if (current != Disconnecting && current != Disconnected) return false;
  // One connect queued at a time: one asked for before the queued one has
  // run (the state still reads Disconnected: a screen and its share list
  // asking together) is that connect, not a second try after it fails. Not
  // while Disconnecting: the machine drops a connect queued then, so a later
  // one must be queued behind the disconnect's end.
  if (current == Disconnected && !m_impl->onEventWorker() && m_impl->m_connectQueued.exchange(true)) {
    if (wait) m_impl->settleQueuedEvents(std::chrono::milliseconds::max());
    return true;
  }
  m_impl->dispatch_event(DeviceEvent{DeviceEvent::start_connect, 0}, wait);
  return true;
}

std::uint64_t Device::connectsEnded() const { return m_impl->m_connectsEnded.load(); }

void Device::waitWhileConnecting() {
  struct Wake {
    boost::mutex mutex;
    boost::condition_variable cond;
  };
  boost::shared_ptr<Wake> wake = boost::make_shared<Wake>();
  // The machine stores the new state before it announces it, and the slot
  // takes the mutex before waking, so a state read under the mutex cannot
  // miss the change.
  boost::signals2::scoped_connection subscription = stateChanged.connect([wake](Device&) {
    { boost::lock_guard<boost::mutex> lock(wake->mutex); }
    wake->cond.notify_all();
  });
  boost::unique_lock<boost::mutex> lock(wake->mutex);
  while (state() == Connecting) wake->cond.wait(lock);
}

bool Device::disconnect(bool wait) {
  const State current = state();
  if (current != Connecting && current != Connected) return false;
  m_impl->dispatch_event(DeviceEvent{DeviceEvent::start_disconnect, 0}, wait);
  return true;
}

void Device::connectFinished(std::int32_t connectionType) {
  m_impl->dispatch_event(DeviceEvent{DeviceEvent::connect_finished, connectionType}, false);
}

void Device::loginFinished(std::int32_t code) {
  m_impl->dispatch_event(DeviceEvent{DeviceEvent::login_finished, code}, false);
}

void Device::onLogout() {
  setOnlineState(0);
  m_impl->setConnectError(std::string());
  if (!disconnect(false)) {
    m_impl->dispatch_event(DeviceEvent{DeviceEvent::logout_started, 0}, false);
  }
}

void Device::disconnectFinished() {
  m_impl->dispatch_event(DeviceEvent{DeviceEvent::disconnect_finished, 0}, false);
}

void Device::releaseOffline(bool connect) {
  m_impl->dispatch_event(DeviceEvent{DeviceEvent::login_finished, 0}, false);
  if (!connect) return;
  // Queued behind the release, as Device::connect queues one.
  m_impl->m_connectQueued = true;
  m_impl->dispatch_event(DeviceEvent{DeviceEvent::start_connect, 0}, false);
}

void Device::withdrawOffline() {
  if (!disconnect(false)) m_impl->dispatch_event(DeviceEvent{DeviceEvent::logout_started, 0}, false);
}

boost::shared_ptr<Device> makeDevice(const std::string& id, const std::string& name) {
  return boost::make_shared<Device>(id, name, nullptr,
                                    boost::posix_time::ptime(boost::posix_time::neg_infin));
}
