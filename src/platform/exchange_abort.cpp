/*
 * One process-wide flag that nothing here clears, and the slicing of waits between looks at it.
 */
#include "platform/exchange_abort.h"

#include <atomic>

namespace halvio {
namespace {

std::atomic<bool> g_aborted{false};

}  // namespace

void abortExchanges() { g_aborted.store(true); }

bool exchangesAborted() { return g_aborted.load(); }

int abortCheckSlice(int timeoutMs) {
  const int interval = static_cast<int>(kAbortCheckInterval.count());
  // -1 and 250 give 100; 30 stays 30.
  return timeoutMs < 0 || timeoutMs > interval ? interval : timeoutMs;
}

}  // namespace halvio
