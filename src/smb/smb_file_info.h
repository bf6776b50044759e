#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <string>

namespace com_tobrant {

// A FILETIME (100-ns units since 1601-01-01) as a time point; a value beyond
// what the date library can hold gives not-a-date-time.
boost::posix_time::ptime fileTimeToPoint(uint64_t fileTime);

// An SMB date and time (SMB_INFO_STANDARD); a month or day the calendar does
// not have gives not-a-date-time.
boost::posix_time::ptime smbDateTimeToPoint(uint16_t date, uint16_t time);

// Whether a name from a peer may become a path component: not empty, not "."
// or "..", and without '/', '\\' or NUL.
bool isAcceptableEntryName(const std::string& name);

}  // namespace com_tobrant
