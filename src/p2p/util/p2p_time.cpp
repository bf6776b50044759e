/*
 * Reads the wall and steady clocks in whole milliseconds and suspends the calling thread.
 */
#include "p2p/util/p2p_time.h"

#include <chrono>
#include <thread>

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A wall time of 1234567 ms gives 567.
int now_ms_of_second() { return static_cast<int>(now_ms() % 1000); }

std::int64_t mono_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
