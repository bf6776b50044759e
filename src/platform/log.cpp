#include "platform/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/printable_text.h"

namespace halvio {

void logLine(const std::string& line) {
  static std::mutex mutex;
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  // One event per line: a name from a peer cannot end the line, forge the
  // next one or drive the terminal the log is read on.
  const std::string printable = printableText(line);
  std::lock_guard<std::mutex> lock(mutex);
  std::fprintf(stderr, "%s.%03d halvio: %s\n", stamp, static_cast<int>(ms), printable.c_str());
}

std::string redact(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t scheme = text.find("://", pos);
    if (scheme == std::string::npos) break;
    std::size_t start = scheme + 3;
    // The authority ends at the first '/', blank or quote after the scheme.
    std::size_t end = text.find_first_of("/ \t\r\n\"'<>", start);
    if (end == std::string::npos) end = text.size();
    std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    out.append(text, pos, start - pos);
    if (at != std::string::npos && at >= start && at < end) {
      std::size_t colon = text.find(':', start);
      if (colon != std::string::npos && colon < at) {
        out.append(text, start, colon + 1 - start);
        out.append("***");
        out.append(text, at, end - at);
      } else {
        out.append(text, start, end - start);
      }
    } else {
      out.append(text, start, end - start);
    }
    pos = end;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace halvio
