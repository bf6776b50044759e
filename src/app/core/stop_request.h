#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

// A request to end the run (the first SIGINT, SIGTERM or SIGHUP), seen by the
// flow's waits and by the actions it registers (cancelling a download).
// Thread-safe: request() may come from any thread, once; later calls change
// nothing.
class StopRequest {
 public:
  // Registers fn to run once when the stop is requested (at once, on the
  // caller's thread, when it already was; else on the requesting thread).
  // Keep the returned handle for as long as fn may run: dropping it
  // unregisters fn, waiting for a run in progress.
  typedef std::shared_ptr<void> Registration;
  Registration whenRequested(std::function<void()> fn);

  void request(int signal);
  bool requested() const { return m_signal.load() != 0; }
  // The signal that asked for the stop; 0 before.
  int signal() const { return m_signal.load(); }
  // Waits up to limit for the stop; true when it was requested.
  bool waitFor(std::chrono::milliseconds limit);
  // What a stop ends now ("the download is cancelled"), said when the stop
  // comes; null: nothing but the run. A text that lives as long as the
  // program (a literal).
  void setWhatStops(const char* text) { m_whatStops.store(text); }
  const char* whatStops() const { return m_whatStops.load(); }

 private:
  struct Action {
    std::function<void()> fn;
  };
  std::atomic<int> m_signal{0};
  std::atomic<const char*> m_whatStops{nullptr};
  std::mutex m_mutex;  // guards m_actions; held while the actions run
  std::condition_variable m_requested;
  std::list<std::shared_ptr<Action>> m_actions;
};

// Thrown by a wait of the flow that ended because a stop was requested.
struct StopRequested {
  int signal;
};

// Turns SIGINT, SIGTERM and SIGHUP into stop.request(signal): blocks them in
// the calling thread (call it before any other thread starts, so that every
// thread inherits the mask) and waits for them on a thread of its own. The
// first signal requests the stop and says so on notices (a descriptor, the
// terminal's standard error); a second one ends the process at once, killed
// by that signal. The destructor stops the watching thread.
class SignalWatcher {
 public:
  SignalWatcher(StopRequest& stop, int noticesFd);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void watch();

  StopRequest& m_stop;
  const int m_noticesFd;
  std::atomic<bool> m_quit{false};
  std::thread m_thread;
};
