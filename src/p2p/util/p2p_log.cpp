/*
 * Turns printf-style calls into finished text and hands it to the one installed sink. The writing
 * functions format before taking the log lock; deliver() then takes it, runs log_redact and calls
 * the sink, so messages reach the sink one at a time. The debug level is an atomic tested before
 * formatting, a test p2p_log leaves out. Replacing the sink uses the same lock and therefore waits
 * for a delivery in progress.
 */
#include "p2p/util/p2p_log.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <atomic>
#include <mutex>
#include <vector>

#include "p2p/util/proxy.h"
#include "platform/log.h"

namespace {

constexpr std::size_t kMaxMessage = 16 * 1024;

std::atomic<int> g_debug_level{5};
std::atomic<bool> g_log_initialised{false};

// A function-local static is built on first use, so a message logged during another file's static
// initialisation still finds its lock.
std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
}

// Callers hold logMutex() for as long as they use the returned reference.
p2p_log_sink& sinkSlot() {
  static p2p_log_sink sink;
  return sink;
}

std::string formatMessage(const char* format, va_list args) {
  va_list copy;
  // The measuring pass consumes its argument list, so it gets a copy and `args` stays fresh for
  // the second pass.
  va_copy(copy, args);
  int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // Covers an empty result and a formatting error (negative); either way the caller delivers an
  // empty text.
  if (needed <= 0) return {};
  std::size_t size = std::min<std::size_t>(static_cast<std::size_t>(needed), kMaxMessage);
  // One byte more for the terminating zero: a 20000-byte message gives size 16384 and a buffer of
  // 16385.
  std::vector<char> buffer(size + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  return std::string(buffer.data(), size);
}

void deliver(int level, const std::string& text) {
  std::lock_guard<std::mutex> lock(logMutex());
  const p2p_log_sink& sink = sinkSlot();
  if (!sink) return;
  sink(level, log_redact(text));
}

bool isValueEnd(char c) { return c == '&' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';'; }

// Masks the value that follows every occurrence of `key` when the key stands
// on its own (not inside a longer word) and is followed by `separators`.
std::string maskAfter(const std::string& text, const std::string& key, const char* separators) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(key, pos);
    if (hit == std::string::npos) break;
    std::size_t after = hit + key.size();
    bool startsWord = hit == 0 || !(std::isalnum(static_cast<unsigned char>(text[hit - 1])) || text[hit - 1] == '_');
    std::size_t valueStart = after;
    // strchr also matches the zero that ends `separators`, so a zero byte in the text has to be
    // ruled out separately.
    while (valueStart < text.size() && std::strchr(separators, text[valueStart]) != nullptr && text[valueStart] != '\0')
      ++valueStart;
    // Not a key with a value: the text is copied through the key and the search resumes behind it,
    // so every round advances.
    if (!startsWord || valueStart == after) {
      out.append(text, pos, after - pos);
      pos = after;
      continue;
    }
    std::size_t valueEnd = valueStart;
    while (valueEnd < text.size() && !isValueEnd(text[valueEnd])) ++valueEnd;
    // With key "password" and separator "=", "a=1&password=xy&b=2" becomes "a=1&password=***&b=2":
    // the separator is kept and the scan resumes at the "&". An empty value gets no mask.
    out.append(text, pos, valueStart - pos);
    if (valueEnd > valueStart) out.append("***");
    pos = valueEnd;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

p2p_log_sink log_set_sink(p2p_log_sink sink) {
  std::lock_guard<std::mutex> lock(logMutex());
  p2p_log_sink previous = std::move(sinkSlot());
  sinkSlot() = std::move(sink);
  return previous;
}

void log_init() { g_log_initialised = true; }
void log_shutdown() { g_log_initialised = false; }
bool log_initialised() { return g_log_initialised; }

int p2p_debug_level() { return g_debug_level.load(std::memory_order_relaxed); }

int set_debug(const char* name, int value) {
  if (name == nullptr || std::strcmp(name, "debug") != 0) return 1;
  g_debug_level = value;
  proxy_set_debug(value <= 2);
  return 0;
}

void p2p_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatMessage(format, args);
  va_end(args);
  deliver(P2P_LOG_ALWAYS, text);
}

// The parentheses keep the macro of the same name from expanding in this definition.
void (p2p_logl)(int level, const char* format, ...) {
  if (p2p_debug_level() > level) return;
  va_list args;
  va_start(args, format);
  std::string text = formatMessage(format, args);
  va_end(args);
  deliver(level, text);
}

void log_perror(const char* text) {
  // Saved first, because later calls may change errno.
  const int error = errno;
  if (p2p_debug_level() > P2P_LOG_ERROR) return;
  char reason[256];
  // The GNU strerror_r returns the text (which may not be our buffer).
  const char* message = strerror_r(error, reason, sizeof reason);
  deliver(P2P_LOG_ERROR, std::string(text ? text : "") + ": " + message + "\n");
}

void log_time() {
  if (p2p_debug_level() > P2P_LOG_DETAIL) return;
  std::time_t now = std::time(nullptr);
  char stamp[64];
  if (ctime_r(&now, stamp) == nullptr) return;
  // ctime's text is 24 characters and a line feed; the message keeps the 24.
  deliver(P2P_LOG_DETAIL, std::string("Curr time ") + std::string(stamp, std::strlen(stamp) > 24 ? 24 : std::strlen(stamp)) + "\n");
}

std::string log_redact(const std::string& text) {
  std::string out = maskAfter(text, "proxy_password", " \t=:");
  // Does not match inside "proxy_password", where an underscore precedes the key; hence the
  // separate pass above.
  out = maskAfter(out, "password", "=");
  out = maskAfter(out, "Basic", " ");
  out = maskAfter(out, "register", "=");
  out = maskAfter(out, "regstr", " =");
  out = maskAfter(out, "enc_key", "=");
  return halvio::redact(out);
}
