/*
 * Converts raw SMB timestamps to Boost time points and screens names sent by a peer; a timestamp
 * that fits no date yields not_a_date_time instead of an exception.
 */
#include "smb/smb_file_info.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <exception>

namespace com_tobrant {

boost::posix_time::ptime fileTimeToPoint(uint64_t fileTime) {
  using namespace boost::posix_time;
  try {
    const boost::gregorian::date epoch(1601, 1, 1);
    // Split into parts that each fit even a 32-bit long: 116444736000000000 gives 134774 days and
    // 0 seconds, which is 1970-01-01.
    const auto days = static_cast<long>(fileTime / 864000000000ULL);
    const auto seconds = static_cast<long>((fileTime / 10000000ULL) % 86400);
    const auto micros = static_cast<long>((fileTime % 10000000ULL) / 10);
    static const long kLastDay = (boost::gregorian::date(9999, 12, 31) - epoch).days();
    if (days > kLastDay) return ptime(not_a_date_time);  // beyond what a calendar date holds
    const boost::gregorian::date day = epoch + boost::gregorian::days(days);
    if (day.is_special()) return ptime(not_a_date_time);
    return ptime(day, time_duration(0, 0, seconds) + microseconds(micros));
  } catch (const std::exception&) {
    return ptime(not_a_date_time);
  }
}

boost::posix_time::ptime smbDateTimeToPoint(uint16_t date, uint16_t time) {
  using namespace boost::posix_time;
  try {
    // A date of 0 has month 0, which the constructor rejects by throwing.
    const boost::gregorian::date day((date >> 9) + 1980, (date >> 5) & 0x0F, date & 0x1F);
    // Seconds are stored halved, and time_duration carries any excess: 31 becomes 62 seconds, two
    // into the next minute.
    return ptime(day, time_duration(time >> 11, (time >> 5) & 0x3F, (time & 0x1F) * 2));
  } catch (const std::exception&) {
    return ptime(not_a_date_time);
  }
}

bool isAcceptableEntryName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace com_tobrant
