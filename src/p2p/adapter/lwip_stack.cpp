#include "p2p/adapter/lwip_stack.h"

#include <lwip/sys.h>
#include <lwip/tcpip.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

std::once_flag g_started;
std::atomic<bool> g_up{false};

struct StartSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

void onStackStarted(void* arg) {
  auto* signal = static_cast<StartSignal*>(arg);
  g_up = true;
  {
    std::lock_guard<std::mutex> lock(signal->mutex);
    signal->done = true;
  }
  signal->cv.notify_all();
}

}  // namespace

void p2p_stack_start() {
  std::call_once(g_started, [] {
    StartSignal signal;
    tcpip_init(onStackStarted, &signal);
    std::unique_lock<std::mutex> lock(signal.mutex);
    signal.cv.wait(lock, [&] { return signal.done; });
  });
}

bool p2p_stack_started() { return g_up; }

P2PCoreLock::P2PCoreLock() { LOCK_TCPIP_CORE(); }
P2PCoreLock::~P2PCoreLock() { UNLOCK_TCPIP_CORE(); }
