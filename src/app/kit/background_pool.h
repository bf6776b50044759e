#pragma once

#include <functional>

class QThreadPool;

namespace halvio::kit {

// The "global queue" of the screens: blocking core calls (sign-in, sign-out,
// listings) run here, never on the GUI thread. A bounded pool: at most
// max(2, cores) threads, so a machine with 2 cores is not flooded; work
// beyond that waits its turn in the order it came. Work that throws is
// logged and dropped.
void runInBackground(std::function<void()> work);

// The pool itself (for waiting in tests and at exit).
QThreadPool& backgroundPool();

}  // namespace halvio::kit
