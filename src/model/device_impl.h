#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/ptr_container/ptr_vector.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "cloud/device_info.h"
#include "model/device.h"
#include "model/device_event.h"
#include "model/device_state_machine.h"
#include "model/share.h"

class MediaServerClient;
class TasksQueue;

// The data and the state machine of one Device (internal to the model code).
//
// Locks, one per piece of state:
// - m_fieldsMutex: name, address, record, access time, the last connect and
//   share-list errors, the problems logged and the media-server control
//   fields and client; held only to copy or write them, never across a call
//   out;
// - m_mediaMutex: the media server's check (its number and result); the
//   check takes m_fieldsMutex inside it to store the control fields, and
//   nothing takes it the other way round;
// - m_deviceMutex (recursive): the share list, held by LockedShares/
//   LockedShare holders; taken before any database connection;
// - m_connectMutex: held by the connect and disconnect actions for their run;
// - the machine and m_eventWorker marking belong to the event-queue worker.
class Device::_impl : private DeviceStateMachine::Effects {
 public:
  _impl(Device& owner, const std::string& id, const std::string& name, const char* address,
        const boost::posix_time::ptime& accessTime);
  ~_impl() override;

  // The only way an event reaches the machine. On the device's own event
  // worker the event is processed at once (queued behind the running
  // transition when called from inside one). Elsewhere it is posted as a
  // "Dispatch event" task; with wait the call returns once that task has
  // run, or was dropped unrun. Throws boost::bad_weak_ptr off the worker when
  // no shared pointer owns the device (nothing is queued then).
  void dispatch_event(const DeviceEvent& event, bool wait);

  // Waits until every event task queued before this call has run (or was
  // dropped), for at most limit (milliseconds::max(): no limit); true when
  // they have. Off the event worker only. An interruption point.
  bool settleQueuedEvents(std::chrono::milliseconds limit);

  // Posts work on the event queue, marking the worker as this device's while
  // it runs, so that dispatches from inside it are processed inline. Every
  // task of the event queue goes through here.
  void addEventTask(std::function<void()> fn, const std::string& name, int flags = 0);
  // The calling thread is running a task of this device's event queue.
  bool onEventWorker() const;

  // The connect and disconnect actions (run inside the machine).
  void connectDevice();
  void disconnectDevice();
  // Stores the address of a connect that got one; it is the last connect's
  // address from now on (the device's row is saved when that changed).
  void setAddress(const std::string& address);

  // The media server. mediaClient: the client for the current kind of address
  // (local or tunnel), made when there is none or the kind changed; callers
  // keep the returned pointer for their request. startMediaCheck: called by a
  // connect that got address; the check is Checking from now on and runs as
  // a "Check media server" task on the media queue (a check still waiting
  // there is dropped). probeMediaServer: that task; records its result (and,
  // when found, the control fields) only while no later connect has started
  // another check, then emits mediaServerChecked. controlUrl: a copy of the
  // control URL.
  boost::shared_ptr<MediaServerClient> mediaClient();
  void startMediaCheck(const std::string& address);
  void probeMediaServer(std::uint64_t check, const std::string& address);
  std::string controlUrl() const;
  Device::MediaServer mediaServer() const;
  std::string mediaServerProblem() const;
  Device::MediaServer awaitMediaServerCheck(std::chrono::steady_clock::time_point end) const;
  // A listing's pairing found the media server silent (it used its whole
  // budget): NotAnswering with problem, and no listing asks it again until
  // its back-off has passed (30 s, then twice as long each time it stays
  // silent, 5 minutes at most). A pairing that got its answer ends the
  // back-off (Found again); so does the next connect's check.
  void mediaServerSilent(const std::string& problem);
  void mediaServerAnswered();
  // Whether a listing's pairing may ask the media server now: found, or
  // found silent by a pairing whose back-off has passed.
  bool mediaServerWorthAsking() const;

  // The share-list request ("Request shares", on the event queue) and the
  // reading of the stored shares ("Query DB", on the database queue).
  void requestShares();
  void readShares();

  // Copies and writes of the guarded fields.
  std::string address() const;
  std::string name() const;
  DeviceInfo info() const;
  void setInfo(const DeviceInfo& info);
  // Writes into the record only the fields in which after differs from
  // before (a copy taken earlier), so that what another thread wrote
  // meanwhile into the other fields stays. A changed non-empty alias becomes
  // the name, as in setInfo. The id never changes.
  void applyInfoChanges(const DeviceInfo& before, const DeviceInfo& after);
  void setOnlineState(std::int32_t value);
  // The last LAN address a record of the device named (its device list or
  // the connect's refresh), or the device's last connect on the local
  // network (also one of an earlier run, from its stored row): kept when
  // the record forgets its own ("-1" on every way back to Disconnected) or a
  // search found nothing, so that a connect can try the device there first.
  // Empty when none ever did.
  std::string lastLanAddress() const;
  // The address of the device's last connect (see Device::lastAddress).
  std::string lastAddress() const;
  // Takes the stored last connect's address (from the device's row); a
  // local one is where a connect tries the device first.
  void restoreLastAddress(const std::string& address);
  // The record's LAN address := address (a local check found the device
  // there); remembered as above.
  void setLanAddress(const std::string& address);
  // The last address on the local network whose check failed (the device
  // did not name itself there in time): a connect does not try it first
  // again until a connect confirms it (setLanAddress or setAddress with
  // it); empty when none failed since.
  bool lanCheckFailedAt(const std::string& address) const;
  void noteLanCheckFailed(const std::string& address);
  boost::posix_time::ptime accessTime() const;
  void setAccessTime(const boost::posix_time::ptime& time);
  // The error texts of the last connect and share-list request. A lost
  // connection (loseConnection) logs its text as the device's problem and
  // keeps it as the connect error.
  std::string connectError() const;
  std::string sharesError() const;
  void setConnectError(const std::string& text);
  // What the connect under way waits for (Device::connectWaitingFor); set by
  // the connector before each of its waits, emptied when the connect ends.
  std::string connectWaitingFor() const;
  void setConnectWaitingFor(const std::string& text);
  void loseConnection(const std::string& text);
  void setSharesError(const std::string& text);
  // The device's problems in the log: each line (the device's id in front)
  // once for as long as the device has not answered over SMB since it was
  // logged, so a cause that stays while retries and several screens ask
  // again is written once; a new cause is a new line. unreachable: the line
  // says the device cannot be reached. answered() ends the spell, and says
  // so in the log when the device had been logged unreachable. Any thread.
  void logProblem(const std::string& line, bool unreachable = false);
  void answered();

  Device& m_owner;
  const std::string m_id;

  boost::ptr_vector<Share> m_shares;  // guarded by m_deviceMutex
  boost::recursive_mutex m_deviceMutex;
  std::atomic<bool> m_refreshing{false};
  // A start_connect is queued and has not run yet: a connect asked for
  // meanwhile is that one (Device::connect), not another try after it.
  std::atomic<bool> m_connectQueued{false};
  // Connect actions ended so far. A queued connect finds a connect that
  // ended after it was asked for (one run inline on the worker for a share
  // list, say) to be its answer: a failure stays the result until the user
  // asks again, never a second try in a row.
  std::atomic<std::uint64_t> m_connectsEnded{0};
  std::atomic<bool> m_guestSession{false};  // see Device::guestSession

  boost::shared_ptr<TasksQueue> m_eventQueue;
  boost::mutex m_connectMutex;
  boost::shared_ptr<TasksQueue> m_dbQueue;
  boost::shared_ptr<TasksQueue> m_mediaQueue;  // the media server's checks

  DeviceStateMachine m_machine;

 private:
  // Effects of the machine.
  void announce() override;
  void forgetAddress() override;
  void forgetLanAddress() override;
  void connectAction() override { connectDevice(); }
  void disconnectAction() override { disconnectDevice(); }
  bool modelOnline() override;

  void subscribeToModel();

  mutable boost::mutex m_fieldsMutex;
  boost::posix_time::ptime m_accessTime;
  std::string m_address;
  std::string m_lastAddress;  // see Device::lastAddress
  std::string m_name;
  DeviceInfo m_info;
  std::string m_lastLanAddress;  // see lastLanAddress
  std::string m_failedLanAddress;  // see lanCheckFailedAt
  std::string m_controlUrl;
  std::string m_controlHost;
  std::string m_controlPath;
  boost::shared_ptr<MediaServerClient> m_mediaClient;
  std::string m_connectError;  // see Device::connectError
  std::string m_connectWaitingFor;  // see Device::connectWaitingFor
  std::string m_sharesError;   // see Device::sharesError
  std::set<std::string> m_loggedProblems;  // see logProblem
  bool m_loggedUnreachable = false;
  // The media server's check: its result, and the number of the last check
  // started (a check records its result only while it is the last).
  // m_mediaCond is signalled when a check records its result.
  mutable boost::mutex m_mediaMutex;
  mutable boost::condition_variable m_mediaCond;
  std::uint64_t m_mediaCheck = 0;
  Device::MediaServer m_mediaServer = Device::MediaServer::NotChecked;
  std::string m_mediaProblem;
  // See mediaServerSilent: the back-off in force (0: none) and its end.
  std::chrono::milliseconds m_mediaBackoff{0};
  std::chrono::steady_clock::time_point m_mediaRetryAt;

  // The Model's state slot reaches the device through this link, which the
  // destructor cuts under its lock, so a slot running on another thread
  // never touches a device being destroyed.
  struct ModelLink {
    boost::recursive_mutex mutex;  // a slot may re-enter on the device's worker
    _impl* target = nullptr;
  };
  boost::shared_ptr<ModelLink> m_modelLink;
  boost::signals2::scoped_connection m_modelSubscription;
};
