#pragma once

// What the end-to-end tests share: the bed they start, the hooks that echo
// the program's output into the test log, and small text helpers.

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "e2e/core_run.h"
#include "e2e/local_bed.h"

namespace halvio::test {

// The lines, each ended by "\n".
inline std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

inline bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Whether lines hold line, a line beginning with prefix, or one with text in it.
inline bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

inline bool hasLineStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return startsWith(line, prefix); });
}

inline bool mentions(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// The bed with a smaller file to download than scripts/run's: every test
// that downloads it takes less time, and any size shows the same.
inline LocalBed::Options testBed() {
  LocalBed::Options options;
  options.largeFileMegabytes = 8;
  return options;
}

// Hooks that copy the program's output and error lines into the test log.
inline CoreRunHooks printing() {
  CoreRunHooks hooks;
  hooks.onLine = [](const std::string& line) { std::cout << "  | " << line << "\n"; };
  hooks.onErrorLine = [](const std::string& line) { std::cout << "  ! " << line << "\n"; };
  return hooks;
}

}  // namespace halvio::test
