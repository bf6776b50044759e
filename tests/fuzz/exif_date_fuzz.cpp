// The photo library's date reader: the first bytes of a file of the Pictures
// folder, which may come from anywhere, read for the EXIF block of a JPEG and
// its DateTimeOriginal with OffsetTimeOriginal (libexif behind our own
// checks); and the date text itself, read as the first line of the input with
// the second line as its offset. Input: the file's first bytes.
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/exif_date.h"
#include "fuzz/support/fuzz_target.h"

namespace {

// The seconds of 1900-01-01 and of 10000-01-01 UTC, widened by the largest
// offset the reader takes (14:59): every date it accepts lies between them.
constexpr std::int64_t kEarliest = -2208988800LL - 15 * 3600;
constexpr std::int64_t kLatest = 253402300800LL + 15 * 3600;

// A time in the "YYYY:MM:DD HH:MM:SS" form of EXIF, in UTC.
std::string exifText(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm fields{};
  gmtime_r(&t, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &fields);
  return text;
}

void checkDate(const std::optional<std::int64_t>& date) {
  if (date) HALVIO_FUZZ_CHECK(*date >= kEarliest && *date < kLatest);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Dates without an offset are local time: one zone for every run.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  checkDate(halvio::exifDateOriginal(data, size));

  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t end = text.find('\n');
  const std::string dateTime = text.substr(0, end);
  const std::string offset = end == std::string::npos ? std::string() : text.substr(end + 1);
  const std::optional<std::int64_t> date = halvio::exifDateFromText(dateTime, offset);
  checkDate(date);
  // Read in UTC, a date is the time its text says (a leap second keeps its
  // minute).
  const std::optional<std::int64_t> utc = halvio::exifDateFromText(dateTime, "+00:00");
  HALVIO_FUZZ_CHECK(utc.has_value() == date.has_value());
  if (utc) {
    std::string expected = dateTime.substr(0, 19);
    if (expected.compare(17, 2, "60") == 0) expected.replace(17, 2, "59");
    HALVIO_FUZZ_CHECK(exifText(*utc) == expected);
  }
  return 0;
}
