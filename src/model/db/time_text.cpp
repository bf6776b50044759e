#include "model/db/time_text.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace halvio {
namespace db {

std::string timeText(const boost::posix_time::ptime& time) { return boost::posix_time::to_iso_string(time); }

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
