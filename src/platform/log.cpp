#include "platform/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/printable_text.h"
#include "platform/utf8_sequence.h"

namespace halvio {
namespace {

// Of a line longer than kMaxLogLine: the bytes kept from its start and from
// its end (where a failure's cause usually stands).
constexpr std::size_t kLineHead = 3072;
constexpr std::size_t kLineTail = 768;

// Never destroyed: threads and Qt may still log while statics go at exit.
std::mutex& logMutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}

// The file standard error was sent to (under logMutex); empty path: none.
struct LogFile {
  std::string path;
  std::uintmax_t limit = 0;
};
LogFile& logFile() {
  static auto* const file = new LogFile;
  return *file;
}
std::atomic<std::size_t> g_movedAside{0};

// "2026-12-17T09:51:15.123+09:00": local time with its offset from UTC.
std::string timeStamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  const long offset = tm.tm_gmtoff;
  const long minutes = std::labs(offset) / 60;
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%s.%03d%c%02ld:%02ld", date, static_cast<int>(ms), offset < 0 ? '-' : '+',
                minutes / 60, minutes % 60);
  return stamp;
}

// The longest start of text within limit bytes that ends between two UTF-8
// characters (a byte that is no UTF-8 counts as one).
std::size_t utf8Cut(std::string_view text, std::size_t limit) {
  std::size_t cut = 0;
  while (cut < limit && cut < text.size()) {
    const std::size_t length = utf8SequenceLength(text, cut);
    const std::size_t step = length == 0 ? 1 : length;
    if (cut + step > limit) break;
    cut += step;
  }
  return cut;
}

// Where the last at most `bytes` bytes of text begin, not inside a UTF-8
// character.
std::size_t utf8TailStart(std::string_view text, std::size_t bytes) {
  std::size_t start = text.size() > bytes ? text.size() - bytes : 0;
  for (int i = 0; i < 3 && start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++i)
    ++start;
  return start;
}

std::string boundedLine(const std::string& line) {
  if (line.size() <= kMaxLogLine) return line;
  const std::size_t head = utf8Cut(line, kLineHead);
  const std::size_t tail = utf8TailStart(line, kLineTail);
  return line.substr(0, head) + " ... (" + std::to_string(tail - head) + " bytes left out) ... " + line.substr(tail);
}

void writeLine(const std::string& printable) {
  std::fprintf(stderr, "%s halvio: %s\n", timeStamp().c_str(), printable.c_str());
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int openLog(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// The log file at path, opened and locked (flock) for the caller: the lock
// is taken on the file itself and holds only while that file is still the
// one at path (another program may move it aside meanwhile). -1 (errno set)
// when it cannot be opened.
int openLocked(const std::string& path, struct stat& info) {
  for (int tries = 0; tries < 100; ++tries) {
    const int fd = openLog(path);
    if (fd < 0) return -1;
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat there {};
    if (rc == 0 && ::fstat(fd, &info) == 0 && ::lstat(path.c_str(), &there) == 0 && sameFile(info, there))
      return fd;
    const int error = errno;
    ::close(fd);  // moved aside meanwhile: the file at path now
    if (rc != 0) {
      errno = error;
      return -1;
    }
  }
  errno = EAGAIN;
  return -1;
}

// Under logMutex: the log goes to the file at path, moved aside first (once,
// under the lock of the log file, so that programs sharing it never move it
// twice) when that file has passed limit. Standard error is the file at path
// afterwards; what it was before (a file another program moved aside) keeps
// what was written to it. A file that cannot be moved starts over in place,
// so the log stays bounded either way. False (errno set) when the file
// cannot be opened: the log stays where it was.
bool settleLog(const std::string& path, std::uintmax_t limit) {
  struct stat info {};
  int fd = openLocked(path, info);
  if (fd < 0) return false;
  const std::string old = path + ".old";
  bool moved = false;
  std::string why;
  if (static_cast<std::uintmax_t>(info.st_size) > limit) {
    if (::rename(path.c_str(), old.c_str()) == 0) {
      moved = true;
      const int fresh = openLog(path);
      const int error = errno;
      ::close(fd);  // the lock goes with it: the file at path is a new one
      fd = fresh;
      if (fd < 0) {
        errno = error;
        return false;
      }
    } else {
      why = std::string("cannot be moved to ") + old + ": " + std::strerror(errno);
      moved = ::ftruncate(fd, 0) == 0;
    }
  }
  ::flock(fd, LOCK_UN);  // before fd becomes standard error, which lives on
  struct stat current {};
  int placed = 0;
  if (::fstat(STDERR_FILENO, &current) != 0 || ::fstat(fd, &info) != 0 || !sameFile(current, info)) {
    std::fflush(stderr);
    placed = ::dup2(fd, STDERR_FILENO);
  }
  const int error = errno;
  ::close(fd);
  if (placed < 0) {
    errno = error;
    return false;
  }
  if (moved) {
    g_movedAside.fetch_add(1);
    writeLine(why.empty() ? "the log's earlier lines are in " + printableText(old)
                          : "the log " + printableText(path) + " passed its size and " + printableText(why) +
                                "; it starts over");
  }
  return true;
}

// Under logMutex: standard error has passed the log file's limit (or is a
// file another program moved aside, which passed it): the file at the path
// is judged, moved aside when it passed too, and written to from now on.
void keepWithinLimit() {
  const LogFile& file = logFile();
  if (file.path.empty()) return;
  struct stat info {};
  if (::fstat(STDERR_FILENO, &info) != 0 || !S_ISREG(info.st_mode)) return;
  if (static_cast<std::uintmax_t>(info.st_size) > file.limit) settleLog(file.path, file.limit);
}

}  // namespace

void logLine(const std::string& line) {
  // One event per line: a name from a peer cannot end the line, forge the
  // next one or drive the terminal the log is read on.
  const std::string printable = printableText(boundedLine(line));
  std::lock_guard<std::mutex> lock(logMutex());
  writeLine(printable);
  keepWithinLimit();
}

std::string quotedForLog(std::string_view text, std::size_t limit, std::size_t whole) {
  whole = std::max(whole, text.size());
  if (whole <= limit) return std::string(text);
  const std::size_t cut = utf8Cut(text, limit);
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(whole - cut) + " more bytes)";
}

bool logToFile(const std::string& path, std::uintmax_t limit, std::string& error) {
  std::lock_guard<std::mutex> lock(logMutex());
  // The file of an earlier run that passed the limit is kept as PATH.old.
  if (!settleLog(path, limit)) {
    error = "cannot write the log " + printablePath(path) + ": " + std::strerror(errno);
    return false;
  }
  logFile() = LogFile{path, limit};
  return true;
}

void keepLogWithinLimit() {
  std::lock_guard<std::mutex> lock(logMutex());
  keepWithinLimit();
}

std::size_t logFilesMovedAside() { return g_movedAside.load(); }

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
