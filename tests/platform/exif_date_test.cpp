// Photo dates from EXIF blocks built byte by byte at test time.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "exif_jpeg_writer.h"
#include "platform/exif_date.h"
#include "support/utc_time.h"

namespace halvio::test {
namespace {

// The size goes along with the pointer because the built files contain NUL bytes.
std::optional<std::int64_t> dateOf(const std::string& file) {
  return exifDateOriginal(reinterpret_cast<const unsigned char*>(file.data()), file.size());
}

// TZ belongs to the whole process and outlasts the test that sets it; tzset() makes the C library
// read the new value.
void setZone(const char* zone) {
  ::setenv("TZ", zone, 1);
  ::tzset();
}

// The offset is taken off the written time to get UTC: 15:30:45 at +02:00 is 13:30:45, and at
// -05:30 it is 21:00:45. The options are copied from one another, so each case differs from its
// base only in the fields set after the copy.
TEST(ExifDate, ReadsDateTimeOriginalWithItsOffset) {
  setZone("UTC");
  struct Case {
    const char* what;
    ExifJpegOptions options;
    std::optional<std::int64_t> expected;
  };
  ExifJpegOptions littleEndian;
  littleEndian.dateTimeOriginal = "2019:07:14 15:30:45";
  littleEndian.offsetTimeOriginal = "+02:00";
  ExifJpegOptions bigEndian = littleEndian;
  bigEndian.bigEndian = true;
  bigEndian.offsetTimeOriginal = "-05:30";
  ExifJpegOptions afterJfif = littleEndian;
  afterJfif.jfifFirst = true;
  ExifJpegOptions noOffset;
  noOffset.dateTimeOriginal = "2020:02:29 23:59:59";
  ExifJpegOptions onlyDateTime;  // IFD0's DateTime is the file's change, not the shot
  ExifJpegOptions zeros;
  zeros.dateTimeOriginal = "0000:00:00 00:00:00";
  ExifJpegOptions blank;
  blank.dateTimeOriginal = "    :  :     :  :  ";
  ExifJpegOptions badOffset = noOffset;
  badOffset.offsetTimeOriginal = "02:00";  // not "+HH:MM": taken as local time

  const Case cases[] = {
      {"little-endian, east of UTC", littleEndian, utc(2019, 7, 14, 13, 30, 45)},
      {"big-endian, west of UTC", bigEndian, utc(2019, 7, 14, 21, 0, 45)},
      {"after a JFIF segment", afterJfif, utc(2019, 7, 14, 13, 30, 45)},
      {"no offset: local time (UTC here)", noOffset, utc(2020, 2, 29, 23, 59, 59)},
      {"unusable offset: local time", badOffset, utc(2020, 2, 29, 23, 59, 59)},
      {"only IFD0 DateTime", onlyDateTime, std::nullopt},
      {"zeros", zeros, std::nullopt},
      {"blank", blank, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expected, dateOf(ExifJpegWriter::build(c.options)));
  }
  // No EXIF block, no bytes at all and bytes that are no JPEG give the same answer as a missing
  // date: no value, not an error.
  EXPECT_EQ(std::nullopt, dateOf(ExifJpegWriter::withoutExif()));
  EXPECT_EQ(std::nullopt, dateOf(std::string()));
  EXPECT_EQ(std::nullopt, dateOf("not a photo at all"));
}

TEST(ExifDate, WithoutOffsetTheLocalZoneDecidesIncludingSummerTime) {
  ExifJpegOptions winter;
  winter.dateTimeOriginal = "2021:01:10 12:00:00";
  ExifJpegOptions summer;
  summer.dateTimeOriginal = "2021:07:10 12:00:00";
  // POSIX zone text counts west as positive, so CET-1 is one hour east of UTC. Summer time runs
  // from the last Sunday of March to the last Sunday of October, so noon is 11:00 UTC in January
  // and 10:00 UTC in July.
  setZone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(utc(2021, 1, 10, 11, 0, 0), dateOf(ExifJpegWriter::build(winter)));
  EXPECT_EQ(utc(2021, 7, 10, 10, 0, 0), dateOf(ExifJpegWriter::build(summer)));
  // Put back because the zone is process-wide: the next test reads a date without an offset,
  // expects it as UTC and sets no zone of its own.
  setZone("UTC");
}

TEST(ExifDate, ACutOrDamagedBlockGivesNoDate) {
  ExifJpegOptions options;
  options.dateTimeOriginal = "2019:07:14 15:30:45";
  const std::string whole = ExifJpegWriter::build(options);
  // Every cut inside the EXIF segment: no crash, and either no date or the
  // right one (libexif may find the entry before the cut).
  for (std::size_t cut = 0; cut < 140 && cut < whole.size(); ++cut) {
    // With one EXIF entry the segment ends after 108 bytes: 12 up to the TIFF header, then 96 of
    // header, IFDs and texts. Cuts from 108 on lose only image filler.
    const std::optional<std::int64_t> date = dateOf(whole.substr(0, cut));
    if (date) {
      EXPECT_EQ(utc(2019, 7, 14, 15, 30, 45), *date) << cut;
    }
  }
  std::string lying = whole;
  // Bytes 4 and 5 are the segment's length, high byte first. It was 104 (0x0068) and becomes 32616
  // (0x7F68), in a file of 1110 bytes.
  lying[4] = '\x7F';  // the segment claims far more bytes than follow
  const std::optional<std::int64_t> date = dateOf(lying);
  if (date) {
    EXPECT_EQ(utc(2019, 7, 14, 15, 30, 45), *date);
  }
}

TEST(ExifDate, TextRulesOfTheDateAndTheOffset) {
  setZone("UTC");
  struct Case {
    const char* date;
    const char* offset;
    std::optional<std::int64_t> expected;
  };
  // An impossible date gives no value, while an impossible offset only falls back to local time.
  // Times before 1970 are valid and negative, so -3600 is a real date and must not be read as a
  // failure. At +14:00, midnight of 1 January is 10:00 UTC on the day before.
  const Case cases[] = {
      {"2016:12:31 23:59:60", "+00:00", utc(2016, 12, 31, 23, 59, 59)},  // leap second kept in its minute
      {"2019:02:29 10:00:00", "", std::nullopt},                          // not a leap year
      {"2019:13:01 10:00:00", "", std::nullopt},
      {"2019:00:10 10:00:00", "", std::nullopt},
      {"2019:04:31 10:00:00", "", std::nullopt},
      {"2019:04:30 24:00:00", "", std::nullopt},
      {"1899:12:31 10:00:00", "", std::nullopt},
      {"2019-04-30 10:00:00", "", std::nullopt},
      {"2019:04:30 10:00", "", std::nullopt},
      {"2019:04:3a 10:00:00", "", std::nullopt},
      {"1969:12:31 23:00:00", "+00:00", -3600},
      {"2000:01:01 00:00:00", "+14:00", utc(1999, 12, 31, 10, 0, 0)},
      {"2000:01:01 00:00:00", "+15:00", utc(2000, 1, 1, 0, 0, 0)},  // impossible offset: local (UTC)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.date) + " " + c.offset);
    EXPECT_EQ(c.expected, exifDateFromText(c.date, c.offset));
  }
}

}  // namespace
}  // namespace halvio::test
