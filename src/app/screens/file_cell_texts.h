#pragma once

#include <QString>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <vector>

class File;

namespace halvio::app {

// The size of a file row, as every size of the application reads
// (kit::byteSizeText: decimal units, "450.0 MB"). A negative size (never
// sent by a device) reads as its bytes.
QString fileSizeText(std::int64_t bytes);

// The last-write time of a file row (the device's UTC) in the user's time
// zone, in the short date and time form of the locale (QLocale(), the
// desktop's unless the program sets another): "17/12/2026 16:15" in
// en_GB. The special values read "not-a-date-time", "+infinity" and
// "-infinity". Any thread.
QString fileDateText(const boost::posix_time::ptime& time);

// A total order key of a write time for the date sort: real times by their
// ticks, +infinity above everything, not-a-date-time just below it (an
// unset time sorts as the newest), -infinity below everything. Comparing
// ptimes directly is no strict weak ordering once a special value is there.
std::int64_t writeTimeKey(const boost::posix_time::ptime& time);

// The order of names as file managers show them: without regard to case
// (Unicode case folding), names equal so compared byte by byte, so the order
// is total and the same on every run.
bool nameLess(const std::string& a, const std::string& b);

// The rows of a folder in display order: by write time, newest first
// (folders and files mixed), or folders first, then names by nameLess.
void sortFiles(std::vector<boost::shared_ptr<File>>& files, bool byDate);

}  // namespace halvio::app
