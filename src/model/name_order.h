#pragma once

#include <algorithm>
#include <cstring>
#include <string>

// Byte order of UTF-8 names: bytes compared as unsigned values over the
// shorter length (memcmp compares so, whatever the signedness of char), then
// the shorter name first.
inline bool bytesLess(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  const int order = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (order != 0) return order < 0;
  return a.size() < b.size();
}
