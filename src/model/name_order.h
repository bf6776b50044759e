#pragma once

#include <algorithm>
#include <string>

// Byte order of UTF-8 names: bytes compared as unsigned values over the
// shorter length, then the shorter name first. Plain std::string comparison
// would depend on the signedness of char.
inline bool bytesLess(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}
