#include "cloud/detail/exchange_deadline.h"

#include <algorithm>
#include <climits>

namespace halvio::http_detail {

int ExchangeDeadline::waitMilliseconds(std::chrono::milliseconds stepLimit) const {
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(stepLimit);
  if (set_) {
    const auto left = end_ - Clock::now();
    if (left <= Clock::duration::zero()) return -1;
    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(left));
  }
  return static_cast<int>(std::clamp<long long>(wait.count(), 0, INT_MAX));
}

}  // namespace halvio::http_detail
