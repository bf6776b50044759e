#pragma once

#include "app/core_options.h"

// Makes the Model create its peer-to-peer manager when networking starts:
// the tunnel's manager on the peer-network services the options name (they
// passed checkPeerOptions), or, without them, the stand-in manager that
// reaches devices on the local network only.
void installPeerManager(const CoreOptions& options);
