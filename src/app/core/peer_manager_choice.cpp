/*
 * Settles which peer-network services are used, has the Model build its managers for them, and
 * signs a manager out at the program's end. The order matters: fillPeerOptionsFromSettings must
 * run before installPeerManager, which converts the options once and hands the factory its own
 * copy. Managers the factory makes are recorded in one list under g_madeMutex, from which
 * installedPeerManager reads the newest.
 */
#include "app/core/peer_manager_choice.h"

#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "model/model.h"
#include "p2p/manager/p2p_manager_impl.h"
#include "platform/log.h"

namespace {

// Every manager the installed factory made, the last one at the back. Never
// freed: a manager lives until the process ends, past the Model that made it.
std::mutex g_madeMutex;
// The caller holds g_madeMutex, as nothing is locked here. The vector is allocated and never
// deleted, so no static destructor takes it away from a thread still running at exit.
std::vector<P2PManager*>& made() {
  static auto* list = new std::vector<P2PManager*>();
  return *list;
}

P2PManager* keep(P2PManager* manager) {
  std::lock_guard<std::mutex> lock(g_madeMutex);
  made().push_back(manager);
  return manager;
}

// True while a login or logout is under way; any other state ends the polling in
// signOutPeerManager.
bool busy(P2PManager& manager) {
  const int state = manager.state();
  return state == P2PManager::LoggingIn || state == P2PManager::LoggingOut;
}

}  // namespace

P2PManagerSettings peerManagerSettings(const CoreOptions& options) {
  P2PManagerSettings peer;
  // An empty option leaves the default that P2PManagerSettings came with.
  if (!options.peerControl.empty()) splitHostPort(options.peerControl, peer.control_host, peer.control_port);
  if (!options.peerEvents.empty()) splitHostPort(options.peerEvents, peer.event_host, peer.event_port);
  if (!options.peerNotify.empty())
    splitHostPort(options.peerNotify, peer.notification_host, peer.notification_port);
  if (!options.peerDirectory.empty()) peer.directory_address = options.peerDirectory;
  if (!options.peerCa.empty()) peer.directory_ca_file = options.peerCa;
  // The directory's and the control server's requests wait no longer than a step may.
  peer.directory_timeout_ms = static_cast<int>(std::llround(options.timeoutSeconds * 1000));
  // Both limits come from the one option: timeoutSeconds 2.5 gives 2500 ms for each.
  peer.control_timeout_ms = peer.directory_timeout_ms;
  return peer;
}

void fillPeerOptionsFromSettings(CoreOptions& options,
                                 const std::function<std::optional<std::string>(const std::string&)>& setting) {
  // The pointers lead into the caller's options, so a write through the table fills the option
  // itself.
  const std::pair<const char*, std::string*> keys[] = {{"peer_control", &options.peerControl},
                                                       {"peer_events", &options.peerEvents},
                                                       {"peer_notify", &options.peerNotify},
                                                       {"peer_directory", &options.peerDirectory},
                                                       {"peer_ca", &options.peerCa}};
  for (const auto& key : keys) {
    if (!key.second->empty()) continue;
    // Without a value the option stays empty, and peerManagerSettings then keeps the default.
    if (std::optional<std::string> value = setting(key.first)) *key.second = *value;
  }
}

void installPeerManager(const CoreOptions& options) {
  const P2PManagerSettings peer = peerManagerSettings(options);
  // peer is captured by value because the factory outlives this call and perhaps options too.
  Model::setP2PManagerFactory([peer]() -> P2PManager* { return keep(new P2PManagerImpl(peer)); });
}

P2PManager* installedPeerManager() {
  std::lock_guard<std::mutex> lock(g_madeMutex);
  return made().empty() ? nullptr : made().back();
}

PeerSignOut signOutPeerManager(P2PManager* manager, std::chrono::milliseconds limit) {
  // A manager still logging in is not Idle, so it goes on to the worker and is cancelled there.
  if (manager == nullptr || manager->state() == P2PManager::Idle) return PeerSignOut::kNotSignedIn;
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  // Shared ownership, since after a timeout this function returns while the worker still has to
  // lock the mutex and set done; locals of this frame would be gone by then.
  auto shared = std::make_shared<Shared>();
  std::thread worker([manager, shared] {
    // A logout during a login cancels it and returns at once; the login
    // then undoes its work. One that finished first is signed out after.
    try {
      manager->logout();
      while (busy(*manager)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      manager->logout();
    } catch (const std::exception& e) {
      // An exception leaving the thread's function would end the process through std::terminate.
      // Caught here, it still lets done be set, so the caller does not wait out the whole limit.
      HALVIO_LOG("Peer network: sign-out at exit failed: " << halvio::quotedForLog(e.what()));
    }
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->done = true;
    shared->changed.notify_all();
  });
  bool done;
  {
    std::unique_lock<std::mutex> lock(shared->mutex);
    // The predicate covers a worker that finished before the wait began, as well as spurious
    // wake-ups; at the limit the result is done's value at that moment.
    done = shared->changed.wait_for(lock, limit, [&shared] { return shared->done; });
  }
  if (!done) {
    // Destroying a joinable std::thread calls std::terminate, and joining would wait past the
    // limit, so the thread is let go.
    worker.detach();
    return PeerSignOut::kTimedOut;
  }
  worker.join();
  return PeerSignOut::kSignedOut;
}
