#include "p2p/adapter/lwip_stack.h"

extern "C" {
#include <lwip/sys.h>
#include <lwip/tcpip.h>
}

#ifndef HALVIO_LWIPOPTS
#error "lwIP's headers came without our lwipopts.h (src/p2p/adapter/lwip_config)"
#endif

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

std::mutex g_startStop;            // serialises p2p_stack_start and p2p_stack_stop
std::atomic<bool> g_up{false};     // the stack-up flag, read by the main loop
std::atomic<bool> g_initialised{false};
std::atomic<int> g_starts{0};
// The main loop and its argument, as lwIP started it the first time; the
// thread that runs it now (set by the thread itself before the start returns).
lwip_thread_fn g_mainLoop = nullptr;
void* g_mainArg = nullptr;
pthread_t g_mainThread;

// lwIP keeps the address of the start signal for every later start of its
// main loop: one for the process.
struct StartSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
} g_signal;

// Runs on the main thread, under the core lock, each time it starts.
void onStackStarted(void* arg) {
  auto* signal = static_cast<StartSignal*>(arg);
  pthread_setname_np(pthread_self(), "tcpip_thread");
  g_mainThread = pthread_self();
  g_up = true;
  std::lock_guard<std::mutex> lock(signal->mutex);
  signal->done = true;
  signal->cv.notify_all();
}

void wakeMainLoop(void*) {}

}  // namespace

extern "C" int halvio_stack_keep_running(void) { return g_up.load() ? 1 : 0; }

// lwIP's tcpip_init starts its main loop through here (cmake/HalvioLwip.cmake).
extern "C" sys_thread_t halvio_tcpip_thread_new(const char* name, lwip_thread_fn loop, void* arg, int stacksize,
                                                 int prio) {
  g_mainLoop = loop;
  g_mainArg = arg;
  return sys_thread_new(name, loop, arg, stacksize, prio);
}

void p2p_stack_start() {
  std::lock_guard<std::mutex> guard(g_startStop);
  if (g_up) return;
  {
    std::lock_guard<std::mutex> lock(g_signal.mutex);
    g_signal.done = false;
  }
  ++g_starts;
  if (!g_initialised) {
    tcpip_init(onStackStarted, &g_signal);
    g_initialised = true;
  } else {
    sys_thread_new(TCPIP_THREAD_NAME, g_mainLoop, g_mainArg, TCPIP_THREAD_STACKSIZE, TCPIP_THREAD_PRIO);
  }
  std::unique_lock<std::mutex> lock(g_signal.mutex);
  g_signal.cv.wait(lock, [] { return g_signal.done; });
}

void p2p_stack_stop() {
  std::lock_guard<std::mutex> guard(g_startStop);
  if (!g_up) return;
  g_up = false;
  // Any message wakes the loop; at the top of its next turn it sees the flag.
  tcpip_callback(wakeMainLoop, nullptr);
  pthread_join(g_mainThread, nullptr);
}

bool p2p_stack_started() { return g_up; }
bool p2p_stack_initialised() { return g_initialised; }
int p2p_stack_start_count() { return g_starts; }

P2PCoreLock::P2PCoreLock() { LOCK_TCPIP_CORE(); }
P2PCoreLock::~P2PCoreLock() { UNLOCK_TCPIP_CORE(); }
