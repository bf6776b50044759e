#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Line reading with an overall deadline, for the readers of the core (HTTP
// replies, proxy handshakes) that must bound a whole exchange.

// Reads one line like sock_read_line: each wait lasts at most timeout_ms (< 0:
// no limit per wait) and no wait goes past deadline (a mono_ms() value; < 0:
// none). A line of more than max_bytes bytes (1 or more; line end included)
// ends with SOCK_ERROR.
std::string sock_read_line_until(int sock, int timeout_ms, std::int64_t deadline, std::size_t max_bytes,
                                 int* status);

// Waits until sock is ready for events (POLLIN or POLLOUT) or deadline (a
// mono_ms() value; < 0: none) passes, within the calling thread's
// sock_exchange_scope (its deadline and stops; polled in slices of 100 ms).
// 1 ready, 0 time-out, -1 poll failed, SOCK_STOPPED (errno ECANCELED).
int sock_wait(int sock, short events, std::int64_t deadline);
// Whether the calling thread is inside a sock_exchange_scope.
bool sock_in_exchange_scope();
