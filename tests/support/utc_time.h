#pragma once

#include <cstdint>
#include <ctime>

namespace halvio::test {

// Seconds since 1970 of a UTC calendar time (the C library as the oracle).
inline std::int64_t utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return static_cast<std::int64_t>(::timegm(&t));
}

}  // namespace halvio::test
