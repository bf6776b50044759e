#include "app/core/stop_request.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>

StopRequest::Registration StopRequest::whenRequested(std::function<void()> fn) {
  auto action = std::make_shared<Action>();
  action->fn = std::move(fn);
  std::unique_lock<std::mutex> lock(m_mutex);
  if (requested()) {
    lock.unlock();
    action->fn();
    return action;
  }
  auto it = m_actions.insert(m_actions.end(), action);
  // Unregisters under the lock, so that it never returns while fn runs.
  return Registration(action.get(), [this, it, action](void*) {
    std::lock_guard<std::mutex> unregister(m_mutex);
    if (!requested()) m_actions.erase(it);
  });
}

void StopRequest::request(int signal) {
  int none = 0;
  if (!m_signal.compare_exchange_strong(none, signal)) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& action : m_actions) action->fn();
  m_actions.clear();
  m_requested.notify_all();
}

bool StopRequest::waitFor(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_requested.wait_for(lock, limit, [this] { return requested(); });
}

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  return set;
}

void notice(int fd, const std::string& text) {
  if (fd < 0) return;
  // On a terminal the notice takes the place of a download's progress line,
  // which stands there without its end of line, instead of running on after
  // it; the next progress is written below the notice.
  const std::string line = ::isatty(fd) == 1 ? "\r\x1b[K" + text : text;
  const ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;  // a notice that cannot be written changes nothing
}

}  // namespace

SignalWatcher::SignalWatcher(StopRequest& stop, int noticesFd) : m_stop(stop), m_noticesFd(noticesFd) {
  const sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  m_thread = std::thread([this] { watch(); });
}

SignalWatcher::~SignalWatcher() {
  m_quit.store(true);
  m_thread.join();
}

void SignalWatcher::watch() {
  const sigset_t set = stopSignals();
  const struct timespec slice = {0, 100 * 1000 * 1000};
  while (!m_quit.load()) {
    const int sig = ::sigtimedwait(&set, nullptr, &slice);
    if (sig <= 0) continue;
    const std::string name = sigabbrev_np(sig) ? std::string("SIG") + sigabbrev_np(sig) : std::to_string(sig);
    if (!m_stop.requested()) {
      const char* what = m_stop.whatStops();
      notice(m_noticesFd, "halvio-core: " + name + ": stopping" +
                              (what ? std::string(" (") + what + ")" : "") +
                              "; send it again to quit at once\n");
      m_stop.request(sig);
      continue;
    }
    notice(m_noticesFd, "halvio-core: " + name + " again: quitting at once\n");
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
  }
}
