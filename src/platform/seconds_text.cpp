/*
 * Formats a millisecond count as seconds, rounding to one decimal when whole seconds don't fit, so
 * 40 ms reads "0.0".
 */
#include "platform/seconds_text.h"

#include <cstdio>

namespace halvio {

std::string secondsText(std::chrono::milliseconds limit) {
  char text[32];
  if (limit.count() % 1000 == 0) {
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(limit.count() / 1000));
  } else {
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(limit.count()) / 1000.0);
  }
  return text;
}

}  // namespace halvio
