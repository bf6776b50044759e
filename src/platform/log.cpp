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
#include "platform/trusted_folder.h"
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
// The file is reached from its folder's descriptor, checked once when the
// log was set up (TrustedFolder), never by its path again.
struct LogFile {
  std::string path;  // as given, for what the log says about itself
  halvio::TrustedFolder folder;
  std::string name;  // in folder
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

int openLog(const LogFile& file) { return file.folder.openFile(file.name, O_WRONLY | O_CREAT | O_APPEND); }

void lockExclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// Whether fd is the file at the log's path now.
bool isTheFileAtThePath(const LogFile& file, int fd) {
  struct stat held {}, there{};
  return ::fstat(fd, &held) == 0 &&
         ::fstatat(file.folder.fd(), file.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(held, there);
}

// Under logMutex: standard error becomes the file at the log's path (another
// program may have moved the one it was aside, any number of times, or the
// user removed it), locked (flock) for the caller, who writes its line and
// unlocks it: a program that moves the file aside takes the same lock first,
// so the line lands in the file while it is the one at the path. False
// (errno set) when that file cannot be opened: standard error stays as it
// was, unlocked.
bool holdFileAtThePath(const LogFile& file) {
  for (int tries = 0; tries < 100; ++tries) {
    lockExclusive(STDERR_FILENO);
    if (isTheFileAtThePath(file, STDERR_FILENO)) return true;
    ::flock(STDERR_FILENO, LOCK_UN);
    const int fd = openLog(file);
    if (fd < 0) return false;
    std::fflush(stderr);
    const int placed = ::dup2(fd, STDERR_FILENO);
    const int error = errno;
    ::close(fd);
    if (placed < 0) {
      errno = error;
      return false;
    }
  }
  errno = EAGAIN;
  return false;
}

// Under logMutex, standard error being the file at the path, locked by
// holdFileAtThePath: once it has passed the limit it is moved aside (an
// earlier one replaced) and a new file takes its place; a file that cannot
// be moved starts over in place, so the log stays bounded either way. The
// lock is released.
void keepHeldFileWithinLimit(const LogFile& file) {
  struct stat info {};
  if (::fstat(STDERR_FILENO, &info) != 0 || static_cast<std::uintmax_t>(info.st_size) <= file.limit) {
    ::flock(STDERR_FILENO, LOCK_UN);
    return;
  }
  const std::string old = file.name + ".old";
  std::string why;
  if (::renameat(file.folder.fd(), file.name.c_str(), file.folder.fd(), old.c_str()) == 0) {
    // The lock goes with the old file: the file at the path is a new one,
    // which the next line of any program finds.
    ::flock(STDERR_FILENO, LOCK_UN);
    const int fresh = openLog(file);
    if (fresh >= 0) {
      std::fflush(stderr);
      ::dup2(fresh, STDERR_FILENO);
      ::close(fresh);
    }
  } else {
    why = std::string("cannot be moved to ") + file.path + ".old: " + std::strerror(errno);
    const bool emptied = ::ftruncate(STDERR_FILENO, 0) == 0;
    ::flock(STDERR_FILENO, LOCK_UN);
    if (!emptied) return;
  }
  g_movedAside.fetch_add(1);
  writeLine(why.empty() ? "the log's earlier lines are in " + printableText(file.path + ".old")
                        : "the log " + printableText(file.path) + " passed its size and " + printableText(why) +
                              "; it starts over");
}

// Under logMutex: the log's file is looked at as a line would find it.
void keepWithinLimit() {
  const LogFile& file = logFile();
  if (file.path.empty()) return;
  if (holdFileAtThePath(file)) keepHeldFileWithinLimit(file);
}

}  // namespace

void logLine(const std::string& line) {
  // One event per line: a name from a peer cannot end the line, forge the
  // next one or drive the terminal the log is read on.
  const std::string printable = printableText(boundedLine(line));
  std::lock_guard<std::mutex> lock(logMutex());
  const LogFile& file = logFile();
  // Into the file at the log's path, never one another program moved aside
  // (which a second move takes the last name of).
  const bool held = !file.path.empty() && holdFileAtThePath(file);
  writeLine(printable);
  if (held) keepHeldFileWithinLimit(file);
}

std::string quotedForLog(std::string_view text, std::size_t limit, std::size_t whole) {
  whole = std::max(whole, text.size());
  if (whole <= limit) return std::string(text);
  const std::size_t cut = utf8Cut(text, limit);
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(whole - cut) + " more bytes)";
}

bool logToFile(const std::string& path, std::uintmax_t limit, std::string& error) {
  std::lock_guard<std::mutex> lock(logMutex());
  LogFile file;
  if (!TrustedFolder::openFileFolder(path, "log", file.folder, file.name, error)) return false;
  file.path = path;
  file.limit = limit;
  const int fd = openLog(file);
  if (fd < 0) {
    error = "cannot write the log " + printablePath(path) + ": " + std::strerror(errno);
    return false;
  }
  std::fflush(stderr);
  const int placed = ::dup2(fd, STDERR_FILENO);
  const int failed = errno;
  ::close(fd);
  if (placed < 0) {
    error = "cannot write the log " + printablePath(path) + ": " + std::strerror(failed);
    return false;
  }
  logFile() = std::move(file);
  // The file of an earlier run that passed the limit is kept as PATH.old.
  keepWithinLimit();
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
