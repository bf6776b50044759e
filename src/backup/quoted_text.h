#pragma once

// What the backup quotes in its log from outside itself (a line of its list
// of uploads under way, an address read from it): printable
// (platform/printable_text.h) and cut at a length a log line can carry,
// saying how much was left out. Pure function; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace halvio::backup {

// The most bytes of a quoted text the log gets.
constexpr std::size_t kQuotedBytes = 300;

// text, printable; past limit bytes, its first limit bytes (never part of a
// UTF-8 character) followed by "... (N more bytes)". whole: the length of
// the whole text when text is only its start (a line read in part).
std::string quotedForLog(std::string_view text, std::size_t limit = kQuotedBytes, std::size_t whole = 0);

}  // namespace halvio::backup
