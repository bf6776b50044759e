#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <map>
#include <string>

// A photo as the database records it: its file name in the photo library (the
// key everywhere) and its creation date in whole seconds. The photo backup
// makes its assets from these.
struct PhotoRecord {
  std::string name;
  boost::posix_time::ptime date;
};

// Records by name, in byte order of the names.
typedef std::map<std::string, PhotoRecord> PhotoRecords;
