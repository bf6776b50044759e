#pragma once

// Small file and data helpers the backup tests share (the plain readFile and
// writeFile are those of peers/temp_dir.h).

#include <sys/time.h>

#include <cstddef>
#include <ctime>
#include <random>
#include <string>

#include "peers/temp_dir.h"

namespace halvio::test {

// `size` bytes of noise, the same for the same seed.
inline std::string randomBytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::mt19937 random(seed);
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Writes `bytes` to `path` (replacing what was there) and makes `modified`
// its modification and access time.
inline void writeFileModifiedAt(const std::string& path, const std::string& bytes, std::time_t modified) {
  writeFile(path, bytes);
  timeval times[2] = {{modified, 0}, {modified, 0}};
  ::utimes(path.c_str(), times);
}

// How many times word occurs in text (the log lines a test caught).
inline int occurrences(const std::string& text, const std::string& word) {
  int n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

}  // namespace halvio::test
