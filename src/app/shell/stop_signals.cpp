#include "app/shell/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>

namespace halvio::app {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written by the handler, read on the GUI thread; -1 while none is installed.
int g_pipe[2] = {-1, -1};
// The first signal that came; 0 before.
std::atomic<int> g_first{0};

extern "C" void onStopSignal(int sig) {
  const int saved = errno;
  int none = 0;
  if (!g_first.compare_exchange_strong(none, sig)) {
    // The second: at once, with the signal's own ending (delivered once
    // this handler returns, the signal being blocked inside it).
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    errno = saved;
    return;
  }
  const char byte = static_cast<char>(sig);
  const ssize_t n = ::write(g_pipe[1], &byte, 1);
  (void)n;  // a full pipe holds a signal already
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(std::function<void(int)> stop, QObject* parent) : QObject(parent), m_stop(std::move(stop)) {
  if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_first = 0;
  m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
  connect(m_notifier, &QSocketNotifier::activated, this, &StopSignals::readSignal);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : kSignals) ::sigaction(sig, &action, nullptr);
}

StopSignals::~StopSignals() {
  if (!m_notifier) return;
  for (int sig : kSignals) ::signal(sig, SIG_DFL);
  delete m_notifier;
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

void StopSignals::readSignal() {
  char byte = 0;
  while (::read(g_pipe[0], &byte, 1) == 1) {
  }
  const int sig = g_first.load();
  if (sig != 0 && m_stop) {
    // Once: a second signal never reaches here.
    auto stop = std::move(m_stop);
    m_stop = nullptr;
    stop(sig);
  }
}

}  // namespace halvio::app
