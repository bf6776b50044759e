#pragma once

#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

namespace halvio {
namespace db {

// Times are stored as the date-time library's ISO basic text: "YYYYMMDDTHHMMSS"
// with ".ffffff" only when there is a fraction of a second (microseconds, so
// a time read back equals the one written); the special values are written
// "not-a-date-time", "-infinity" and "+infinity".
std::string timeText(const boost::posix_time::ptime& time);

// Reads a stored time. A text that is not in the digit form (the special
// values included) reads as not-a-date-time, so one bad field never makes a
// whole row or listing unreadable.
boost::posix_time::ptime readTime(const std::string& text);
// The same, telling whether the text was a readable time.
bool tryReadTime(const std::string& text, boost::posix_time::ptime& out);

// The local wall-clock time in whole seconds: the access times of the
// catalogue.
boost::posix_time::ptime localNowSeconds();

}  // namespace db
}  // namespace halvio
