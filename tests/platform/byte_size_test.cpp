#include "platform/byte_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

// Decimal units with one decimal, rounded half up; the carry into the next
// unit never shows "1000.0".
TEST(FormatByteSize, DecimalUnitsWithOneDecimal) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1.0 kB"},
      {1049, "1.0 kB"},
      {1050, "1.1 kB"},
      {1024, "1.0 kB"},
      {999'949, "999.9 kB"},
      {999'950, "1.0 MB"},
      {1'000'000, "1.0 MB"},
      {1'048'576, "1.0 MB"},
      {450'000'000, "450.0 MB"},
      {2'147'483'648, "2.1 GB"},
      {1'073'741'824, "1.1 GB"},
      {999'950'000'000, "1.0 TB"},
      {std::numeric_limits<std::uint64_t>::max(), "18.4 EB"},
  };
  for (const Case& c : cases) EXPECT_EQ(halvio::formatByteSize(c.bytes), c.text) << c.bytes;
}

}  // namespace
