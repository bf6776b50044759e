#pragma once

#include <chrono>

namespace halvio {

// The end of every exchange with a peer that is in flight, for a program that
// is asked to stop (Ctrl+C, SIGTERM) or that ends and gives up the work still
// waiting on a peer. Once abortExchanges() has been called, every wait of the
// SMB transports and of the cloud HTTP client ends within
// kAbortCheckInterval and fails as cancelled (operation_canceled), its owner
// closing the socket; no new exchange of theirs starts. For good: nothing
// resets it, so a program calls it only on its way out. Thread-safe.
void abortExchanges();
bool exchangesAborted();

// The longest a transport waits on a socket before it looks at the switch
// again (and at the abort of its own connection).
inline constexpr std::chrono::milliseconds kAbortCheckInterval{100};

// timeoutMs cut to kAbortCheckInterval, for one slice of a wait that looks at
// the switch between slices; a negative timeoutMs (no limit) gives the
// interval too.
int abortCheckSlice(int timeoutMs);

}  // namespace halvio
