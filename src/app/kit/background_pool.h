#pragma once

#include <chrono>
#include <functional>

class QThreadPool;

namespace halvio::kit {

// The "global queue" of the screens: blocking core calls (sign-in, sign-out,
// listings) run here, never on the GUI thread. A bounded pool: at most
// max(2, cores) threads, so a machine with 2 cores is not flooded; work
// beyond that waits its turn in the order it came. Work that throws is
// logged and dropped.
void runInBackground(std::function<void()> work);

// The pool itself (for waiting in tests).
QThreadPool& backgroundPool();

// A thread of its own for work that blocks long and must not wait behind the
// pool (a copy over SMB, a folder made on a device, thumbnails fetched one
// after the other). Never detached: the thread is kept in a process-wide
// list, and the application's end waits for it (finishBackgroundWork). Work
// that throws is logged and dropped. Any thread.
void startWorkerThread(std::function<void()> work);
// Worker threads running now.
int runningWorkerThreads();

// Set while the application ends (finishBackgroundWork): long work stops at
// its next step (an upload ends as a cancellation, the thumbnails are left).
bool backgroundStopRequested();

// The first step of the application's end, on the GUI thread, while the
// links to the devices are still open: asks the work to stop (as
// finishBackgroundWork does) and waits for the worker threads alone, until
// deadline; the pool is not waited for (a sign-in there may wait on the peer
// network, which only a later step of the end closes). An upload on a worker
// thread thus removes what it wrote over the connection it uses. True when
// no worker thread runs any more. The stop request stays set.
bool stopWorkerThreads(std::chrono::steady_clock::time_point deadline);
// Only asks (the first half of stopWorkerThreads), for an end that asks
// other work to stop too before it waits.
void requestBackgroundStop();

// The application's end, on the GUI thread, before the core goes: asks the
// work to stop, then waits for the pool and every worker thread, limit at
// most. True when all of it has ended (the threads are joined, and the stop
// request is withdrawn); false when some still runs at the limit: it is left
// running with the stop request set, and what it uses (the core, the static
// objects) must stay, so the caller ends the process without releasing them.
bool finishBackgroundWork(std::chrono::milliseconds limit);

}  // namespace halvio::kit
