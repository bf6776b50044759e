#include "model/db/time_text.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace halvio {
namespace db {

namespace {

// Writes value as exactly width decimal digits ending before end; returns
// the new end.
char* digitsBefore(char* end, unsigned long long value, int width) {
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return end;
}

}  // namespace

// The library's writer goes through a string stream and its facets: a folder
// listing of many entries writes three times per entry, so the digits are
// put down directly (the special values still come from the library).
std::string timeText(const boost::posix_time::ptime& time) {
  if (time.is_special()) return boost::posix_time::to_iso_string(time);
  const boost::gregorian::date::ymd_type ymd = time.date().year_month_day();
  const boost::posix_time::time_duration day = time.time_of_day();
  const unsigned long long fraction = static_cast<unsigned long long>(day.fractional_seconds());
  const int fractionDigits = boost::posix_time::time_duration::num_fractional_digits();
  char text[64];
  char* end = text + sizeof text;
  if (fraction != 0) {
    end = digitsBefore(end, fraction, fractionDigits);
    *--end = '.';
  }
  end = digitsBefore(end, static_cast<unsigned long long>(day.seconds()), 2);
  end = digitsBefore(end, static_cast<unsigned long long>(day.minutes()), 2);
  end = digitsBefore(end, static_cast<unsigned long long>(day.hours()), 2);
  *--end = 'T';
  end = digitsBefore(end, ymd.day, 2);
  end = digitsBefore(end, ymd.month, 2);
  end = digitsBefore(end, static_cast<unsigned long long>(ymd.year), 4);
  return std::string(end, text + sizeof text);
}

bool tryReadTime(const std::string& text, boost::posix_time::ptime& out) {
  // The reader accepts the digit form only; anything else is no time.
  if (text.size() < 15 || text[8] != 'T') return false;
  try {
    boost::posix_time::ptime t = boost::posix_time::from_iso_string(text);
    if (t.is_special()) return false;
    out = t;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

boost::posix_time::ptime readTime(const std::string& text) {
  boost::posix_time::ptime t;  // not-a-date-time
  tryReadTime(text, t);
  return t;
}

boost::posix_time::ptime localNowSeconds() { return boost::posix_time::second_clock::local_time(); }

}  // namespace db
}  // namespace halvio
