#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

// A photo as the database records it: its file name in the photo library (the
// key everywhere) and its creation date in whole seconds; with the byte size
// and the write time (nanoseconds since 1970-01-01 UTC) of the version the
// backup sent, 0 where they are not known (records of older versions, a
// photo recorded from what a device shows). The photo backup makes its
// assets from these.
struct PhotoRecord {
  PhotoRecord() = default;
  PhotoRecord(std::string photoName, const boost::posix_time::ptime& photoDate, std::uint64_t sentSize = 0,
              std::int64_t sentModified = 0)
      : name(std::move(photoName)), date(photoDate), size(sentSize), modified(sentModified) {}

  std::string name;
  boost::posix_time::ptime date;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
};

// Records by name, in byte order of the names.
typedef std::map<std::string, PhotoRecord> PhotoRecords;
