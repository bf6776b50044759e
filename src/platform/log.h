#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

namespace halvio {

// The system log of the core: one line per call, on standard error, with the
// local date and time and its offset from UTC ("2026-12-17T09:51:15.123+09:00
// halvio: ..."), so that lines of runs in other time zones read side by side;
// control bytes in the line are escaped (printableText), so that each call
// stays one line whatever names it carries, and a line longer than
// kMaxLogLine keeps its start and its end with how much was left out between.
// Never pass secrets: run user-supplied URLs and texts through redact().
// Any thread.
void logLine(const std::string& line);

// The most bytes of one log line (before escaping).
constexpr std::size_t kMaxLogLine = 4096;

// The most bytes of a text from outside the program (a URL, a name, a peer's
// reply or cause, a line of a file) that a log line quotes.
constexpr std::size_t kQuotedBytes = 300;

// text as a log line quotes it: whole up to limit bytes; longer, its first
// limit bytes (never part of a UTF-8 character) followed by "... (N more
// bytes)". whole: the length of the whole text when text is only its start
// (a line read in part). Redact before quoting: a cut could split a password
// from the '@' that marks it. Pure function; any thread.
std::string quotedForLog(std::string_view text, std::size_t limit = kQuotedBytes, std::size_t whole = 0);

// Returns the text with the password part of every "scheme://user:password@"
// replaced by "***", so smb and http URLs can be logged.
std::string redact(const std::string& text);

// The size a log file may pass before it is moved aside.
constexpr std::uintmax_t kLogFileLimit = 8u << 20;

// Sends the log (the standard error descriptor) to the file at path from now
// on, appending, created 0600 whatever the umask. The path is resolved once,
// here, as a TrustedFolder resolves a file: its folder must be trusted (every
// component owned by root or this user and writable by no one else, a
// sticky folder counting for this user's entries), a link in it, or in
// place of the file, is followed only when root or this user made it, and
// the file is reached from the folder's descriptor from then on, never by
// the path. A log file is bounded while the program runs: once it passes
// limit bytes (at this call, or after any line) it becomes path + ".old" (an
// earlier one replaced) and a new file takes its place, so the log and its
// one earlier part together stay within about twice the limit. Programs may
// share one log: before each line a program checks, under a lock of the file
// (flock) that the program moving it aside takes too, that the file it holds
// is still the one at the path, and opens that one when not, so that no
// line goes to a file moved aside, however many times and by how many
// programs it was moved. False (with error) when the file cannot be used or
// opened: the log stays where it was. Call before other threads log, or
// while they may (the move happens under the log's lock). Only whoever gave
// standard error away keeps a descriptor of the old one.
bool logToFile(const std::string& path, std::uintmax_t limit, std::string& error);

// Moves the log file aside now when it has passed its limit: for what other
// writers put on standard error without a log line (a library's own
// messages), which only the next line would otherwise notice. Any thread.
void keepLogWithinLimit();

// How many times the log file was moved aside since logToFile (at that call
// included). Any thread.
std::size_t logFilesMovedAside();

}  // namespace halvio

// HALVIO_LOG("Network changed " << type): streams its arguments into one line.
#define HALVIO_LOG(args)                     \
  do {                                       \
    std::ostringstream halvio_log_stream_;   \
    halvio_log_stream_ << args;              \
    ::halvio::logLine(halvio_log_stream_.str()); \
  } while (0)
