#include "p2p/adapter/lwip_stack.h"

// lwipopts.h declares the core-lock functions without C linkage of its own.
extern "C" {
#include <lwip/sys.h>
#include <lwip/tcpip.h>
}

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

std::once_flag g_started;
std::atomic<bool> g_up{false};
std::atomic<int> g_starts{0};

struct StartSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

void onStackStarted(void* arg) {
  auto* signal = static_cast<StartSignal*>(arg);
  g_up = true;
  // Notified under the lock: the waiter owns the signal and destroys it as
  // soon as it sees done.
  std::lock_guard<std::mutex> lock(signal->mutex);
  signal->done = true;
  signal->cv.notify_all();
}

}  // namespace

void p2p_stack_start() {
  std::call_once(g_started, [] {
    StartSignal signal;
    ++g_starts;
    tcpip_init(onStackStarted, &signal);
    std::unique_lock<std::mutex> lock(signal.mutex);
    signal.cv.wait(lock, [&] { return signal.done; });
  });
}

bool p2p_stack_started() { return g_up; }
int p2p_stack_start_count() { return g_starts; }

P2PCoreLock::P2PCoreLock() { LOCK_TCPIP_CORE(); }
P2PCoreLock::~P2PCoreLock() { UNLOCK_TCPIP_CORE(); }
