/*
 * Turns a per-step limit and an optional end of the whole exchange into one bounded wait.
 * waitInSlices fixes its end once, then polls slice by slice, looking for a program stop before
 * each slice.
 */
#include "cloud/detail/exchange_deadline.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/exchange_abort.h"

namespace halvio::http_detail {

int ExchangeDeadline::waitMilliseconds(std::chrono::milliseconds stepLimit) const {
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(stepLimit);
  if (set_) {
    const auto left = end_ - Clock::now();
    if (left <= Clock::duration::zero()) return -1;
    // Rounded up so that 0.4 ms left polls for 1 ms, not 0; with a 5000 ms step and 1200.3 ms left
    // the wait is 1201.
    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
  }
  return static_cast<int>(std::clamp<long long>(wait.count(), 0, INT_MAX));
}

ExchangeDeadline::Wait ExchangeDeadline::waitInSlices(std::chrono::milliseconds stepLimit,
                                                       const std::function<int(int)>& pollSlice) {
  const int wait = waitMilliseconds(stepLimit);
  if (wait < 0) {
    ranOut();
    return Wait::RanOut;
  }
  const auto end = Clock::now() + std::chrono::milliseconds(wait);
  for (;;) {
    if (halvio::exchangesAborted()) return Wait::Aborted;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      ranOut();
      return Wait::RanOut;
    }
    const int rc = pollSlice(halvio::abortCheckSlice(static_cast<int>(left.count())));
    if (rc > 0) return Wait::Ready;
    // EINTR or an elapsed slice (0) loops; end stays fixed, so signals cannot lengthen the wait.
    if (rc < 0 && errno != EINTR) return Wait::Failed;
  }
}

}  // namespace halvio::http_detail
