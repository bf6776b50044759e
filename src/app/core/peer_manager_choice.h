#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/core/core_options.h"
#include "p2p/manager/p2p_manager_settings.h"

class P2PManager;

// Where the manager finds the peer-network services: the product's defaults,
// each replaced by the option that names it (options that passed
// checkPeerOptions).
P2PManagerSettings peerManagerSettings(const CoreOptions& options);

// The application's settings file names the services too (keys
// "peer_control", "peer_events", "peer_notify", "peer_directory",
// "peer_ca"): each fills an option the command line left empty. setting
// gives a key's value, or nothing.
void fillPeerOptionsFromSettings(CoreOptions& options,
                                 const std::function<std::optional<std::string>(const std::string&)>& setting);

// Makes the Model create the tunnel's manager (P2PManagerImpl) over
// peerManagerSettings(options) when networking starts. Its sign-in runs
// whatever the network: where the services cannot be reached it fails with
// the cause (Model::peerNetworkError), and devices on the local network are
// used all the same.
void installPeerManager(const CoreOptions& options);

// The manager the Model last made through the factory installPeerManager
// installed; null before. Every manager made stays referenced for the life
// of the process (the Model never destroys its manager).
P2PManager* installedPeerManager();

// How signOutPeerManager ended.
enum class PeerSignOut {
  kNotSignedIn,  // the manager was idle (or there is none): nothing to do
  kSignedOut,    // signed out: the service was told, every tunnel is closed
  kTimedOut,     // not done within the limit; the sign-out goes on on a thread of its own
};

// What the sign-out at a program's end has for the service: the stop's own
// exchanges together (its unregister among them) have 5 s
// (p2p_timing().stop_exchanges_ms), each within the control server's
// request limit; the end waits for the whole sign-out a second longer (the
// tunnels' and the notification channel's close). After a stop (a signal)
// or a failed step the program has given up its exchanges: the sign-out's
// then have what is left of SOCK_AFTER_STOP_MS, and after a stop the end
// waits a second at most.
inline constexpr std::chrono::milliseconds kPeerSignOutLimit{5000};
inline constexpr std::chrono::milliseconds kPeerSignOutWait{kPeerSignOutLimit + std::chrono::milliseconds(1000)};
inline constexpr std::chrono::milliseconds kPeerSignOutAfterStopLimit{1000};

// Signs the manager out as the program ends, so that the service sees the
// node leave and no tunnel stays open. A login running on another thread is
// cancelled and waited for, and a session it still finished signed out.
// The work runs on a thread of its own and is waited for at most limit, so a
// service that does not answer cannot hold the end. After kTimedOut the
// thread still uses the manager and the tunnel core: the caller ends the
// process without running static destructors (std::_Exit).
PeerSignOut signOutPeerManager(P2PManager* manager, std::chrono::milliseconds limit = kPeerSignOutWait);
