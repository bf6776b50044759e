#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/ptr_container/ptr_vector.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "cloud/device_info.h"
#include "model/device_locked_shares.h"

#include "media/upnp_object.h"

class Share;

// One storage device of the account: its key (the id), display name, current
// address, cloud record, connection state and shares. Always owned by a
// boost::shared_ptr (makeDevice, or boost::make_shared by the database code).
//
// Every change of connection state is made by the device's state machine, and
// every event of that machine runs on the device's own event queue (one worker
// thread at a time), so the machine needs no lock of its own.
//
// Threads: every public operation may be called from any thread.
// - id() never changes and is returned by reference.
// - name, address, record and access time are guarded by one field lock inside
//   the device; the accessors return copies taken under it, so a reader sees
//   the value from before or after a change, never a torn one.
// - state() and connectionType() are atomic reads; a reader on another thread
//   may see the value from just before a transition that is running.
// - The share list is guarded by the recursive device mutex, held by every
//   LockedShares / LockedShare for as long as it lives.
// - The event operations (connectFinished, loginFinished, onLogout,
//   disconnectFinished, setInfo, setOnlineState, and connect/disconnect without
//   waiting) never wait for the worker, so the Model may call them with its
//   device list locked.
// - A caller must not wait on a dispatch (connect/disconnect with wait) while it
//   holds a LockedShares or LockedShare of the same device, nor from a slot of
//   stateChanged (the worker is busy emitting it).
//
// Signals: stateChanged, sharesRequested and sharesReceived are emitted on the
// device's worker thread; infoChanged on the caller's thread. sharesReceived
// hands its slots a copy of the new list (the same root folders), made under
// the device mutex and emitted without it: valid for the whole emission, and
// a slot may wait for a thread that reads the device's shares.
class Device : public boost::enable_shared_from_this<Device> {
 public:
  // The public connection state. 5 and 6 exist in the enumeration but no state
  // of the machine reports them.
  enum State : std::int32_t {
    Connecting = 0,
    Connected = 1,
    Disconnecting = 2,
    Disconnected = 3,  // known and usable, not connected
    SignedOut = 4,     // initial; waits for the peer-network sign-in
    State5 = 5,
    State6 = 6,
  };

  // How a connected device is reached.
  enum ConnectionType : std::int32_t { NotKnown = 0, Relay = 1, Vpn = 2, Lan = 3 };

  class _impl;

  // address may be null (no address). An empty name is replaced by the id.
  // Subscribes to the state signal of the process-wide Model, when there is
  // one (never making one): when the Model enters its offline view (state 1)
  // the device receives disconnect_finished, unless that view reaches the
  // devices at home (Model::reachesDevicesOffline), where what is connected
  // stays connected.
  Device(const std::string& id, const std::string& name, const char* address,
         const boost::posix_time::ptime& accessTime);
  // Drops the tasks still waiting on the device's queues (a running task is
  // not waited for), ends the Model subscription, frees the rest.
  ~Device();

  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  boost::signals2::signal<void(Device&)> stateChanged;
  boost::signals2::signal<void(Device&)> infoChanged;
  boost::signals2::signal<void(Device&)> sharesRequested;
  boost::signals2::signal<void(Device&, const boost::ptr_vector<Share>&)> sharesReceived;
  // A share-list request ended without a list (sharesError says why); the
  // list stays as it was. Emitted on the device's worker thread.
  boost::signals2::signal<void(Device&)> sharesFailed;
  // The device answered over SMB: a session with it was set up (see
  // answeredOverSmb). Emitted on the thread of that request.
  boost::signals2::signal<void(Device&)> smbAnswered;
  // A check of the media server ended (mediaServer() says what it found).
  // Emitted on the check's own thread.
  boost::signals2::signal<void(Device&)> mediaServerChecked;

  // The device's key: its cloud account name (DeviceInfo::userName). Never
  // changes, not even through setInfo.
  const std::string& id() const;
  // The address used for SMB and the media server (LAN or tunnel); empty when
  // not known.
  std::string ip() const;
  // The address of the device's last connect that got one (LAN or tunnel),
  // kept when it disconnects and, as its stored row's, across runs (what
  // the catalogue stores as the device's address); empty when none is known.
  std::string lastAddress() const;
  // Takes the last connect's address of the device's stored row (the
  // catalogue calls it when it reads the row). One on the local network is
  // where the next connect tries the device first, its serial checked.
  void restoreLastAddress(const std::string& address);
  // Display name: the cloud alias, or the id when there is none.
  std::string name() const;

  State state() const;
  bool isConnected() const { return state() == Connected; }
  // The type recorded when Connected was last entered; 0 before the first
  // connection. Keeps its value after the device leaves Connected.
  std::int32_t connectionType() const;

  // A copy of the cloud record.
  DeviceInfo info() const;
  // Copies every field of info into the record but keeps the id; a non-empty
  // alias becomes the display name. Emits infoChanged on the calling thread.
  void setInfo(const DeviceInfo& info);
  // DeviceInfo::online := value (0 signed out, 1 online, 2 offline, 3
  // unknown); emits infoChanged.
  void setOnlineState(std::int32_t value);

  boost::posix_time::ptime accessTime() const;
  void setAccessTime(const boost::posix_time::ptime& time);  // no signal

  // In state Disconnecting or Disconnected: hands start_connect to the machine
  // and returns true (in Disconnecting the machine drops it). Otherwise returns
  // false and queues nothing. With wait, returns only after the event and all
  // it caused have been processed (the connect action has run and its result
  // is in), so isConnected() tells the outcome; on the device's own worker the
  // event is processed inline. A waiting caller can be interrupted
  // (boost::thread_interrupted leaves the call; the event still runs later).
  //
  // With wait, a signed-out device first has the events already queued for
  // it processed (for at most kQueuedEventsWait), and its state is judged
  // after them: the peer-network sign-in result reaches the device as such
  // an event, so a connect asked for right after a completed sign-in does not
  // fail for a result that is still on its way. A device still signed out
  // then (its sign-in failed, or its queue stayed busy) gives false.
  bool connect(bool wait);
  static constexpr std::chrono::seconds kQueuedEventsWait{5};
  // Blocks while the device is Connecting: the attempt another caller (or
  // the Model) started has produced its result. Not on the device's own
  // event worker, which runs that attempt. An interruption point.
  void waitWhileConnecting();
  // How many connect actions have ended, whatever their result: an asker
  // that reads it before it waits knows whether a connect ended meanwhile
  // (that connect's result answers it too). Counted before the result's
  // state is entered.
  std::uint64_t connectsEnded() const;
  // In state Connecting or Connected: hands start_disconnect to the machine
  // and returns true (in Connecting it is dropped). Otherwise false.
  bool disconnect(bool wait);

  // The connect action's result (0 failure, else a ConnectionType); no wait.
  void connectFinished(std::int32_t connectionType);
  // The peer-network sign-in result (0 success); no wait.
  void loginFinished(std::int32_t code);
  // The peer-network sign-out has started: online := 0, the recorded
  // connect error is forgotten (it belonged to the session that ends), then
  // disconnect without waiting; when that was refused, logout_started
  // without waiting.
  void onLogout();
  // The device's connection is gone; no wait.
  void disconnectFinished();
  // The offline view reaches the device at home without the cloud service
  // (Model::reachesDevicesOffline): it leaves its signed-out state as a
  // peer-network sign-in that worked would make it, and with connect its
  // connect follows at once (a connect asked for meanwhile is that one).
  // No wait.
  void releaseOffline(bool connect);
  // That release has ended without a sign-in: the device is disconnected
  // and signed out again. No wait.
  void withdrawOffline();

  // Share list. shares(true) first queues a share-list request unless one is
  // waiting; both hand the list out with the device mutex held.
  LockedShares shares(bool refresh);
  // The first share named exactly name (bytes, case counting), or null; the
  // device mutex is held either way until the holder is destroyed.
  LockedShare lockShare(const std::string& name);
  // A share-list request is running.
  bool isRefreshing() const;
  // Queues the reading of the stored shares ("Query DB") on the database
  // queue, replacing such a task still waiting.
  void loadShares();

  // What went wrong in the last connect action, or since with the connection
  // (connectionLost), in words for the user that name the device and the
  // cause: "Away NAS cannot be reached: it is not on the local network, and
  // the peer network is not signed in (the control server ...: host not
  // found)", "Home NAS is not reachable: connection refused". Empty when the
  // last connect worked and nothing failed since. It is the device's last
  // result, whichever way the device was reached (the local network or the
  // tunnel, whose loss of the device counts too): it stays while the next
  // connect runs and is replaced by that connect's result; forgotten at
  // sign-out (onLogout). sharesError: what went wrong in the last share-list
  // request (no list, or a list that could not be stored), cleared when the
  // next starts.
  std::string connectError() const;
  std::string sharesError() const;
  // What the connect under way waits for now, in words a line can end with
  // ("the device's answer at 127.0.0.2:10000 (the check of its serial)",
  // "the cloud service at 127.0.0.1:8443 (the device's record)", "the peer
  // network's tunnel to the device"), for a caller whose wait for the
  // connect ran out; empty when no connect runs.
  std::string connectWaitingFor() const;
  // A connection to the device's address failed (refused, no answer, no
  // route, reset): connectError() says so with the device's name, and a
  // connected device is disconnected without waiting (its peer connection is
  // closed; stateChanged shows it not connected, and the next use connects
  // it again). Any thread; never waits for the worker.
  void connectionLost(const std::string& cause);
  // A session with the device's SMB server was set up: the device is usable,
  // whatever failed before (a connect alone says nothing of its file
  // service). Emits smbAnswered; the device's problems are logged anew from
  // now on (each cause that stays is logged once until then).
  // guestForAccount: the server logged the account's credentials on as guest
  // (guestSession() says so from now on, and the log once). Any thread.
  void answeredOverSmb(bool guestForAccount = false);
  // The last SMB session set up with the device was the server's guest
  // session though it carried the account's credentials.
  bool guestSession() const;

  // The device's media server, as the check of the last connect that got an
  // address found it. The check runs beside the connect, on a thread of its
  // own: the device is connected (its SMB side is usable) without waiting for
  // it, and a media server that does not answer costs only the check, whose
  // one exchange ends within MediaServerClient::exchangeLimit(). A disconnect
  // keeps the result; the next connect checks again.
  enum class MediaServer : std::int32_t {
    NotChecked,    // no connect has got an address yet
    Checking,      // the check of the last connect runs
    Found,         // its control point answered at the device's address
    None,          // nothing there is a media server (nothing listens, or
                   // something else answers)
    NotAnswering,  // it did not answer within the limit (or the device's
                   // address could not be reached any more)
  };
  MediaServer mediaServer() const;
  // Why the last check found no answer, naming the server ("the media server
  // at 127.0.0.2:8200 did not answer within 5 s"); empty otherwise.
  std::string mediaServerProblem() const;
  // Waits while a check runs, until end at most; the result then (Checking
  // when end came first). An interruption point.
  MediaServer awaitMediaServerCheck(std::chrono::steady_clock::time_point end) const;
  // The last check found the media server (mediaServer() is Found).
  bool hasMediaServer() const;
  // The media server, on the caller's thread. fetchData: HTTP GET of url into
  // body, refused when the body is over maxBytes (at the head when its length
  // says so, else once that many bytes came); browseMedia: the item's
  // children. Both throw the HTTP client's or the socket's errors, naming the
  // server. mediaContainerForShare: the server's folder of that share, or the
  // root container "0" when the server has no folder of it (or the device no
  // media server); throws as browseMedia when the server fails. Every exchange
  // of the last two also ends by end (a caller's budget for several).
  void fetchData(const char* url, std::vector<std::uint8_t>& body, std::size_t maxBytes);
  void browseMedia(const UPnP::Item& item, UPnP::ItemList& children,
                   std::chrono::steady_clock::time_point end = std::chrono::steady_clock::time_point::max());
  UPnP::Container mediaContainerForShare(
      const std::string& shareName,
      std::chrono::steady_clock::time_point end = std::chrono::steady_clock::time_point::max());


  _impl& impl() { return *m_impl; }
  const _impl& impl() const { return *m_impl; }

 private:
  std::unique_ptr<_impl> m_impl;
};

typedef boost::shared_ptr<Device> DevicePtr;

// A new device with no address and the access time minus infinity, object and
// counter in one allocation.
boost::shared_ptr<Device> makeDevice(const std::string& id, const std::string& name);
