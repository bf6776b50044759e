#pragma once

#include <chrono>

#include "app/core_options.h"

class P2PManager;

// Makes the Model create its peer-to-peer manager when networking starts:
// the tunnel's manager on the peer-network services the options name (they
// passed checkPeerOptions), or, without them, the stand-in manager that
// reaches devices on the local network only (the tunnel's manager would find
// no service to sign in to, and devices leave their signed-out state only
// after a manager's login succeeded).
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

// The longest a program's end waits for the sign-out.
inline constexpr std::chrono::milliseconds kPeerSignOutLimit{5000};

// Signs the manager out as the program ends, so that the service sees the
// node leave and no tunnel stays open. A login running on another thread is
// cancelled and waited for, and a session it still finished signed out.
// The work runs on a thread of its own and is waited for at most limit, so a
// service that does not answer cannot hold the end. After kTimedOut the
// thread still uses the manager and the tunnel core: the caller ends the
// process without running static destructors (std::_Exit).
PeerSignOut signOutPeerManager(P2PManager* manager, std::chrono::milliseconds limit = kPeerSignOutLimit);
