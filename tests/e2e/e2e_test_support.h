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

// How the peer network's sign-in went, as the run says it: the sign-in
// step's line when it had ended by then, else the line of its own the run
// prints once it has ended (between steps, or at the end when it was given
// up); empty when the run says neither. The peer network signs in beside
// the later steps, so which of the two places it takes is not fixed.
inline std::string peerNetworkOutcome(const std::vector<std::string>& lines) {
  for (std::string line : lines) {
    line.erase(0, line.find_first_not_of(' '));
    if (startsWith(line, "peer network: ") && !startsWith(line, "peer network: signing in at ")) return line;
  }
  return {};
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
