#include "backup/leftover_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

#include "platform/log.h"

namespace halvio::backup {
namespace {

const char kPastThePlaces[] = "past the list's 100 places";
const char kTooLongLine[] = "longer than a line of the list (64 KiB)";
const char kNotALine[] = "not a line of the list";
const char kCutOff[] = "cut off where the longest list ends";

void drop(LeftoverRead& read, const std::string& why, const std::string& line, std::size_t length) {
  LeftoverRead::Dropped& dropped = read.dropped[why];
  if (dropped.lines++ == 0) {
    // Enough for the log's quote once redacted (a password is taken out
    // before the quote cuts the line).
    dropped.first = line.substr(0, kMaxLogLine);
    dropped.firstLength = length;
  }
}

// Takes one whole line (at most its first kMaxLeftoverLineBytes + 1 bytes
// kept, length its whole length).
void take(LeftoverRead& read, const std::string& line, std::size_t length, const LeftoverRejection& rejection) {
  if (read.entries.size() >= kMaxLeftoverEntries) {
    // Not read: a full list has no place for it, whatever it says (a later
    // step of an entry kept is never written after the list is full).
    drop(read, kPastThePlaces, line, length);
    return;
  }
  if (length > kMaxLeftoverLineBytes) {
    drop(read, kTooLongLine, line, length);
    return;
  }
  const std::optional<LeftoverEntry> entry = parseLeftoverLine(line);
  if (!entry) {
    drop(read, kNotALine, line, length);
    return;
  }
  if (rejection) {
    if (const std::string why = rejection(*entry); !why.empty()) {
      drop(read, why, line, length);
      return;
    }
  }
  const auto same = std::find_if(read.entries.begin(), read.entries.end(), [&](const LeftoverEntry& kept) {
    return kept.temporaryUrl == entry->temporaryUrl;
  });
  if (same != read.entries.end())
    *same = *entry;
  else
    read.entries.push_back(*entry);
}

}  // namespace

LeftoverRead readLeftoverLines(std::istream& in, const LeftoverRejection& rejection, std::size_t maxBytes) {
  LeftoverRead read;
  std::string line;
  std::size_t length = 0;  // of the line so far; only its start is kept
  std::size_t total = 0;
  char buffer[64 * 1024];
  while (total < maxBytes) {
    in.read(buffer, static_cast<std::streamsize>(std::min(sizeof buffer, maxBytes - total)));
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    total += got;
    for (std::size_t at = 0; at < got;) {
      const char* newline = static_cast<const char*>(std::memchr(buffer + at, '\n', got - at));
      const std::size_t end = newline ? static_cast<std::size_t>(newline - buffer) : got;
      const std::size_t room = kMaxLeftoverLineBytes + 1 > line.size() ? kMaxLeftoverLineBytes + 1 - line.size() : 0;
      line.append(buffer + at, std::min(end - at, room));
      length += end - at;
      if (!newline) break;
      take(read, line, length, rejection);
      line.clear();
      length = 0;
      at = end + 1;
    }
  }
  read.tooLong = total >= maxBytes && in.peek() != std::char_traits<char>::eof();
  if (length != 0) {
    // A last line without its end: the write that made it was cut short
    // (taken as it is), or the reading, at the bound.
    if (read.tooLong)
      drop(read, kCutOff, line, length);
    else
      take(read, line, length, rejection);
  }
  return read;
}

LeftoverRead readLeftoverFile(const std::string& path, const LeftoverRejection& rejection) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return LeftoverRead();
  LeftoverRead read = readLeftoverLines(in, rejection);
  if (!read.tooLong) return read;
  in.close();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) read.fileBytes = static_cast<std::uintmax_t>(st.st_size);
  const std::string bad = path + ".bad";
  if (std::rename(path.c_str(), bad.c_str()) == 0)
    read.movedTo = bad;
  else
    read.moveFailure = std::strerror(errno);
  return read;
}

void logLeftoverRead(const LeftoverRead& read, const std::string& who, const std::string& path) {
  for (const auto& [why, dropped] : read.dropped) {
    HALVIO_LOG(who << ": dropped " << dropped.lines << (dropped.lines == 1 ? " line" : " lines") << " of "
                   << halvio::quotedForLog(path) << ", never acted on (" << why << "); the first: "
                   << halvio::quotedForLog(halvio::redact(dropped.first), halvio::kQuotedBytes,
                                           dropped.firstLength));
  }
  if (!read.tooLong) return;
  const std::string size = read.fileBytes != 0 ? std::to_string(read.fileBytes) + " bytes" : std::string("its size");
  if (!read.movedTo.empty())
    HALVIO_LOG(who << ": " << halvio::quotedForLog(path) << " holds " << size << ", more than a list of "
                   << kMaxLeftoverEntries << " lines of at most 64 KiB; only its start was read, and it was moved to "
                   << halvio::quotedForLog(read.movedTo));
  else
    HALVIO_LOG(who << ": " << halvio::quotedForLog(path) << " holds " << size << ", more than a list of "
                   << kMaxLeftoverEntries << " lines of at most 64 KiB; only its start was read; it cannot be moved aside: "
                   << read.moveFailure);
}

}  // namespace halvio::backup
