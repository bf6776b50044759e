#include "platform/byte_size.h"

namespace halvio {

std::string formatByteSize(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static const char* const kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  constexpr std::size_t kUnitCount = sizeof kUnits / sizeof kUnits[0];
  std::size_t unit = 0;
  std::uint64_t size = 1000;
  while (unit + 1 < kUnitCount && bytes / size >= 1000) {
    ++unit;
    size *= 1000;
  }
  // Tenths of the unit, rounded half up, worked out without overflow.
  const std::uint64_t tenth = size / 10;
  std::uint64_t tenths = bytes / tenth + (bytes % tenth >= tenth / 2 ? 1 : 0);
  if (tenths >= 10000 && unit + 1 < kUnitCount) {  // 999.95 kB rounds to 1.0 MB
    ++unit;
    tenths = (tenths + 500) / 1000;
  }
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + kUnits[unit];
}

}  // namespace halvio
