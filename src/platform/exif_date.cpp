#include "platform/exif_date.h"

#include <libexif/exif-data.h>
#include <libexif/exif-loader.h>

#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

namespace halvio {
namespace {

struct LoaderUnref {
  void operator()(ExifLoader* loader) const { exif_loader_unref(loader); }
};
struct DataUnref {
  void operator()(ExifData* data) const { exif_data_unref(data); }
};

// The text of an ASCII entry of the EXIF IFD, up to its first zero byte.
std::string asciiEntry(ExifData* data, ExifTag tag) {
  ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_EXIF], tag);
  if (!entry || entry->format != EXIF_FORMAT_ASCII || !entry->data) return {};
  const char* text = reinterpret_cast<const char*>(entry->data);
  return std::string(text, strnlen(text, entry->size));
}

// Reads `count` decimal digits at text[at]; -1 when one is not a digit.
int digits(const std::string& text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "+HH:MM" or "-HH:MM" in seconds east of UTC; empty when not in that form.
std::optional<std::int64_t> offsetSeconds(const std::string& offset) {
  if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || offset[3] != ':') return std::nullopt;
  const int hours = digits(offset, 1, 2);
  const int minutes = digits(offset, 4, 2);
  if (hours < 0 || hours > 14 || minutes < 0 || minutes > 59) return std::nullopt;
  const std::int64_t seconds = hours * 3600 + minutes * 60;
  return offset[0] == '-' ? -seconds : seconds;
}

}  // namespace

std::optional<std::int64_t> exifDateFromText(const std::string& dateTime, const std::string& offset) {
  if (dateTime.size() < 19 || dateTime[4] != ':' || dateTime[7] != ':' || dateTime[10] != ' ' ||
      dateTime[13] != ':' || dateTime[16] != ':') {
    return std::nullopt;
  }
  const int year = digits(dateTime, 0, 4);
  const int month = digits(dateTime, 5, 2);
  const int day = digits(dateTime, 8, 2);
  const int hour = digits(dateTime, 11, 2);
  const int minute = digits(dateTime, 14, 2);
  int second = digits(dateTime, 17, 2);
  if (year < 1900 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  if (second == 60) second = 59;  // a leap second keeps its minute

  if (const std::optional<std::int64_t> east = offsetSeconds(offset)) {
    const std::int64_t local = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return local - *east;
  }
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;  // the zone's rules decide
  errno = 0;
  const std::time_t t = std::mktime(&fields);
  if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

std::optional<std::int64_t> exifDateOriginal(const unsigned char* data, std::size_t size) {
  if (!data || size == 0) return std::nullopt;
  std::unique_ptr<ExifLoader, LoaderUnref> loader(exif_loader_new());
  if (!loader) return std::nullopt;
  // The loader finds the EXIF block (skipping other JPEG segments) and says
  // when it has it; it copies what it keeps.
  std::size_t fed = 0;
  while (fed < size) {
    const unsigned int chunk =
        static_cast<unsigned int>(std::min<std::size_t>(size - fed, std::numeric_limits<unsigned int>::max()));
    if (!exif_loader_write(loader.get(), const_cast<unsigned char*>(data + fed), chunk)) break;
    fed += chunk;
  }
  const unsigned char* block = nullptr;
  unsigned int blockSize = 0;
  exif_loader_get_buf(loader.get(), &block, &blockSize);
  if (!block || blockSize == 0) return std::nullopt;

  std::unique_ptr<ExifData, DataUnref> exif(exif_data_new());
  if (!exif) return std::nullopt;
  // libexif's default fills in the entries the EXIF format makes mandatory,
  // with today's date: a photo without a date must stay without one.
  exif_data_unset_option(exif.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(exif.get(), block, blockSize);
  const std::string dateTime = asciiEntry(exif.get(), EXIF_TAG_DATE_TIME_ORIGINAL);
  if (dateTime.empty()) return std::nullopt;
  return exifDateFromText(dateTime, asciiEntry(exif.get(), EXIF_TAG_OFFSET_TIME_ORIGINAL));
}

}  // namespace halvio
