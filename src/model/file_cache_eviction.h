#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A copy the file cache deleted to make room for another one within its
// limit (FileCache::commitPartial).
struct EvictedCopy {
  std::string key;         // the URL it was the copy of (FileCache::cacheKey: no password)
  std::string path;        // where it was, absolute
  std::uint64_t size = 0;  // its bytes
};
typedef std::vector<EvictedCopy> EvictedCopies;
