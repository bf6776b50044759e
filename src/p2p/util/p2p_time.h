#pragma once

#include <cstdint>

// Time of the tunnel core.

// Milliseconds since 1970 from the wall clock. For time stamps only: the wall
// clock may jump, so intervals and time-outs use mono_ms().
std::int64_t now_ms();

// The millisecond part of the current second of the wall clock (0 to 999).
int now_ms_of_second();

// Milliseconds from a monotonic clock with an arbitrary origin: the measure of
// every interval, idle time and deadline in the core.
std::int64_t mono_ms();

// Sleeps the calling thread for ms milliseconds.
void sleep_ms(int ms);
