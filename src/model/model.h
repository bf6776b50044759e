#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "model/model_error.h"
#include "model/model_state.h"

struct CloudSettings;
class DbHelper;
class Device;
class HalvioClient;
class ModelBackup;
class P2PManager;
class TasksQueue;

// The one process-wide object through which the screens reach the core: the
// sign-in state, the last sign-in/sign-out error, the known devices, the local
// database, the cloud client, the peer-to-peer manager and the photo backup.
//
// Lifetime: made by the first instance() call, released by destroyInstance()
// (the object itself ends when the last shared holder lets go). Tests point
// HALVIO_HOME at a temporary folder and destroy the instance after each case.
//
// Threads and locks (one lock per piece of state):
// - the state object and its value: m_stateMutex (switches are serialised but
//   State::enter runs unlocked); value() is atomic for readers;
// - stateChanged emissions: m_announceMutex (recursive), so that the last value
//   announced is always the state installed last;
// - m_error, m_refreshError, m_peerError and m_notStored: m_errorMutex;
//   m_devices: m_devicesMutex (recursive, held by every walk of the list and
//   while devicesChanged is emitted);
// - the kept peer credentials: a process-wide mutex (peerCredentials());
// - the active user's row as sign-in and sign-out write it: m_sessionMutex;
// - m_connectionType is atomic; m_backup is made once under m_backupMutex;
// - the route kinds of open tunnel connections: m_routeMutex;
// - the Model's own queue (m_tasks) runs "Leave device" and "Restart tunnel";
// - m_p2p is set once by start() (on the main thread) before anything uses it;
//   a Model without a P2PManager (before start, or with no factory installed)
//   skips every peer-network call.
class Model {
 public:
  // The phone's network as last reported.
  enum ConnectionType_t : std::int32_t {
    ConnectionUnknown = 0,
    ConnectionNone = 1,
    ConnectionWiFi = 2,
    ConnectionCellular = 3,
  };

  typedef ModelError Error;
  typedef ModelState State;

  // Makes the peer-to-peer manager in start(); the Model never destroys it.
  typedef std::function<P2PManager*()> P2PManagerFactory;
  // Makes the photo backup (a BackupManager) on the first backup() call.
  // Installed, it replaces the product's own, which the backup library passes
  // to backup() (tests give theirs a fake photo library).
  typedef std::function<boost::shared_ptr<ModelBackup>()> BackupManagerFactory;

  // The process-wide Model, made on the first call: opens the database
  // (errors reach the caller; nothing is stored and a later call tries again),
  // makes the cloud client, enters state 0 and loads the stored devices.
  static Model* instance();
  // Releases the process-wide Model and the per-device listing queues.
  static void destroyInstance();
  // The process-wide Model if there is one; never makes it.
  static boost::shared_ptr<Model> existing();
  // The current state of the process-wide Model, Initial when there is none.
  static State::Value currentState();

  static void setP2PManagerFactory(P2PManagerFactory factory);
  static void setBackupManagerFactory(BackupManagerFactory factory);
  // Where the cloud client of a Model made from now on reaches the service
  // (the product's defaults until set). Thread-safe.
  static void setCloudSettings(const CloudSettings& settings);
  static CloudSettings cloudSettings();

  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Signals. stateChanged is emitted on the switching thread after the new
  // state's enter; connectionTypeChanged is never emitted by the Model.
  boost::signals2::signal<void(State::Value)> stateChanged;
  boost::signals2::signal<void(ConnectionType_t)> connectionTypeChanged;
  boost::signals2::signal<void(bool)> deviceListRequest;
  boost::signals2::signal<void(const std::vector<boost::shared_ptr<Device>>&)> devicesChanged;

  // Sign-in state.
  State::Value state() const { return static_cast<State::Value>(m_stateValue.load()); }
  // Exit the current state, install the new one, enter it, announce it. May
  // be called from any thread, also from inside a state's own operation.
  void setState(State::Value value);
  // The installed state object; the caller's copy keeps it alive while one of
  // its operations runs, even when that operation switches the state.
  boost::shared_ptr<State> stateObject() const;

  // Error record; cause: what actually went wrong (Error::cause()).
  void setError(std::int64_t code, std::int32_t type, const std::string& cause = std::string());
  Error lastError() const;
  // Why the last device-list refresh kept the known devices (the cloud
  // request's or the database's error); empty when it worked.
  std::string lastRefreshError() const;
  // Whether a device-list refresh got the service's list of the signed-in
  // account in this run (false again after a sign-out): until then the
  // known devices are the ones stored, which may be older than the account.
  bool deviceListKnown() const { return m_deviceListKnown.load(); }
  // Whether the first device-list refresh has ended (worked or not): from
  // then on the devices are what the run has, whether or not the peer
  // network's sign-in that follows it has ended.
  bool devicesFetched();
  // Why the last peer-network sign-in failed, in words naming the service
  // and the cause ("the control server peer.example:443: host not found");
  // empty after one that worked and before the first. Devices on the local
  // network work whatever it says; a device that needs the tunnel carries it
  // in its connectError().
  std::string peerNetworkError() const;
  // What the database could not store at its last attempt (kUserStored,
  // kDeviceListStored), each with its cause ("database or disk is full");
  // empty when both were stored. The run goes on without them (the offline
  // view then lacks them).
  std::map<std::string, std::string> notStored() const;
  static constexpr const char* kUserStored = "the signed-in user";
  static constexpr const char* kDeviceListStored = "the device list";

  // Whether the local database has an active user (opens its own connection).
  static bool hasActiveUser();
  // The last sign-in did not reach the cloud service (no answer, refused,
  // cut off) and was the stored user's: the Model shows that user's offline
  // view (Cached), and a sign-in may be asked again once the service answers.
  // Cleared when the next sign-in or a sign-out starts.
  bool serviceUnreached() const { return m_serviceUnreached.load(); }
  // The offline view reaches the stored devices by itself: the stored
  // user's sign-in did not reach the service (serviceUnreached) while the
  // network is a local one, so the devices are released from their
  // signed-out state and each is connected at its last LAN address once its
  // port 10000 names the serial its last device list gave; nothing waits
  // for the service. Stays while a sign-in asked again runs (what is
  // connected stays connected, and a sign-in that works takes the devices
  // over as they are); ends with an answer of the service that is no
  // sign-in (the devices are signed out), a sign-out, or the loss of the
  // network.
  bool reachesDevicesOffline() const { return m_devicesOffline.load(); }
  // Devices may be used now: signed in (Online), or reachesDevicesOffline().
  bool devicesUsable() const { return state() == State::Online || reachesDevicesOffline(); }
  // The same of the process-wide Model; false when there is none.
  static bool devicesUsableNow();
  // Why the last sign-in did not reach the service, as the sign-in failed
  // ("the cloud service at cloud.example:8443: resolve: Temporary failure
  // in name resolution"); empty once a sign-in reached it.
  std::string serviceOutage() const;

  // A copy of the device list, taken under its lock.
  std::vector<boost::shared_ptr<Device>> devices() const;
  // The first device whose id is id; empty for a null id or no match.
  boost::shared_ptr<Device> findDevice(const char* id) const;

  ConnectionType_t connectionType() const {
    return static_cast<ConnectionType_t>(m_connectionType.load());
  }
  // Starts the network side: makes the peer-to-peer manager, connects the
  // Model's slots to it, ignores SIGPIPE, then setConnectionType(type).
  void start(ConnectionType_t type);
  // Stores the type and hands it to the current state, on the caller's thread.
  void setConnectionType(ConnectionType_t type);
  // Queues a peer-network sign-in with the kept credentials on the Model's own
  // queue ("Restart tunnel") and returns at once. When it runs it signs in only
  // if the Model is still in the offline view and both credentials are set.
  void restartTunnel();

  // The peer-to-peer manager; null before start().
  P2PManager* p2p() const { return m_p2p; }
  // The photo backup, made on the first call by the installed factory (when
  // there is none, or it gives none, by fallback) and asked to rescan; the
  // same object afterwards. The Model's destructor resets it and shuts it
  // down. The backup library's BackupManager::of(model) calls it.
  boost::shared_ptr<ModelBackup> backup(const BackupManagerFactory& fallback);

  // The folder-listing queue of the device's id, made on first use; every
  // device with the same id gets the same queue.
  static boost::shared_ptr<TasksQueue> taskQueueForDevice(const Device& device);

  // The credentials of a device's SMB session where the device names no
  // SMB user of its own. Once this run's device list described the
  // devices, the kept peer-network credentials (the account as the peer
  // network knows it). Until then (the offline view, a list that did not
  // come) the stored devices were described by an earlier list: the
  // account's sign-in name and password, as the sign-in that reached the
  // service, or the stored user's that did not, used them (never the peer
  // network's user, which no device knows). ofPeerNetwork: which of the two.
  struct DeviceAccount {
    std::string user;
    std::string password;
    bool ofPeerNetwork = false;
  };
  DeviceAccount deviceAccount() const;

  // The kept peer-network credentials (process-wide), copied under their lock.
  static std::string peerUserName();
  static std::string peerPassword();
  static void setPeerCredentials(const std::string& user, const std::string& password);

  // Sign-in, sign-out and device-list refresh. All three block the calling
  // thread for the cloud and peer-network exchanges; the outcome is the state
  // announced last and lastError(). A successful login announces 2, the
  // refresh (list started, devices, list done), then 3. The account's row
  // is written (and made active) only once the service has accepted the
  // sign-in, before 3 is announced; a refused or empty user name changes
  // nothing stored. Never throws: a database that cannot store the user is
  // logged and the sign-in goes on.
  void login(const std::string& user, const std::string& password);
  // forgetUser: no user stays active (ends in 0); else ends in 1 when a user
  // is stored. A failure leaves state 4 with error type 4.
  void logout(bool forgetUser);
  // Merges the service's list into the known devices (same object per id),
  // saves and announces it; a failed request keeps the list as it was. Then
  // starts the peer network when there are devices and the manager is idle:
  // devicesFetched() holds before, so nothing on the local network waits for
  // the peer network's sign-in; only a tunnel does (resolveDeviceAddress).
  void refreshDevices();
  // Stores the list under its lock; database errors are logged, not raised.
  void saveDevices();
  // Records that what was stored (error empty) or not, for notStored().
  void noteStored(const std::string& what, const std::string& error);

  // Device services.
  // Opens the device's tunnel connection: true with the tunnel address and type
  // 1 (relay) or 2 (direct); false with address empty and type unchanged.
  // While the peer network's sign-in after a refresh runs it waits for its
  // end first (interruptibly), telling waiting (may be empty) what it waits
  // for: kWaitingForPeerSignIn, then "the peer network's tunnel to the
  // device".
  static constexpr const char* kWaitingForPeerSignIn = "the peer network's sign-in";
  bool resolveDeviceAddress(const std::string& id, std::string& address, std::int32_t& type,
                            const std::function<void(const std::string&)>& waiting = {});
  // Why the device of that id has no tunnel, in words: the peer network is
  // not signed in (and why), or what the manager said of the last try.
  std::string tunnelFailure(const std::string& id) const;
  void closePeerConnection(const std::string& id);
  // Waits (interruptibly, without limit) for the end of the first refresh,
  // refreshes the device's cloud record and stores it. A record the database
  // cannot store is logged and noted under kDeviceListStored (notStored());
  // the caller goes on with the record in memory. Only the fields the
  // refresh changed are written back, so a device-list refresh that ran
  // meanwhile keeps what it wrote. cloudFailure, when given, receives why
  // the service gave no record (or no LAN address): the cause of its first
  // failed request; empty when it answered. notFound, when given, receives
  // why none of the LAN addresses the device lists was it (see
  // HalvioClient::requestDeviceInfo).
  // waiting: as HalvioClient::requestDeviceInfo's.
  void updateDeviceInfo(Device& device, std::string* cloudFailure = nullptr, std::string* notFound = nullptr,
                        const std::function<void(const std::string&)>& waiting = {});
  // Whether the phone is on a local network (Wi-Fi, or type 5), where
  // devices are looked for at their LAN addresses.
  bool isOnLocalNetwork() const;
  // Whether the device answers at address on the local network as itself:
  // its port 10000 names the serial of its record (the last device list's,
  // kept with the device across runs), the whole check within
  // kLocalCheckLimit (checkLocalDevice). No serial known: false, nothing is
  // sent. why, when given, receives the cause of a false answer
  // ("connection refused", "another device answers there", "no device list
  // has given its serial to check it by").
  bool deviceAnswersAt(const Device& device, const std::string& address, std::string* why = nullptr) const;
  // Takes the device at index out of the list and announces the list at once;
  // its removal from the account (or its peer network) and the save follow on
  // the Model's queue. An index outside the list changes nothing.
  void leaveDevice(std::size_t index);
  // The same for this device object, found in the list under its lock (a
  // screen acts on the device its row showed, wherever a relisting put it).
  // A device no longer in the list changes nothing; returns whether it was.
  bool leaveDevice(const boost::shared_ptr<Device>& device);
  // The path of an smb URL's file on its device (the URL's host is the device
  // id); empty for a device not in the list. Cloud and URL errors reach the
  // caller as runtime errors.
  std::string devicePath(const std::string& url);
  // A web link to the file; empty (nothing sent) for a device not in the list.
  std::string createWebLink(const std::string& url, const std::string& password,
                            std::int32_t downloads, std::int64_t expiry, std::int32_t notify);

  // Slots on the peer-to-peer manager's signals (connected by start()).
  void onP2PLoginStarted(const char* user);
  void onP2PLoginFinished(int code);
  void onP2PLogoutStarted();
  void onP2PLogoutFinished(int code);
  void onPeerDisconnected(const char* peer);
  void onP2PSessionStopped();

  // The database connection the Model keeps for its own work.
  DbHelper& db() { return *m_db; }
  HalvioClient& cloud() { return *m_cloud; }

 private:
  friend class ModelState;
  // The states release and withdraw the offline view's devices.
  friend class CachedState;
  friend class InitialState;
  friend class OnlineState;
  Model();

  static P2PManagerFactory p2pManagerFactory();
  void loadDevices();
  // Device-list refresh steps (model_refresh.cpp).
  void mergeDeviceList();
  void startPeerNetwork();
  // The offline view's devices (reachesDevicesOffline), by the states:
  // releaseDevicesOffline on entering the offline view (nothing unless the
  // service was not reached on a local network; the devices are released
  // and connected the first time only); withdrawDevicesOffline when the
  // release ends without a sign-in (the devices are signed out);
  // devicesTakenOver when a sign-in worked (the devices stay as they are).
  void releaseDevicesOffline();
  void withdrawDevicesOffline();
  void devicesTakenOver() { m_devicesOffline.store(false); }
  // Makes the account the database's active user, once the service has
  // accepted its sign-in. storeDevices: store the list in memory again when
  // that made a new user row (which drops the stored catalogue).
  void storeActiveUser(const std::string& signIn, const std::string& account, bool storeDevices = true);
  // Whether signIn is the stored active user's sign-in name.
  static bool isStoredUser(const std::string& signIn);
  // Whether a sign-out came after the last sign-in began.
  bool signedOutSinceSignIn();
  // Route kind of each open tunnel connection, by device id.
  void keepRouteKind(const std::string& id, std::int32_t kind);
  std::int32_t keptRouteKind(const std::string& id);
  void forgetRouteKind(const std::string& id);
  boost::shared_ptr<State> makeState(State::Value value);

  boost::weak_ptr<Model> m_self;

  Error m_error;
  std::string m_refreshError;
  std::string m_peerError;             // see peerNetworkError()
  std::map<std::string, std::string> m_notStored;  // what -> cause, see notStored()
  // guards m_error, m_refreshError, m_peerError, m_notStored, m_serviceOutage
  // and the account's credentials
  mutable boost::mutex m_errorMutex;

  mutable boost::mutex m_stateMutex;  // guards m_state and m_switchCount
  boost::shared_ptr<State> m_state;   // never empty once constructed
  std::atomic<int> m_stateValue{0};
  std::uint64_t m_switchCount = 0;
  boost::recursive_mutex m_announceMutex;  // guards m_lastAnnounced, held while announcing
  std::uint64_t m_lastAnnounced = 0;
  // Sign-outs so far, and their number when the last sign-in began: a
  // sign-in that a sign-out overtook stores no active user any more.
  boost::mutex m_sessionMutex;  // guards both, and the active user's row against a sign-out
  std::uint64_t m_signOuts = 0;
  std::uint64_t m_signOutsAtSignIn = 0;

  boost::shared_ptr<TasksQueue> m_tasks;

  mutable boost::recursive_mutex m_devicesMutex;
  std::vector<boost::shared_ptr<Device>> m_devices;

  P2PManager* m_p2p = nullptr;  // not owned; lives until the process ends

  boost::mutex m_refreshMutex;
  boost::condition_variable m_refreshCond;
  bool m_devicesFetched = false;  // guarded by m_refreshMutex
  bool m_peerSigningIn = false;   // a refresh's peer-network sign-in runs; guarded by m_refreshMutex

  boost::mutex m_backupMutex;
  boost::shared_ptr<ModelBackup> m_backup;

  boost::scoped_ptr<DbHelper> m_db;
  std::atomic<int> m_connectionType{0};
  std::atomic<bool> m_serviceUnreached{false};  // see serviceUnreached
  std::atomic<bool> m_devicesOffline{false};    // see reachesDevicesOffline
  std::string m_serviceOutage;                  // see serviceOutage; under m_errorMutex
  // The sign-in name and password of the last sign-in that was accepted, or
  // of the stored user whose sign-in did not reach the service (see
  // deviceAccount); emptied by a sign-out. Under m_errorMutex.
  std::string m_accountUser;
  std::string m_accountPassword;
  std::atomic<bool> m_deviceListKnown{false};   // see deviceListKnown
  boost::scoped_ptr<HalvioClient> m_cloud;

  boost::signals2::scoped_connection m_cnLoginStarted;
  boost::signals2::scoped_connection m_cnLoginFinished;
  boost::signals2::scoped_connection m_cnLogoutStarted;
  boost::signals2::scoped_connection m_cnLogoutFinished;
  boost::signals2::scoped_connection m_cnPeerDisconnected;
  boost::signals2::scoped_connection m_cnSessionStopped;

  // The route kind reported when each device's tunnel connection was opened:
  // the manager does not report it again for a connection already open.
  boost::mutex m_routeMutex;  // guards m_routeKinds
  std::map<std::string, std::int32_t> m_routeKinds;
};
